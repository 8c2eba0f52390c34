// The folder's lock and the copy's.
#include "page_updater/replace/posix/locks.h"

#include <errno.h>
#include <sys/file.h>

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

// True when fd is a bare handle, which takes no lock (EBADF).
bool bare([[maybe_unused]] int fd) {
#ifdef CALPAGE_HAVE_O_PATH
  if (errno != EBADF) return false;
  int flags = ::fcntl(fd, F_GETFL);
  errno = EBADF;
  return flags >= 0 && (flags & O_PATH) != 0;
#else
  return false;
#endif
}

}  // namespace

bool lock_folder(Page& page, const Deadline& deadline) {
  // Runs of one folder take turns, each holding the lock for a whole run
  // of a few milliseconds: a waiter tries again within 8 ms, so that a
  // queue of runs started together is not paced by its pauses.
  Backoff backoff(8);
  for (;;) {
    if (::flock(page.held.directory, LOCK_EX | LOCK_NB) == 0) {
      page.held.folder_locked = true;
      return true;
    }
    if (lock_refused_by_file_system(errno) || bare(page.held.directory))
      return true;
    if (errno != EWOULDBLOCK) {
      keep_reason();
      return false;
    }
    if (!backoff.wait(deadline)) return true;
  }
}

Lock try_lock(int fd, Access access) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
  if (errno == EWOULDBLOCK) return Lock::busy;
  if (lock_refused_by_file_system(errno)) return record_lock(fd, access);
  keep_reason();
  return Lock::failed;
}

}  // namespace platform::posix
