// What a run needs of a POSIX system beside its files: the steady clock
// and the deadline, the local date, the command line's texts, messages
// and raw descriptor I/O. POSIX has no options and no console of its own.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "page_updater/system/system.h"

namespace platform {

namespace {

std::int64_t steady_milliseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The error of the step that failed last, or the text of a refusal that
// no error tells, for failure_reason.
int kept_error = 0;
const char* kept_text = nullptr;

void keep_errno_reason() { keep_reason(errno); }

}  // namespace

void keep_reason(int error) {
  kept_error = error;
  kept_text = nullptr;
}

void forget_reason() {
  kept_error = 0;
  kept_text = nullptr;
}

void keep_reason_text(const char* text) { kept_text = text; }

// Under a systemd service (which INVOCATION_ID tells), a read-only file
// system is most often the unit's sandbox: the reason says where it lets
// a run write.
const char* failure_reason() {
  if (kept_text != nullptr) return kept_text;
  if (kept_error == EROFS && std::getenv("INVOCATION_ID") != nullptr)
    return "Read-only file system (a systemd unit writes only under its "
           "ReadWritePaths=)";
  return kept_error != 0 ? std::strerror(kept_error) : nullptr;
}

std::size_t file_name_start(PathView path) {
  std::size_t slash = path.rfind('/');
  return slash == PathView::npos ? 0 : slash + 1;
}

Deadline deadline_from_now(int seconds) {
  return {steady_milliseconds() + std::int64_t{seconds} * 1000};
}

bool passed(const Deadline& deadline) {
  return steady_milliseconds() >= deadline.milliseconds;
}

std::int64_t milliseconds_left(const Deadline& deadline) {
  return deadline.milliseconds - steady_milliseconds();
}

void sleep_milliseconds(std::int64_t milliseconds) {
  struct timespec pause {};
  pause.tv_sec = static_cast<time_t>(milliseconds / 1000);
  pause.tv_nsec = static_cast<long>(milliseconds % 1000 * 1000000);
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void prepare_run() {
  ::tzset();
  static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
}

bool local_time_now(std::tm& local) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  std::time_t seconds = now.tv_sec;
  return ::localtime_r(&seconds, &local) != nullptr;
}

const char* utf8_of(const char* text, Text /*which*/) { return text; }

bool is_help_alias(const char* /*argument*/) { return false; }

bool is_log_option(const char* /*argument*/) { return false; }

const char* own_options_help() { return ""; }

void log_beside(const char* /*page*/) {}

void begin_log_line() {}

void hold_own_console() {}

// A failed write shows in the stream's error flag, which the run's end
// checks. The line goes out in one write: standard output buffers it
// until the flush.
void write_message(const char* format, std::va_list args, const char* reason) {
  std::string_view line(format);
  std::array<char, 256> without_end{};
  if (reason != nullptr && line.ends_with('\n') &&
      line.size() <= without_end.size()) {
    // The copy ends where the line end was; the array is zeroed beyond.
    std::memcpy(without_end.data(), line.data(), line.size() - 1);
    static_cast<void>(std::vfprintf(stdout, without_end.data(), args));
    static_cast<void>(std::fprintf(stdout, ": %s\n", reason));
  } else {
    static_cast<void>(std::vfprintf(stdout, format, args));
  }
  static_cast<void>(std::fflush(stdout));
}

int descriptor_of(std::FILE* file) { return ::fileno(file); }

namespace {

// Makes fd's reads wait for their data; false where they did already, or
// the flags cannot be changed.
bool make_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 &&
         ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

// A call that a signal interrupted is made again, and so is one that
// found no data ready on a descriptor opened without blocking (some file
// systems answer a regular file's read so), once it blocks.
std::ptrdiff_t read_descriptor(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t length = ::read(fd, buffer.data(), buffer.size());
    if (length >= 0) return length;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && make_blocking(fd))
      continue;
    keep_errno_reason();
    return -1;
  }
}

bool write_descriptor(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      keep_errno_reason();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace platform
