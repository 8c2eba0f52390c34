// What --check finds where a run makes its copy: the folder's file system
// and write access, what keeps a rename from replacing the page, what
// stands at the temporary name, and what earlier runs left beside the page.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <string_view>

#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"
#include "page_updater/replace/posix/names.h"

namespace platform {

using namespace posix;

namespace {

#ifdef FS_IOC_GETFLAGS
// The type of ioctl's request: unsigned long in glibc, int in musl.
template <typename Result, typename Request>
Request request_type(Result (*)(int, Request, ...));
using IoctlRequest = decltype(request_type(&::ioctl));
#endif

// What the file's immutable or append-only flag (Linux's chattr +i, +a)
// keeps a rename from doing, or CopyPlace::free: an immutable folder
// takes no new name, an append-only one gives up none, and neither kind
// of page may be replaced. The folder may be entered as a bare handle,
// which takes no ioctl: its flags are read through a descriptor of its
// own, opened for reading.
CopyPlace fixed_by_flags(int fd, bool directory) {
  CopyPlace fixed = CopyPlace::free;
#ifdef FS_IOC_GETFLAGS
  int own =
      directory ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fd;
  int flags = 0;
  if (own >= 0 &&
      ::ioctl(own, static_cast<IoctlRequest>(FS_IOC_GETFLAGS), &flags) == 0) {
    if ((flags & FS_APPEND_FL) != 0)
      fixed = directory ? CopyPlace::folder_append_only
                        : CopyPlace::page_append_only;
    if ((flags & FS_IMMUTABLE_FL) != 0)
      fixed =
          directory ? CopyPlace::folder_immutable : CopyPlace::page_immutable;
  }
  if (directory && own >= 0) ::close(own);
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
  CopyPlace fixed = fixed_by_flags(page.held.directory, true);
  if (fixed == CopyPlace::free)
    fixed = fixed_by_flags(::fileno(page.file), false);
  if (fixed == CopyPlace::free && sticky_for_runner(page))
    fixed = CopyPlace::sticky_folder;
  return fixed;
}

// True when name is one an older version of calpage gave its copies
// beside the page: "." and the page's name, ".calpage-" and six random
// letters and digits. A word of six letters (".index.htm.calpage-backup")
// is a name a person gives: only a suffix with both a digit and a letter
// is taken for one of those copies, so that a few of them go unnamed
// rather than a file of the owner's named as calpage's. Runs no longer
// look for them.
bool older_versions_name(std::string_view page_name, std::string_view name) {
  constexpr std::string_view mark = ".calpage-";
  constexpr std::string_view digits = "0123456789";
  constexpr std::string_view letters_and_digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (name.size() != 1 + page_name.size() + mark.size() + 6 ||
      !name.starts_with('.') || !name.substr(1).starts_with(page_name) ||
      !name.substr(1 + page_name.size()).starts_with(mark))
    return false;
  std::string_view suffix = name.substr(name.size() - 6);
  return suffix.find_first_not_of(letters_and_digits) ==
             std::string_view::npos &&
         suffix.find_first_of(digits) != std::string_view::npos &&
         suffix.find_first_not_of(digits) != std::string_view::npos;
}

// What a run does with the file at one of calpage's names: at a writing
// name, a copy is replaced or removed; at the private name, the rule
// gives it the page's name or removes it. Another user's file, or what is
// no regular file, a run leaves. A folder that gives up no name (chattr
// +a or +i) has a run remove nothing.
void report_file(const Page& page, const char* name, bool kept_copy,
                 bool private_name, bool folder_fixed, LeftoverReport& report) {
  struct stat named {};
  if (::fstatat(page.held.directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_from(named) == page.state.identity)
    return;
  bool second_name = private_name && another_name_of(named, page);
  bool calpages = may_be_calpages(named, page) || second_name;
  struct stat now {};
  LeftoverFate fate = LeftoverFate::kept;
  if (calpages && private_name && !second_name &&
      ::fstat(::fileno(page.file), &now) == 0 && holds_a_save(named, now))
    fate = LeftoverFate::given_page_name;
  else if (calpages && !folder_fixed)
    fate = LeftoverFate::removed;
  // At the temporary name only a copy a run replaces is a leftover; what
  // else stands there --check has told already.
  if (kept_copy && fate != LeftoverFate::removed) return;
  report.leftover(name, static_cast<std::uint64_t>(named.st_size), kept_copy,
                  fate);
}

// The copies of older versions, found by reading the folder, which only
// --check does: a run leaves them, to be removed by hand.
void report_older_copies(const Page& page, LeftoverReport& report) {
  int fd =
      ::openat(page.held.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return;
  }
  std::string_view page_name = name_in_directory(page.path);
  while (const struct dirent* entry = ::readdir(folder)) {
    struct stat named {};
    if (older_versions_name(page_name, entry->d_name) &&
        ::fstatat(page.held.directory, entry->d_name, &named,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        may_be_calpages(named, page))
      report.leftover(entry->d_name, static_cast<std::uint64_t>(named.st_size),
                      false, LeftoverFate::older_version);
  }
  ::closedir(folder);
}

}  // namespace

void look_at_leftovers(const Page& page, const char* path,
                       LeftoverReport& report) {
  bool fixed = fixed_by_flags(page.held.directory, true) != CopyPlace::free;
  report_file(page, name_in_directory(path), true, false, fixed, report);
  NameBeside second(page, FixedName::second);
  NameBeside private_name(page, FixedName::private_name);
  if (second.fits())
    report_file(page, second.name(), false, false, fixed, report);
  if (private_name.fits())
    report_file(page, private_name.name(), false, true, fixed, report);
  report_older_copies(page, report);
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
  // A file calpage did not make at the private name stops every run.
  NameBeside private_name(page, FixedName::private_name);
  if (::fstatat(directory, private_name.name(), &named, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      !ruled_at_private_name(named, page)) {
    keep_reason(EEXIST);
    return CopyPlace::name_taken;
  }
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? CopyPlace::free : CopyPlace::kept_aside;
  if (identity_from(named) == page.state.identity) return CopyPlace::the_page;
  // Whether a run at work holds it --check cannot tell without a lock.
  if (may_be_calpages(named, page)) return CopyPlace::stale_copy;
  NameBeside second(page, FixedName::second);
  if (::fstatat(directory, second.name(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      !may_be_calpages(named, page)) {
    keep_reason(EEXIST);
    return CopyPlace::name_taken;
  }
  return CopyPlace::kept_aside;
}

}  // namespace platform
