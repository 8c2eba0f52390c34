// The page's path walked once, component by component.
#include "page_updater/replace/posix/path_walk.h"

#include <errno.h>
#include <unistd.h>
#ifdef CALPAGE_HAVE_FSTATFS_NAMES
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

// True when the folder is on a file system whose files are the kernel's
// views, not stored data (procfs, sysfs and the like): none is a page,
// and reading one may never end.
bool on_pseudo_file_system(int fd) {
#ifdef CALPAGE_HAVE_FSTATFS_NAMES
  // The magic numbers are 32 bits wide, f_type as wide as a word.
  constexpr std::uint32_t pseudo[] = {
      0x9fa0,      // procfs
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x62656570,  // configfs
      0xcafe4a11,  // bpf
  };
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return true;
  return std::find(std::begin(pseudo), std::end(pseudo),
                   static_cast<std::uint32_t>(system.f_type)) !=
         std::end(pseudo);
#else
  (void)fd;
  return false;
#endif
}

// True when the folder is the kernel's process file system (procfs),
// whose links (/proc/PID/root, /proc/PID/cwd, /proc/PID/fd/N) lead where
// the kernel knows, not where their text says.
bool on_process_file_system(int fd) {
#ifdef CALPAGE_HAVE_FSTATFS_NAMES
  struct statfs system {};
  return ::fstatfs(fd, &system) == 0 &&
         static_cast<std::uint32_t>(system.f_type) == 0x9fa0;
#else
  (void)fd;
  return false;
#endif
}

// The reasons of the walk's refusals that no system error tells, as a
// run under --distinct-status gives them.
constexpr const char* not_regular = "not a regular file";
constexpr const char* others_link =
    "another user's link leads only to that user's files";
constexpr const char* process_link =
    "links of the kernel's process file system are not followed";

}  // namespace

std::size_t PathWalk::rest_to_walk() const {
  std::string_view left = rest();
  return left.size() - std::min(left.find_first_not_of('/'), left.size());
}

bool PathWalk::put_in_front(std::string_view text) {
  if (text.size() > rest_start_) return false;
  rest_start_ -= text.size();
  std::memcpy(rest_.data() + rest_start_, text.data(), text.size());
  return true;
}

bool PathWalk::append_to_path(std::string_view component) {
  bool separate = path_length_ > 0 && path_[path_length_ - 1] != '/';
  std::size_t length = path_length_ + separate + component.size();
  if (length >= path_.size()) return false;
  if (separate) path_[path_length_] = '/';
  std::memcpy(path_.data() + path_length_ + separate, component.data(),
              component.size());
  path_length_ = length;
  path_[length] = '\0';
  return true;
}

bool PathWalk::start_over_from_root() {
  int root = open_directory(AT_FDCWD, "/", 0);
  if (root < 0) return false;
  enter(root);
  path_length_ = 0;
  return append_to_path("/");
}

void PathWalk::close_directory() {
  if (directory_ != AT_FDCWD) ::close(directory_);
  directory_ = AT_FDCWD;
}

void PathWalk::enter(int directory) {
  close_directory();
  directory_ = directory;
}

// Reads the symbolic link at component into link_, with its status. Where
// the system opens a link as itself (Linux's O_PATH), both come from one
// open of it, so that a link swapped meanwhile cannot pass for another.
ssize_t PathWalk::read_link(const char* component, struct stat& status) {
#ifdef CALPAGE_HAVE_O_PATH
  int link = ::openat(directory_, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return -1;
  ssize_t length = ::fstat(link, &status) == 0 && S_ISLNK(status.st_mode)
                       ? ::readlinkat(link, "", link_.data(), sizeof link_)
                       : -1;
  ::close(link);
  return length;
#else
  if (::fstatat(directory_, component, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(status.st_mode))
    return -1;
  return ::readlinkat(directory_, component, link_.data(), sizeof link_);
#endif
}

// The rule for symbolic links, written once: true when the walk, past the
// end of link, may step onto a folder (".." too) or the page that owner
// owns. Past the end of a link that another user (neither the super-user
// nor the runner) owns, or that lies in another user's folder (who may
// replace it there), the walk may reach only that user's folders and page;
// past a link with a second name (which anyone who may write to some
// folder can make), only its owner's. A link that would leave the walk to
// two users (one owns it, another its folder), or that lies in a folder
// the walk cannot look at, leads nowhere.
// A link does not limit the folders that its own text passes through: A's
// link may lead through root's folder to A's page.
//
// Examples, as root runs them (a scheduler's run), from a folder of root's.
// u/, u/site/ and u/site/page.htm are nobody's; rootdir/ and the files in
// it are root's, closed to others; shared/ is root's, sticky and open to
// all; a/ and shared/notes.htm are A's. Each link is written as
// "name -> text", with its owner.
//
//   page named             outcome
//     links on the way
//
//   link.htm               u/site/page.htm renewed
//     link.htm -> u/site/page.htm, root's
//   u/site/link.htm        u/site/page.htm renewed
//     link.htm -> page.htm, nobody's
//   u/site/a.htm           u/site/page.htm renewed
//     a.htm -> b.htm and b.htm -> page.htm, both nobody's
//   u/www/page.htm         u/site/page.htm renewed
//     www -> site, nobody's
//   a/index.htm            shared/notes.htm (A's, in root's folder) renewed
//     index.htm -> ../shared/notes.htm, A's
//   u/site/data.htm        refused: the file is root's
//     data.htm -> ../../rootdir/data.bin, nobody's
//   u/site/b.htm           refused: the file is root's, in nobody's folder
//     b.htm -> root.htm, nobody's
//   u/site/a.htm           refused: the file is root's
//     a.htm -> ../../b.htm, nobody's; b.htm -> rootdir/data.bin, root's
//   u/site/dir/page.htm    refused: the folder is root's
//     dir -> ../../rootdir, nobody's
//   u/site/dir/data.htm    refused: the folder is root's (data.htm nobody's)
//     dir -> ../../rootdir/ (or //, /. or the absolute path), nobody's
//   u/site/L/../page.htm   refused: ".." is root's folder
//     L -> ../../rootdir/adir, nobody's, to a folder of nobody's
//   u/site/r.htm           refused: root's link in nobody's folder
//     r.htm -> ../../rootdir/page.htm, root's
//   h.htm                  refused: the page is not root's
//     h.htm, a second name of r.htm -> u/site/page.htm, root's
//   u/site/pipe.htm        refused from a look, before anything is opened
//     pipe.htm -> ../../rootdir/pipe (a FIFO of root's), nobody's
//
// The runner's own links, with one name, in folders of the runner's, lead
// anywhere (to another folder, in a chain, by an absolute path); a link
// that leads to nothing is "Cannot open input file". Links of the
// kernel's process file system are never followed (follow_link).
bool PathWalk::may_reach(const LinkMet& link, uid_t owner, uid_t runner) {
  auto others = [runner](uid_t user) { return user != 0 && user != runner; };
  if (!link.folder_known) return false;
  if ((others(link.owner) || link.names > 1) && owner != link.owner)
    return false;
  return !others(link.folder_owner) || owner == link.folder_owner;
}

// Keeps what the rule needs to know of the link just met, and how much of
// the name is left to walk after it. False when the walk met more links
// than it may pass.
bool PathWalk::note_link(const struct stat& link) {
  if (links_met_ == links_.size()) return false;
  struct stat folder {};
  bool folder_known = ::fstatat(directory_, ".", &folder, 0) == 0;
  links_[links_met_++] = {link.st_uid,   link.st_nlink,  folder_known,
                          folder.st_uid, rest_to_walk(), false};
  return true;
}

// Puts the text of the link at component in front of the rest; an
// absolute one starts the walk again from the root. A link of the process
// file system (/proc/self, /proc/PID/root, /proc/PID/cwd, /proc/PID/fd/N)
// is never followed: it leads where the kernel knows, which its text and
// its owner do not tell (a root in another mount namespace reads "/", and
// /proc/PID/root is root's whoever runs PID).
bool PathWalk::follow_link(const char* component) {
  if (++hops_ > max_link_hops) return false;
  if (on_process_file_system(directory_)) {
    struct stat link {};
    kernel_link_met_ =
        ::fstatat(directory_, component, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode);
    return false;
  }
  struct stat status {};
  ssize_t length = read_link(component, status);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link_)
    return false;
  if (!note_link(status)) return false;
  std::string_view text(link_.data(), static_cast<std::size_t>(length));
  if (!put_in_front(text)) return false;
  if (text.front() != '/') return true;
  return start_over_from_root() && may_step_here();
}

// True when the walk may step onto what it reached: the rule holds for
// every link whose end is behind it.
bool PathWalk::may_step_onto(const struct stat& reached) {
  if (links_met_ == 0) return true;
  std::size_t left = rest_to_walk();
  uid_t runner = ::geteuid();
  bool allowed = true;
  for (std::size_t i = 0; i < links_met_; ++i) {
    LinkMet& link = links_[i];
    link.passed = link.passed || link.rest_after >= left;
    if (link.passed && !may_reach(link, reached.st_uid, runner))
      allowed = false;
  }
  refused_by_rule_ = refused_by_rule_ || !allowed;
  return allowed;
}

// The same for the folder the walk is in; costs nothing where no link was
// met.
bool PathWalk::may_step_here() {
  if (links_met_ == 0) return true;
  struct stat status {};
  return ::fstat(directory_, &status) == 0 && may_step_onto(status);
}

PageOpen PathWalk::start(const char* name) {
  std::string_view given(name);
  if (given.size() >= path_.size()) return PageOpen::name_too_long;
  path_[0] = '\0';
  if (given.empty() || !put_in_front(given)) return PageOpen::cannot_open;
  if (given.front() == '/' && !start_over_from_root())
    return PageOpen::cannot_open;
  return PageOpen::opened;
}

// The next component, terminated; the rest then starts after it (at a '/'
// or empty). False, with the refusal, when there is none or it is too long.
bool PathWalk::take_component(std::array<char, NAME_MAX + 1>& component,
                              PageOpen& refusal) {
  while (rest_start_ < rest_.size() && rest_[rest_start_] == '/') ++rest_start_;
  std::string_view left = rest();
  std::size_t length = std::min(left.find('/'), left.size());
  rest_start_ += length;
  if (length == 0) {
    keep_reason(EISDIR);  // the name ends in a slash
    refusal = PageOpen::not_a_regular_file;
    return false;
  }
  if (length >= component.size()) {
    refusal = PageOpen::name_too_long;
    return false;
  }
  std::memcpy(component.data(), left.data(), length);
  component[length] = '\0';
  return true;
}

// Enters the directory component names, or follows the link it is.
PathWalk::Step PathWalk::enter_directory(const char* component,
                                         std::string_view shown,
                                         PageOpen& refusal) {
  int fd = open_directory(directory_, component, O_NOFOLLOW);
  if (fd < 0) {
    // Systems differ in what opening a link this way gives (ELOOP,
    // ENOTDIR, EMLINK, EFTYPE): whatever the error, a link is followed.
    int error = errno;
    if (follow_link(component)) return Step::next;
    keep_reason(error);
    return Step::refused;
  }
  if (!append_to_path(shown)) {
    ::close(fd);
    refusal = PageOpen::name_too_long;
    return Step::refused;
  }
  enter(fd);
  return may_step_here() ? Step::next : Step::refused;
}

// Opens the page's file, looked at first so that nothing but a regular
// file (never a FIFO, a device or a socket) is ever opened; or follows the
// link it is.
PathWalk::Step PathWalk::open_page_file(const char* component,
                                        std::string_view shown, Page& page,
                                        PageOpen& refusal) {
  refusal = PageOpen::cannot_open;
  struct stat named {};
  if (::fstatat(directory_, component, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    keep_reason();
    return Step::refused;
  }
  if (S_ISLNK(named.st_mode))
    return follow_link(component) ? Step::next : Step::refused;
  if (!may_step_onto(named)) return Step::refused;
  refusal = PageOpen::not_a_regular_file;
  if (S_ISDIR(named.st_mode)) {
    keep_reason(EISDIR);
    return Step::refused;
  }
  if (!S_ISREG(named.st_mode)) {
    keep_reason_text(not_regular);
    return Step::refused;
  }
  if (!hold_page_directory()) {
    refusal = PageOpen::cannot_open;
    return Step::refused;
  }
  if (on_pseudo_file_system(directory_)) {
    keep_reason_text(not_regular);
    return Step::refused;
  }
  int fd = ::openat(directory_, component, O_RDONLY | open_in_place);
  refusal = PageOpen::cannot_open;
  if (fd < 0) {
    keep_reason();
    return Step::refused;
  }
  struct stat status {};
  bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!may_step_onto(status) || !regular) {
    if (!regular) {
      keep_reason_text(not_regular);
      refusal = PageOpen::not_a_regular_file;
    }
    ::close(fd);
    return Step::refused;
  }
  std::FILE* file = nullptr;
  if (!append_to_path(shown)) {
    refusal = PageOpen::name_too_long;
  } else {
    file = ::fdopen(fd, "rb");
  }
  if (file == nullptr) {
    ::close(fd);
    return Step::refused;
  }
  page.file = file;
  page.state = state_from(status);
  page.held.owner = status.st_uid;
  page.held.group = status.st_gid;
  page.held.mode = status.st_mode;
  page.held.directory = std::exchange(directory_, AT_FDCWD);
  page.path = path_.data();
  return Step::opened;
}

// Opens the page's own folder (for reading, where the runner may read it)
// so that it can be synced after the rename; a name without a folder is in
// the current one.
bool PathWalk::hold_page_directory() {
  if (directory_ != AT_FDCWD) return true;
  directory_ = open_directory(AT_FDCWD, ".", 0);
  if (directory_ >= 0) return true;
  keep_reason();
  directory_ = AT_FDCWD;
  return false;
}

PageOpen PathWalk::open(const char* name, Page& page) {
  if (PageOpen started = start(name); started != PageOpen::opened)
    return started;
  std::array<char, NAME_MAX + 1> component;
  for (;;) {
    PageOpen refusal = PageOpen::cannot_open;
    if (!take_component(component, refusal)) return refusal;
    std::string_view shown(component.data());
    Step step = rest().empty()
                    ? open_page_file(component.data(), shown, page, refusal)
                    : enter_directory(component.data(), shown, refusal);
    if (step == Step::opened) return PageOpen::opened;
    if (step == Step::refused) {
      if (kernel_link_met_) keep_reason_text(process_link);
      if (refused_by_rule_) keep_reason_text(others_link);
      return refusal;
    }
  }
}

}  // namespace platform::posix
