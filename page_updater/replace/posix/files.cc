// What the POSIX sources of the page's replacement share.
#include "page_updater/replace/posix/files.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace platform::posix {

namespace {

FileTime time_from(const struct timespec& time) {
  return {static_cast<std::int64_t>(time.tv_sec),
          static_cast<std::int64_t>(time.tv_nsec)};
}

// The status should come from a call that does not follow symbolic links, so that a link fails the
// regular-file test. The link count is left to the two callers, which split these files between
// them: with one link may_be_calpages accepts it, with two another_name_of does.
bool owners_file(const struct stat& status, const Page& page) {
  return S_ISREG(status.st_mode) &&
         identity_from(status) != page.state.identity &&
         (status.st_uid == page.held.owner || status.st_uid == ::geteuid());
}

}  // namespace

void keep_reason() { platform::keep_reason(errno); }

// Device and inode together make the identity, so two hard links to one file compare equal; the
// middle field stays zero here.
FileIdentity identity_from(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), 0,
          static_cast<std::uint64_t>(status.st_ino)};
}

// The build tells which name the system gives the times of a file.
FileState state_from(const struct stat& status) {
#ifdef CALPAGE_HAVE_ST_MTIMESPEC
  const struct timespec& modified = status.st_mtimespec;
  const struct timespec& changed = status.st_ctimespec;
#else
  const struct timespec& modified = status.st_mtim;
  const struct timespec& changed = status.st_ctim;
#endif
  return {identity_from(status), static_cast<std::uint64_t>(status.st_size),
          time_from(modified), time_from(changed)};
}

// The change time is left out because a rename, a new link or a chmod moves it without touching
// the content.
bool same_content(const FileState& a, const FileState& b) {
  return a.identity == b.identity && a.size == b.size &&
         a.modified == b.modified;
}

bool may_be_calpages(const struct stat& status, const Page& page) {
  return owners_file(status, page) && status.st_nlink <= 1;
}

bool another_name_of(const struct stat& status, const Page& page) {
  return owners_file(status, page) && status.st_nlink > 1;
}

#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
// Both names must exist; the swap is atomic, so neither name is ever missing in between.
bool exchange(int directory, const char* a, const char* b) {
  return ::renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0;
}
#endif

// The result points into path itself and lives only as long as it does.
const char* name_in_directory(const char* path) {
  return path + file_name_start(path);
}

bool still_names(int directory, const char* name,
                 const FileIdentity& identity) {
  struct stat named {};
  return ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         identity_from(named) == identity;
}

void remove_if_still_named(int directory, const char* name,
                           const FileIdentity& identity) {
  // Kept so that a caller cleaning up after a failure can still report the first error.
  int error = errno;
  if (still_names(directory, name, identity)) ::unlinkat(directory, name, 0);
  errno = error;
}

// A bare handle is Linux's O_PATH, or the nearest the system has.
int open_directory(int at, const char* name, int flags) {
#if defined(CALPAGE_HAVE_O_PATH)
  constexpr int bare_handle = O_PATH;
#elif defined(O_SEARCH)
  constexpr int bare_handle = O_SEARCH;
#else
  constexpr int bare_handle = O_RDONLY;
#endif
  flags |= O_DIRECTORY | O_CLOEXEC;
  int fd = ::openat(at, name, O_RDONLY | flags);
  // A folder of mode 0311 may be entered but not listed by its owner: opening it for reading gives
  // EACCES, while a bare handle still serves the *at calls.
  if (fd < 0 && errno == EACCES) fd = ::openat(at, name, bare_handle | flags);
  return fd;
}

// A file system that takes no F_FULLFSYNC is synced as fsync can.
bool synced(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  // Any other error, such as EIO, is a real failure that a later fsync could hide.
  if (errno != ENOTSUP && errno != EINVAL) return false;
#endif
  return ::fsync(fd) == 0;
}

// A failed flush goes unreported, so this suits only files whose content no longer matters.
void discard(std::FILE* file) {
  if (file != nullptr) static_cast<void>(std::fclose(file));
}

}  // namespace platform::posix
