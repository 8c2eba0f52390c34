// What --check finds where a run makes its copy: the folder's file system
// and write access, whether a rename may replace the page, what stands at
// the temporary name, and what earlier runs left beside the page.
#include <dirent.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <climits>
#include <string_view>

#include "page_updater/replace/posix/copy_lock.h"
#include "page_updater/replace/posix/files.h"

namespace platform {

using namespace posix;

namespace {

// True when the page is immutable or append-only (Linux's flags), which
// no rename may replace.
bool fixed_in_place(const Page& page) {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  return ::ioctl(::fileno(page.file), FS_IOC_GETFLAGS, &flags) == 0 &&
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

// True when name is one of the page's private names: a dot, the page's
// file name (cut to leave room), ".calpage-" and six letters or digits.
bool is_private_name(std::string_view name, const Page& page) {
  constexpr std::string_view mark = ".calpage-";
  constexpr std::size_t random_letters = 6;
  std::string_view page_name = name_in_directory(page.path);
  std::size_t room = NAME_MAX - 1 - mark.size() - random_letters;
  if (page_name.size() > room) page_name = page_name.substr(0, room);
  if (name.size() != 1 + page_name.size() + mark.size() + random_letters ||
      !name.starts_with('.') || name.substr(1, page_name.size()) != page_name ||
      name.substr(1 + page_name.size(), mark.size()) != mark)
    return false;
  for (char c : name.substr(name.size() - random_letters))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9')))
      return false;
  return true;
}

// What a run does with the file at name, a copy a run left or still makes:
// a regular file of the page's owner or the runner that no run holds is
// removed; a held one is left to its run; anything else is never touched.
LeftoverFate fate_of(int directory, const char* name, const struct stat& named,
                     const Page& page) {
  if (!may_be_stale(named, page)) return LeftoverFate::kept;
  int fd = ::openat(directory, name, O_RDONLY | open_in_place);
  if (fd < 0) return LeftoverFate::kept;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held ? LeftoverFate::held : LeftoverFate::removed;
}

// Reports the file at name, when there is one.
void report_file(int directory, const char* name, bool kept_copy,
                 const Page& page, LeftoverReport& report) {
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_from(named) == page.state.identity)
    return;
  LeftoverFate fate = fate_of(directory, name, named, page);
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
  // A folder the runner may not read cannot be listed.
  int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* folder = ::fdopendir(listing);
  if (folder == nullptr) {
    ::close(listing);
    return;
  }
  while (const struct dirent* entry = ::readdir(folder))
    if (is_private_name(entry->d_name, page))
      report_file(directory, entry->d_name, false, page, report);
  ::closedir(folder);
}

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
