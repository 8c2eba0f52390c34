// Buffered reading and writing straight on the descriptors of FILE
// streams.
#include "page_updater/page/streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "page_updater/system/system.h"

// The FILE stream's own buffer and lock are left out: every read goes
// from its descriptor straight into the lent buffer, a buffer's size at a
// time.
InputStream::InputStream(std::FILE* file, StreamBuffer buffer)
    : fd_(platform::descriptor_of(file)), buffer_(buffer) {}

// A piece that lies whole in the buffer is returned where it lies; one that
// does not is gathered into piece.
std::string_view InputStream::read_piece(std::span<char> piece) {
  if (begin_ == end_ && !refill()) return {};
  std::size_t length = buffered_piece_length(begin_, piece.size());
  if (length == 0) return gather_piece(piece);
  std::string_view buffered(buffer_.data() + begin_, length);
  begin_ += length;
  return buffered;
}

std::string_view InputStream::gather_piece(std::span<char> piece) {
  std::size_t length = 0;
  while (length < piece.size()) {
    if (begin_ == end_ && !refill()) break;
    const char* start = buffer_.data() + begin_;
    std::size_t available = std::min(end_ - begin_, piece.size() - length);
    const void* newline = std::memchr(start, '\n', available);
    std::size_t taken = newline
                            ? static_cast<std::size_t>(
                                  static_cast<const char*>(newline) - start) +
                                  1
                            : available;
    std::memcpy(piece.data() + length, start, taken);
    begin_ += taken;
    length += taken;
    if (newline) break;
  }
  return {piece.data(), length};
}

OutputStream::OutputStream(std::FILE* file, StreamBuffer buffer)
    : fd_(platform::descriptor_of(file)), buffer_(buffer) {}

bool OutputStream::flush() {
  if (!failed_ && used_ > 0 &&
      !platform::write_descriptor(fd_, {buffer_.data(), used_}))
    failed_ = true;
  used_ = 0;
  return !failed_;
}
