// What --check finds where a run makes its copy: the folder's file system
// and write access, what keeps a rename from replacing the page, what
// stands at the temporary name, and what earlier runs left beside the page.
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

#include <algorithm>
#include <climits>
#include <string_view>

#include "page_updater/replace/posix/copy_lock.h"
#include "page_updater/replace/posix/files.h"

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

FixedFlags fixed_flags(int fd, bool directory) {
  FixedFlags fixed;
#ifdef FS_IOC_GETFLAGS
  int own = directory ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : ::dup(fd);
  int flags = 0;
  if (own >= 0 && ::ioctl(own, FS_IOC_GETFLAGS, &flags) == 0) {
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
  return std::ranges::all_of(
      name.substr(name.size() - random_letters), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9');
      });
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
