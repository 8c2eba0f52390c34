// The folder's lock, and the leftovers of runs that are over.
#include "page_updater/replace/posix/leftovers.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/locks.h"
#include "page_updater/replace/posix/private_name.h"
#include "page_updater/replace/posix/stale_copy.h"

namespace platform::posix {

namespace {

// True when the folder cannot be locked at all: a bare handle, or a file
// system that locks no folders.
bool folder_unlockable(int error) {
  return error == EBADF || error == ENOLCK || error == EOPNOTSUPP ||
         error == ENOSYS || error == EINVAL;
}

// Opens name for reading and takes its lock, when it is a leftover; the
// descriptor, or -1 (what it is then in kind).
int locked_leftover(const Page& page, const char* name, Leftover& kind) {
  int directory = page.held.directory;
  kind = Leftover::not_ours;
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !may_be_stale(named, page))
    return -1;
  kind = Leftover::in_use;
  // A file this run may not open, it cannot lock either: it is left.
  int fd = ::openat(directory, name, O_RDONLY | open_in_place);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !may_be_stale(opened, page) ||
      identity_from(opened) != identity_from(named) ||
      try_lock(fd, Access::reading) != Lock::held) {
    ::close(fd);
    return -1;
  }
  kind = Leftover::leftover;
  return fd;
}

}  // namespace

FolderLock::FolderLock(int directory, const Deadline& deadline) {
  Backoff backoff;
  for (;;) {
    if (::flock(directory, LOCK_EX | LOCK_NB) == 0) {
      directory_ = directory;
      return;
    }
    if (errno != EWOULDBLOCK) {
      if (!folder_unlockable(errno)) {
        keep_reason();
        failed_ = true;
      }
      return;
    }
    if (!backoff.wait(deadline)) return;
  }
}

void FolderLock::release() {
  if (directory_ >= 0) static_cast<void>(::flock(directory_, LOCK_UN));
  directory_ = -1;
}

Leftover leftover_at(const Page& page, const char* name) {
  Leftover kind;
  int fd = locked_leftover(page, name, kind);
  if (fd >= 0) ::close(fd);
  return kind;
}

PrivateFiles::PrivateFiles(const Page& page) : page_(page) {
  // A descriptor of its own, so that reading the folder moves no offset
  // the run's other descriptor has.
  int fd =
      ::openat(page.held.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  folder_ = ::fdopendir(fd);
  if (folder_ == nullptr) ::close(fd);
}

PrivateFiles::~PrivateFiles() {
  if (folder_ != nullptr) ::closedir(folder_);
}

const char* PrivateFiles::next() {
  if (folder_ == nullptr) return nullptr;
  while (const struct dirent* entry = ::readdir(folder_))
    if (is_private_name_of(page_, entry->d_name)) return entry->d_name;
  return nullptr;
}

void clear_leftovers(const Page& page, const FolderLock& lock) {
  if (!lock.held()) return;
  int error = errno;
  PrivateFiles files(page);
  while (const char* name = files.next()) {
    Leftover kind;
    int fd = locked_leftover(page, name, kind);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0)
      remove_if_still_named(page.held.directory, name, identity_from(opened));
    ::close(fd);
  }
  errno = error;
}

}  // namespace platform::posix
