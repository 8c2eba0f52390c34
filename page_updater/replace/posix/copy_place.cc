// What --check finds where a run makes its copy: the folder's file system
// and write access, whether a rename may replace the page, and what stands
// at the temporary name.
#include <errno.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include "page_updater/replace/posix/copy_lock.h"
#include "page_updater/replace/posix/files.h"

namespace platform {

using namespace posix;

namespace {

#ifdef FS_IOC_GETFLAGS
// The type of ioctl's request: unsigned long in glibc, int in musl.
template <typename Result, typename Request>
Request request_type(Result (*)(int, Request, ...));
using IoctlRequest = decltype(request_type(&::ioctl));
#endif

// True when the page is immutable or append-only (Linux's flags), which
// no rename may replace.
bool fixed_in_place(const Page& page) {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  return ::ioctl(::fileno(page.file),
                 static_cast<IoctlRequest>(FS_IOC_GETFLAGS), &flags) == 0 &&
         (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
  (void)page;
  return false;
#endif
}

// True when a rename may put another file in the page's place: in a
// sticky folder only the page's owner, the folder's and root may; an
// immutable or append-only page no one may replace (Linux's flags).
bool may_replace_page(const Page& page) {
  uid_t runner = ::geteuid();
  struct stat folder {};
  if (runner != 0 && runner != page.held.owner &&
      ::fstatat(page.held.directory, ".", &folder, 0) == 0 &&
      (folder.st_mode & S_ISVTX) && folder.st_uid != runner)
    return false;
  return !fixed_in_place(page);
}

}  // namespace

CopyPlace look_at_copy_place(const Page& page, const char* path) {
  int directory = page.held.directory;
  struct statvfs volume {};
  if (::fstatvfs(directory, &volume) == 0 && (volume.f_flag & ST_RDONLY)) {
    keep_reason(EROFS);
    return CopyPlace::read_only;
  }
  if (::faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    keep_reason();
    return CopyPlace::folder_closed;
  }
  if (!may_replace_page(page)) {
    keep_reason(EPERM);
    return CopyPlace::page_fixed;
  }
  const char* name = name_in_directory(path);
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? CopyPlace::free : CopyPlace::kept_aside;
  if (identity_from(named) == page.state.identity) return CopyPlace::the_page;
  if (!may_be_stale(named, page)) return CopyPlace::kept_aside;
  int fd = ::openat(directory, name, O_RDONLY | open_in_place);
  // A copy this user may not open: a run waits for it until the deadline,
  // then takes a private name.
  if (fd < 0) return errno == ENOENT ? CopyPlace::free : CopyPlace::kept_aside;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held ? CopyPlace::held : CopyPlace::stale_copy;
}

}  // namespace platform
