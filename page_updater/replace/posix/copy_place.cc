// What --check finds where a run makes its copy: the folder's file system
// and write access, what keeps a rename from replacing the page, what
// stands at the temporary name, and what earlier runs left beside the page.
#include <errno.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"
#include "page_updater/replace/posix/stale_copy.h"

namespace platform {

using namespace posix;

namespace {

// The file's immutable and append-only flags (Linux's chattr +i and +a),
// which no rename may pass: an immutable folder takes no new name, an
// append-only one gives up none, and neither kind of page may be replaced.
// fd may be a bare handle, which takes no ioctl: the flags are then read
// through a descriptor of the file's own, opened for reading.
struct FixedFlags {
  bool immutable = false;
  bool append_only = false;
};

#ifdef FS_IOC_GETFLAGS
// The type of ioctl's request: unsigned long in glibc, int in musl.
template <typename Result, typename Request>
Request request_type(Result (*)(int, Request, ...));
using IoctlRequest = decltype(request_type(&::ioctl));
#endif

FixedFlags fixed_flags(int fd, bool directory) {
  FixedFlags fixed;
#ifdef FS_IOC_GETFLAGS
  int own = directory ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : ::dup(fd);
  int flags = 0;
  if (own >= 0 &&
      ::ioctl(own, static_cast<IoctlRequest>(FS_IOC_GETFLAGS), &flags) == 0) {
    fixed.immutable = (flags & FS_IMMUTABLE_FL) != 0;
    fixed.append_only = (flags & FS_APPEND_FL) != 0;
  }
  if (own >= 0) ::close(own);
#else
  (void)fd;
  (void)directory;
#endif
  return fixed;
}

// True when a sticky folder keeps the runner from replacing the page: in
// one only the page's owner, the folder's and root may rename over it.
bool sticky_for_runner(const Page& page) {
  uid_t runner = ::geteuid();
  struct stat folder {};
  return runner != 0 && runner != page.held.owner &&
         ::fstatat(page.held.directory, ".", &folder, 0) == 0 &&
         (folder.st_mode & S_ISVTX) && folder.st_uid != runner;
}

// What keeps a rename from putting the copy in the page's place, or
// CopyPlace::free when nothing does.
CopyPlace what_fixes_the_page(const Page& page) {
  FixedFlags folder = fixed_flags(page.held.directory, true);
  if (folder.immutable) return CopyPlace::folder_immutable;
  if (folder.append_only) return CopyPlace::folder_append_only;
  FixedFlags file = fixed_flags(::fileno(page.file), false);
  if (file.immutable) return CopyPlace::page_immutable;
  if (file.append_only) return CopyPlace::page_append_only;
  if (sticky_for_runner(page)) return CopyPlace::sticky_folder;
  return CopyPlace::free;
}

// Reports the file at name, when there is one: what a run does with it
// is what leftover_at finds, but in a folder that gives up no name
// (chattr +a or +i), where a run removes nothing.
void report_file(int directory, const char* name, bool kept_copy,
                 const Page& page, LeftoverReport& report) {
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_from(named) == page.state.identity)
    return;
  LeftoverFate fate = LeftoverFate::kept;
  switch (leftover_at(page, name)) {
    case Leftover::leftover:
      fate = LeftoverFate::removed;
      break;
    case Leftover::in_use:
      fate = LeftoverFate::held;
      break;
    case Leftover::not_ours:
      break;
  }
  FixedFlags folder = fixed_flags(directory, true);
  if (fate == LeftoverFate::removed && (folder.append_only || folder.immutable))
    fate = LeftoverFate::kept;
  // At the temporary name only a copy no run holds is a leftover; what
  // else stands there --check has told already.
  if (kept_copy && fate != LeftoverFate::removed) return;
  report.leftover(name, static_cast<std::uint64_t>(named.st_size), kept_copy,
                  fate);
}

}  // namespace

void look_at_leftovers(const Page& page, const char* path,
                       LeftoverReport& report) {
  int directory = page.held.directory;
  report_file(directory, name_in_directory(path), true, page, report);
  PrivateFiles files(page);
  while (const char* name = files.next())
    report_file(directory, name, false, page, report);
}

std::uint64_t other_names(const Page& page) {
  struct stat status {};
  if (::fstat(::fileno(page.file), &status) != 0 || status.st_nlink < 1)
    return 0;
  return static_cast<std::uint64_t>(status.st_nlink) - 1;
}

CopyPlace look_at_copy_place(const Page& page, const char* path) {
  int directory = page.held.directory;
  struct statvfs volume {};
  if (::fstatvfs(directory, &volume) == 0 && (volume.f_flag & ST_RDONLY)) {
    keep_reason(EROFS);
    return CopyPlace::read_only;
  }
  CopyPlace fixed = what_fixes_the_page(page);
  if (fixed == CopyPlace::folder_immutable) return fixed;
  if (::faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    keep_reason();
    return CopyPlace::folder_closed;
  }
  if (fixed != CopyPlace::free) return fixed;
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
