// The page and the temporary file as streams, each buffered through a
// 512-byte buffer that its owner lends it.
#ifndef CALPAGE_STREAMS_H
#define CALPAGE_STREAMS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "month_table/text_output.h"
#include "page_updater/system/system.h"

inline constexpr std::size_t stream_buffer_size = 512;
using StreamBuffer = std::span<char, stream_buffer_size>;

// Reads a file in pieces: up to and including the next newline, or as many
// bytes as fit, or what remains before the end of the file. All reads of
// one stream take pieces of one size.
class InputStream {
 public:
  InputStream(std::FILE* file, StreamBuffer buffer);

  // Reads the next piece, of at most piece.size() bytes, and returns it:
  // where it lies in the stream's buffer, or gathered into piece. It stays
  // valid until the next read. Empty at the end of the file or after a
  // read error.
  std::string_view read_piece(std::span<char> piece);

  // Copies pieces, as read_piece would read them, to out up to the first
  // that starts with head and for which stop(piece) holds, and returns
  // that piece, not copied; empty at the end of the file. stop is asked
  // only about pieces that start with head, which holds no newline. The
  // buffer is searched for head rather than read piece by piece, and what
  // it holds before the piece that stops goes out in one write.
  template <typename Stop>
  std::string_view copy_pieces_until(TextOutput& out, std::span<char> piece,
                                     std::string_view head, Stop stop);

  // True once a read failed.
  bool failed() const { return failed_; }

  // How many bytes were read from the file so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  bool refill();
  std::size_t buffered_piece_length(std::size_t at, std::size_t limit) const;
  std::size_t find_head(std::string_view head, std::size_t from) const;
  std::ptrdiff_t after_last_newline(std::ptrdiff_t origin,
                                    std::size_t to) const;
  bool agrees_with(std::size_t at, std::string_view head) const;
  std::string_view gather_piece(std::span<char> piece);

  int fd_;
  StreamBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool exhausted_ = false;
  bool failed_ = false;
  std::uint64_t bytes_read_ = 0;
};

// Only a read that finds nothing ends the file: a short one may be
// followed by more. Inline: it runs for every buffer of the page.
inline bool InputStream::refill() {
  if (exhausted_) return false;
  std::ptrdiff_t got = platform::read_descriptor(fd_, buffer_);
  begin_ = 0;
  end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  bytes_read_ += end_;
  failed_ = got < 0;
  exhausted_ = got <= 0;
  return got > 0;
}

// The length of the piece of at most limit bytes that starts at at, or 0
// when it runs past the bytes in the buffer. Inline, as the rest of the
// copy loop: it runs for every buffer of the page.
inline std::size_t InputStream::buffered_piece_length(std::size_t at,
                                                      std::size_t limit) const {
  const char* start = buffer_.data() + at;
  std::size_t available = std::min(end_ - at, limit);
  if (const void* newline = std::memchr(start, '\n', available))
    return static_cast<std::size_t>(static_cast<const char*>(newline) - start) +
           1;
  return available == limit ? available : 0;
}

// Where head next lies whole in the buffer, from from on; end_ when
// nowhere. Its second byte is looked for first: in a page the '!' that
// opens a comment is far rarer than the '<' of every tag.
inline std::size_t InputStream::find_head(std::string_view head,
                                          std::size_t from) const {
  const char* data = buffer_.data();
  std::size_t key = head.size() > 1 ? 1 : 0;
  while (from + head.size() <= end_) {
    const void* found = std::memchr(data + from + key, head[key],
                                    end_ - head.size() + 1 - from);
    if (found == nullptr) break;
    std::size_t at =
        static_cast<std::size_t>(static_cast<const char*>(found) - data) - key;
    if (std::memcmp(data + at, head.data(), head.size()) == 0) return at;
    from = at + 1;
  }
  return end_;
}

// Pieces start every limit bytes from an origin up to the next newline.
// Given one origin, returns the origin that holds at to: just after the
// last newline before to, if one follows origin, or origin itself. An
// origin below 0 lies in an earlier buffer. It runs at the end of every
// buffer, so it looks at many bytes at a time: through the C library's
// backward search where it has one, else eight bytes at a time (a word
// holds a newline when its exclusive or with newlines has a zero byte).
inline std::ptrdiff_t InputStream::after_last_newline(std::ptrdiff_t origin,
                                                      std::size_t to) const {
  const char* from = buffer_.data() + std::max(origin, std::ptrdiff_t{0});
  const char* end = buffer_.data() + to;
#ifdef __GLIBC__
  if (end <= from) return origin;
  const void* newline =
      ::memrchr(from, '\n', static_cast<std::size_t>(end - from));
  return newline ? static_cast<const char*>(newline) + 1 - buffer_.data()
                 : origin;
#else
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high_bits = ones << 7;
  constexpr std::uint64_t newlines = ones * '\n';
  while (end - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, end - 8, sizeof word);
    word ^= newlines;
    if ((word - ones) & ~word & high_bits) break;
    end -= 8;
  }
  while (end > from && end[-1] != '\n') --end;
  return end > from ? end - buffer_.data() : origin;
#endif
}

// True when the bytes from at to the buffer's end and head agree as far
// as both go: the piece at could start with head.
inline bool InputStream::agrees_with(std::size_t at,
                                     std::string_view head) const {
  std::size_t length = std::min(end_ - at, head.size());
  for (std::size_t i = 0; i < length; ++i)
    if (buffer_[at + i] != head[i]) return false;
  return true;
}

// Every place where head lies in the buffer is a candidate; it is a piece
// start when it lies a multiple of the limit past its origin. The piece
// that runs past the buffer's end is gathered only when it could start
// with head; otherwise it goes out as it lies, and how much of it did is
// carried into the next buffer.
template <typename Stop>
std::string_view InputStream::copy_pieces_until(TextOutput& out,
                                                std::span<char> piece,
                                                std::string_view head,
                                                Stop stop) {
  const auto limit = static_cast<std::ptrdiff_t>(piece.size());
  std::ptrdiff_t carried = 0;
  for (;;) {
    if (begin_ == end_ && !refill()) return {};
    const char* data = buffer_.data();
    std::size_t run = begin_;
    std::ptrdiff_t origin = static_cast<std::ptrdiff_t>(begin_) - carried;
    for (std::size_t at = find_head(head, begin_); at < end_;
         at = find_head(head, at + 1)) {
      origin = after_last_newline(origin, at);
      if ((static_cast<std::ptrdiff_t>(at) - origin) % limit != 0) continue;
      std::size_t length = buffered_piece_length(at, piece.size());
      if (length == 0) break;
      std::string_view candidate(data + at, length);
      if (candidate.starts_with(head) && stop(candidate)) {
        out.write({data + run, at - run});
        begin_ = at + length;
        return candidate;
      }
    }
    origin = after_last_newline(origin, end_);
    const auto end = static_cast<std::ptrdiff_t>(end_);
    std::ptrdiff_t into_piece = end - origin;
    if (into_piece >= limit) into_piece %= limit;
    std::ptrdiff_t last = end - into_piece;
    if (last >= static_cast<std::ptrdiff_t>(begin_) && last < end &&
        agrees_with(static_cast<std::size_t>(last), head)) {
      out.write({data + run, static_cast<std::size_t>(last) - run});
      begin_ = static_cast<std::size_t>(last);
      std::string_view gathered = gather_piece(piece);
      if (gathered.starts_with(head) && stop(gathered)) return gathered;
      out.write(gathered);
      carried = 0;
    } else {
      out.write({data + run, end_ - run});
      begin_ = end_;
      carried = into_piece;
    }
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
  void fill_and_flush(std::string_view text);

  int fd_;
  StreamBuffer buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Text that leaves room in the buffer only goes into it. Inline: the
// table and the copy loop write many times for every buffer of the page.
inline void OutputStream::write(std::string_view text) {
  if (text.size() >= buffer_.size() - used_) {
    fill_and_flush(text);
  } else if (!text.empty()) {
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
}

// Fills the buffer and sends it out, as often as text fills it, and keeps
// the rest. After a failed write the buffer is still filled, but nothing
// more goes out. Inline: the copy loop fills the buffer once for every
// buffer of the page it reads.
inline void OutputStream::fill_and_flush(std::string_view text) {
  std::size_t room = buffer_.size() - used_;
  do {
    std::memcpy(buffer_.data() + used_, text.data(), room);
    text.remove_prefix(room);
    used_ = buffer_.size();
    flush();
    room = buffer_.size();
  } while (text.size() >= room);
  if (!text.empty()) std::memcpy(buffer_.data(), text.data(), text.size());
  used_ = text.size();
}

#endif
