// The locks on files beside the page, and Linux's lock table.
#include "page_updater/replace/posix/locks.h"

#include <errno.h>
#include <sys/file.h>
#ifdef CALPAGE_HAVE_SYS_SYSMACROS_H
#include <sys/sysmacros.h>
#endif
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

bool lock_refused_by_file_system(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS ||
         error == EINVAL;
}

// An open-file-description lock, for file systems that refuse flock.
Lock record_lock(int fd, Access access) {
#ifdef CALPAGE_HAVE_OFD_LOCKS
  // A stale file open only for reading would take a shared lock, which two
  // runs could hold at once, and both remove it.
  if (access == Access::reading) return Lock::unavailable;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return Lock::held;
  if (errno == EAGAIN || errno == EACCES) return Lock::busy;
  if (lock_refused_by_file_system(errno)) return Lock::unavailable;
  keep_reason();
  return Lock::failed;
#else
  (void)fd;
  (void)access;
  return Lock::unavailable;
#endif
}

}  // namespace

Lock try_lock(int fd, Access access) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
  if (errno == EWOULDBLOCK) return Lock::busy;
  if (lock_refused_by_file_system(errno)) return record_lock(fd, access);
  keep_reason();
  return Lock::failed;
}

Lock lock_waiting(int fd, Access access, const Deadline& deadline,
                  int directory, const char* name, const FileIdentity& identity,
                  bool& waited) {
  Backoff backoff;
  for (;;) {
    Lock lock = try_lock(fd, access);
    if (lock != Lock::busy) return lock;
    waited = true;
    if (!still_names(directory, name, identity) || !backoff.wait(deadline))
      return Lock::busy;
  }
}

namespace {

// A piece of the lock table: it is read in pieces of whole lines, however
// large it is.
[[maybe_unused]] std::array<char, 65536> lock_table;

}  // namespace

Held lock_held_on(const struct stat& status) {
#ifdef CALPAGE_HAVE_PROC_LOCKS
  // Each lock is a line "N: KIND MODE TYPE PID MAJOR:MINOR:INODE START END",
  // the device in hexadecimal and the inode in decimal.
  std::array<char, 64> key_text;
  int length =
      std::snprintf(key_text.data(), key_text.size(), " %02x:%02x:%llu ",
                    major(status.st_dev), minor(status.st_dev),
                    static_cast<unsigned long long>(status.st_ino));
  if (length <= 0) return Held::unknown;
  std::string_view key(key_text.data(), static_cast<std::size_t>(length));
  int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Held::unknown;
  Held held = Held::no;
  std::size_t kept = 0;  // the start of a line the last piece cut
  for (;;) {
    ssize_t got =
        ::read(fd, lock_table.data() + kept, lock_table.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      held = Held::unknown;
      break;
    }
    std::size_t size = kept + static_cast<std::size_t>(got);
    std::string_view piece(lock_table.data(), size);
    std::size_t whole = got == 0 ? size : piece.rfind('\n') + 1;
    if (whole == 0 && size == lock_table.size()) {  // no line ends: no table
      held = Held::unknown;
      break;
    }
    if (piece.substr(0, whole).find(key) != std::string_view::npos) {
      held = Held::yes;
      break;
    }
    if (got == 0) break;
    kept = size - whole;
    std::memmove(lock_table.data(), lock_table.data() + whole, kept);
  }
  ::close(fd);
  return held;
#else
  (void)status;
  return Held::unknown;
#endif
}

bool renewed_by_another_run(int directory, const char* name) {
  int fd = ::openat(directory, name, O_RDONLY | open_in_place);
  if (fd < 0) return false;
  bool held = try_lock(fd, Access::reading) == Lock::busy;
  ::close(fd);
  return held;
}

}  // namespace platform::posix
