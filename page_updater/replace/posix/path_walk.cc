// The page's path walked once, component by component. What is still to
// walk lies at the end of a buffer, so that a link's text goes in front of
// it without moving the rest.
#include "page_updater/replace/posix/path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef CALPAGE_HAVE_FSTATFS_NAMES
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

// How many links a page name may pass through, as the kernel allows.
constexpr std::size_t max_link_hops = 40;

// fstatfs's name for the file system that holds fd, the current folder
// for AT_FDCWD (the names are 32 bits wide, f_type as wide as a word); 0
// where the build cannot tell, and unreadable where fstatfs fails.
constexpr std::uint32_t procfs = 0x9fa0;
constexpr std::uint32_t unreadable = 0xffffffff;
std::uint32_t file_system_of(int fd) {
#ifdef CALPAGE_HAVE_FSTATFS_NAMES
  struct statfs system {};
  int named = fd == AT_FDCWD ? ::statfs(".", &system) : ::fstatfs(fd, &system);
  return named == 0 ? static_cast<std::uint32_t>(system.f_type) : unreadable;
#else
  (void)fd;
  return 0;
#endif
}

// File systems whose files are the kernel's views, not stored data:
// procfs, sysfs, debugfs, tracefs, securityfs, cgroup, cgroup2, configfs,
// bpf, and one fstatfs cannot name. None holds a page, and reading one of
// their files may never end.
constexpr std::uint32_t pseudo_file_systems[] = {
    procfs,   0x62656572, 0x64626720, 0x74726163, 0x73636673,
    0x27e0eb, 0x63677270, 0x62656570, 0xcafe4a11, unreadable,
};

// The reasons of the walk's refusals that no system error tells, as a
// run under --distinct-status gives them.
constexpr const char* not_regular = "not a regular file";
constexpr const char* others_link =
    "another user's link leads only to that user's files";
constexpr const char* process_link =
    "links of the kernel's process file system are not followed";

// How a step of the walk ends it: nothing while the walk goes on.
using Step = std::optional<PageOpen>;

Step refused(const char* reason) {
  keep_reason_text(reason);
  return reason == not_regular ? PageOpen::not_a_regular_file
                               : PageOpen::cannot_open;
}

Step refused(int error, PageOpen refusal = PageOpen::cannot_open) {
  keep_reason(error);
  return refusal;
}

class PathWalk {
 public:
  explicit PathWalk(std::span<char> path) : path_(path) {}
  PathWalk(const PathWalk&) = delete;
  PathWalk& operator=(const PathWalk&) = delete;
  ~PathWalk() { enter(AT_FDCWD); }

  PageOpen open(const char* name, Page& page) {
    std::string_view given(name);
    if (given.size() >= path_.size()) return PageOpen::name_too_long;
    path_[0] = '\0';
    if (given.empty() || !put_in_front(given) ||
        (given.front() == '/' && !start_over_from_root()))
      return PageOpen::cannot_open;
    std::array<char, NAME_MAX + 1> component;
    for (;;) {
      Step step = take_component(component);
      if (!step)
        step = rest().empty() ? open_page_file(component.data(), page)
                              : enter_directory(component.data());
      if (step) return *step;
    }
  }

 private:
  // A link met on the way, as the rule needs to know it, and how much of
  // the name was left to walk just after it: once no more than that is
  // left, the walk is past the link's end.
  struct LinkMet {
    uid_t owner;
    nlink_t names;       // a second name may have been made by anyone
    bool folder_known;   // the folder that holds it could be looked at
    uid_t folder_owner;  // who may replace it
    std::size_t rest_after;
    bool passed;
  };

  // The rule for links, written once: past the end of a link that another
  // user (neither root nor the runner) owns, or that has a second name
  // (which anyone who may write to some folder can make), the walk steps
  // only onto folders (".." too) and a page of the link's owner; past the
  // end of a link in another user's folder (who may replace it there), only
  // onto that user's. A link in a folder the walk cannot look at leads
  // nowhere. A link does not bind the folders its own text passes through:
  // A's link may lead through root's folder to A's page.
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
  //   u/site/L/N             refused: "../.." is root's folder, past L's end
  //     L -> . and N -> ../../u/site/page.htm, both nobody's
  //   u/site/r.htm           refused: root's link in nobody's folder
  //     r.htm -> ../../rootdir/page.htm, root's
  //   h.htm                  refused: the page is not root's
  //     h.htm, a second name of r.htm -> u/site/page.htm, root's
  //   u/site/pipe.htm        refused from a look, before anything is opened
  //     pipe.htm -> ../../rootdir/pipe (a FIFO of root's), nobody's
  //
  // The runner's own links, with one name, in folders of the runner's, lead
  // anywhere (to another folder, in a chain, by an absolute path); a link
  // that leads to nothing is "Cannot open input file".
  static bool may_reach(const LinkMet& link, uid_t owner, uid_t runner) {
    auto others = [runner](uid_t user) { return user != 0 && user != runner; };
    return link.folder_known &&
           (owner == link.owner || (!others(link.owner) && link.names <= 1)) &&
           (owner == link.folder_owner || !others(link.folder_owner));
  }

  // Whether the walk may step onto what it reached: the rule holds for
  // every link whose end is behind it.
  Step may_step_onto(const struct stat& reached) {
    if (links_met_ == 0) return std::nullopt;
    std::size_t left = rest_to_walk();
    uid_t runner = ::geteuid();
    bool allowed = true;
    for (std::size_t i = 0; i < links_met_; ++i) {
      LinkMet& link = links_[i];
      link.passed = link.passed || link.rest_after >= left;
      allowed =
          allowed && (!link.passed || may_reach(link, reached.st_uid, runner));
    }
    return allowed ? std::nullopt : refused(others_link);
  }

  // The same for the folder the walk is in.
  Step may_step_here() {
    struct stat status {};
    if (links_met_ == 0) return std::nullopt;
    if (::fstat(directory_, &status) != 0) return refused(errno);
    return may_step_onto(status);
  }

  // The next component, terminated; the rest then starts after it (at a '/'
  // or empty).
  Step take_component(std::array<char, NAME_MAX + 1>& component) {
    while (rest_start_ < rest_.size() && rest_[rest_start_] == '/')
      ++rest_start_;
    std::string_view left = rest();
    std::size_t length = std::min(left.find('/'), left.size());
    rest_start_ += length;
    // A name that ends in a slash names a folder.
    if (length == 0) return refused(EISDIR, PageOpen::not_a_regular_file);
    if (length >= component.size()) return PageOpen::name_too_long;
    std::memcpy(component.data(), left.data(), length);
    component[length] = '\0';
    return std::nullopt;
  }

  // Enters the folder component names, or follows the link it is. Systems
  // differ in what opening a link as a folder gives (ELOOP, ENOTDIR, EMLINK,
  // EFTYPE): whatever the error, a link is followed.
  Step enter_directory(const char* component) {
    int fd = open_directory(directory_, component, O_NOFOLLOW);
    if (fd < 0) return follow_link(component, errno);
    enter(fd);
    if (!append_to_path(component)) return PageOpen::name_too_long;
    return may_step_here();
  }

  // Opens the page's file, looked at first so that nothing but a regular
  // file (never a FIFO, a device or a socket) is opened, or follows the link
  // it is. A name without a folder is in the current one, held all the same
  // so that it can be synced.
  Step open_page_file(const char* component, Page& page) {
    struct stat named {};
    if (::fstatat(directory_, component, &named, AT_SYMLINK_NOFOLLOW) != 0)
      return refused(errno);
    if (S_ISLNK(named.st_mode)) return follow_link(component, 0);
    if (Step refusal = may_step_onto(named)) return refusal;
    if (S_ISDIR(named.st_mode))
      return refused(EISDIR, PageOpen::not_a_regular_file);
    if (!S_ISREG(named.st_mode)) return refused(not_regular);
    if (directory_ == AT_FDCWD) enter(open_directory(AT_FDCWD, ".", 0));
    if (directory_ < 0) return refused(errno);
    if (std::ranges::count(pseudo_file_systems, file_system_of(directory_)) > 0)
      return refused(not_regular);
    int fd = ::openat(directory_, component, O_RDONLY | open_in_place);
    if (fd < 0) return refused(errno);
    struct stat status {};
    Step refusal = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                       ? may_step_onto(status)
                       : refused(not_regular);
    if (!refusal && !append_to_path(component))
      refusal = PageOpen::name_too_long;
    std::FILE* file = refusal ? nullptr : ::fdopen(fd, "rb");
    if (file == nullptr) {
      ::close(fd);
      return refusal.value_or(PageOpen::cannot_open);
    }
    page.file = file;
    page.state = state_from(status);
    page.held.owner = status.st_uid;
    page.held.group = status.st_gid;
    page.held.mode = status.st_mode;
    page.held.directory = std::exchange(directory_, AT_FDCWD);
    page.path = path_.data();
    return PageOpen::opened;
  }

  // Follows the link at component: its text goes in front of the rest, and
  // an absolute one starts the walk again from the root. A link of the
  // process file system (/proc/self, /proc/PID/root, /proc/PID/cwd,
  // /proc/PID/fd/N) is refused wherever it stands: it leads where the
  // kernel knows, which neither its text (a root in another mount namespace
  // reads "/") nor its owner (/proc/PID/root is root's, whoever runs PID)
  // tells. Where component is no link, the walk ends with error; past
  // max_link_hops links, with ELOOP.
  Step follow_link(const char* component, int error) {
    struct stat status {};
    ssize_t length = read_link(component, status);
    std::uint32_t system =
        S_ISLNK(status.st_mode) ? file_system_of(directory_) : 0;
    if (system == procfs) return refused(process_link);
    if (system == unreadable) return refused(errno);
    std::string_view text(link_.data(),
                          length > 0 ? static_cast<std::size_t>(length) : 0);
    std::size_t rest_after = rest_to_walk();
    if (text.empty()) return refused(error);
    if (links_met_ == links_.size()) return refused(ELOOP);
    if (text.size() >= link_.size() || !put_in_front(text))
      return refused(ENAMETOOLONG);
    struct stat folder {};
    bool folder_known = ::fstatat(directory_, ".", &folder, 0) == 0;
    links_[links_met_++] = {status.st_uid, status.st_nlink, folder_known,
                            folder.st_uid, rest_after,      false};
    if (text.front() != '/') return std::nullopt;
    if (!start_over_from_root()) return refused(errno);
    return may_step_here();
  }

  // Reads the link at component into link_, with its status. Where the
  // system opens a link as itself (Linux's O_PATH), both come from one open
  // of it, so that a link swapped meanwhile cannot pass for another.
  ssize_t read_link(const char* component, struct stat& status) {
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

  bool put_in_front(std::string_view text) {
    if (text.size() > rest_start_) return false;
    rest_start_ -= text.size();
    std::memcpy(rest_.data() + rest_start_, text.data(), text.size());
    return true;
  }

  bool append_to_path(std::string_view component) {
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

  void enter(int directory) {
    if (directory_ >= 0) ::close(directory_);
    directory_ = directory;
  }

  bool start_over_from_root() {
    int root = open_directory(AT_FDCWD, "/", 0);
    if (root < 0) return false;
    enter(root);
    path_length_ = 0;
    return append_to_path("/");
  }

  std::string_view rest() const {
    return {rest_.data() + rest_start_, rest_.size() - rest_start_};
  }
  std::size_t rest_to_walk() const {
    return rest().size() -
           std::min(rest().find_first_not_of('/'), rest().size());
  }

  std::span<char> path_;
  std::size_t path_length_ = 0;
  int directory_ = AT_FDCWD;
  std::array<char, max_path> rest_;
  std::size_t rest_start_ = max_path;
  std::array<char, max_path> link_;
  std::array<LinkMet, max_link_hops> links_;  // one a hop
  std::size_t links_met_ = 0;
};

}  // namespace

PageOpen walk_to_page(const char* name, std::span<char> path, Page& page) {
  return PathWalk(path).open(name, page);
}

}  // namespace platform::posix
