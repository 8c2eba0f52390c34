// The page and the temporary file as streams, each buffered through a
// 512-byte buffer that its owner lends it.
#ifndef CALPAGE_STREAMS_H
#define CALPAGE_STREAMS_H

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include "month_table/text_output.h"

inline constexpr std::size_t stream_buffer_size = 512;
using StreamBuffer = std::span<char, stream_buffer_size>;

// Owns a FILE*. close() reports whether the stream ended cleanly; the
// destructor closes what is still open and ignores the outcome.
class File {
 public:
  File() = default;
  explicit File(std::FILE* file) : file_(file) {}
  File(File&& other) noexcept : file_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  std::FILE* release();
  bool close();

 private:
  std::FILE* file_ = nullptr;
};

// Reads a file in pieces: up to and including the next newline, or as many
// bytes as fit, or what remains before the end of the file.
class InputStream {
 public:
  InputStream(std::FILE* file, StreamBuffer buffer);

  // Fills piece from the front and returns what was read; empty at the end
  // of the file or after a read error.
  std::string_view read_piece(std::span<char> piece);
  bool failed() const;

 private:
  bool refill();

  std::FILE* file_;
  StreamBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool exhausted_ = false;
};

// Writes a file in whole buffers. A failed write is remembered and drops
// everything after it.
class OutputStream final : public TextOutput {
 public:
  OutputStream(std::FILE* file, StreamBuffer buffer);

  void write(std::string_view text) override;
  bool flush();
  bool failed() const { return failed_; }

 private:
  std::FILE* file_;
  StreamBuffer buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

#endif
