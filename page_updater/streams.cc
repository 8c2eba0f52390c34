// Buffered reading and writing over unbuffered FILE streams.
#include "page_updater/streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.release();
  }
  return *this;
}

File::~File() { close(); }

std::FILE* File::release() { return std::exchange(file_, nullptr); }

bool File::close() {
  std::FILE* file = release();
  return file == nullptr || std::fclose(file) == 0;
}

// The stream's own buffer is switched off: every read goes straight into
// the lent buffer, in reads of its size.
InputStream::InputStream(std::FILE* file, StreamBuffer buffer)
    : file_(file), buffer_(buffer) {
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

bool InputStream::refill() {
  if (exhausted_) return false;
  begin_ = 0;
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  exhausted_ = end_ < buffer_.size();
  return end_ > 0;
}

// A piece that lies whole in the buffer is returned where it lies; one that
// does not is gathered into piece.
std::string_view InputStream::read_piece(std::span<char> piece) {
  if (begin_ == end_ && !refill()) return {};
  std::size_t length = buffered_piece_length(piece.size());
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
    std::size_t taken =
        newline ? static_cast<const char*>(newline) - start + 1 : available;
    std::memcpy(piece.data() + length, start, taken);
    begin_ += taken;
    length += taken;
    if (newline) break;
  }
  return {piece.data(), length};
}

bool InputStream::failed() const { return std::ferror(file_) != 0; }

OutputStream::OutputStream(std::FILE* file, StreamBuffer buffer)
    : file_(file), buffer_(buffer) {
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

void OutputStream::write(std::string_view text) {
  while (!text.empty() && !failed_) {
    std::size_t taken = std::min(text.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, text.data(), taken);
    used_ += taken;
    text.remove_prefix(taken);
    if (used_ == buffer_.size()) flush();
  }
}

bool OutputStream::flush() {
  if (!failed_ && used_ > 0 &&
      std::fwrite(buffer_.data(), 1, used_, file_) != used_)
    failed_ = true;
  used_ = 0;
  return !failed_;
}
