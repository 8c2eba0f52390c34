// The page and the temporary file as streams, each buffered through a
// 512-byte buffer that its owner lends it.
#ifndef CALPAGE_STREAMS_H
#define CALPAGE_STREAMS_H

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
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

  // Reads the next piece, of at most piece.size() bytes, and returns it:
  // where it lies in the stream's buffer, or gathered into piece. It stays
  // valid until the next read. Empty at the end of the file or after a
  // read error.
  std::string_view read_piece(std::span<char> piece);

  // Copies pieces, as read_piece would read them, to out for as long as
  // keep(piece) holds, and returns the first piece for which it does not,
  // not copied; empty at the end of the file. Pieces that lie together in
  // the buffer go out in one write.
  template <typename Keep>
  std::string_view copy_pieces_while(TextOutput& out, std::span<char> piece,
                                     Keep keep);

  // True once a read failed.
  bool failed() const { return failed_; }

 private:
  bool refill();
  std::size_t buffered_piece_length(std::size_t limit) const;
  std::string_view gather_piece(std::span<char> piece);

  std::FILE* file_;
  StreamBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool exhausted_ = false;
  bool failed_ = false;
};

// The length of the piece of at most limit bytes that starts at begin_, or
// 0 when it runs past the bytes in the buffer. Inline: the copy loop asks
// it for every piece.
inline std::size_t InputStream::buffered_piece_length(std::size_t limit) const {
  const char* start = buffer_.data() + begin_;
  std::size_t available = std::min(end_ - begin_, limit);
  if (const void* newline = std::memchr(start, '\n', available))
    return static_cast<const char*>(newline) - start + 1;
  return available == limit ? available : 0;
}

template <typename Keep>
std::string_view InputStream::copy_pieces_while(TextOutput& out,
                                                std::span<char> piece,
                                                Keep keep) {
  for (;;) {
    if (begin_ == end_ && !refill()) return {};
    const char* run = buffer_.data() + begin_;
    while (begin_ < end_) {
      std::size_t length = buffered_piece_length(piece.size());
      if (length == 0) break;
      const char* start = buffer_.data() + begin_;
      std::string_view next(start, length);
      if (!keep(next)) {
        out.write({run, static_cast<std::size_t>(start - run)});
        begin_ += length;
        return next;
      }
      begin_ += length;
    }
    out.write({run, static_cast<std::size_t>(buffer_.data() + begin_ - run)});
    if (begin_ == end_) continue;
    std::string_view gathered = gather_piece(piece);
    if (gathered.empty() || !keep(gathered)) return gathered;
    out.write(gathered);
  }
}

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
