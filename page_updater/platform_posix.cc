// File operations on POSIX systems. Every step after the page's path is
// walked goes through a descriptor of the page's directory, so that no
// name is looked up again where another user could swap it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef CALPAGE_HAVE_XATTR
#include <sys/xattr.h>
#endif

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "page_updater/platform.h"

namespace platform {

namespace {

// The error of the step that failed last, for failure_reason.
int kept_error = 0;

// Keeps errno as the reason of the failure at hand.
void keep_reason() { kept_error = errno; }

// How a file that another may have put in place is opened: never through
// a link, never blocking (a FIFO), never as a terminal, never inherited.
constexpr int open_in_place = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// How many symbolic links a page name may pass through, as the kernel
// allows.
constexpr int max_link_hops = 40;

FileIdentity identity_from(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), 0,
          static_cast<std::uint64_t>(status.st_ino)};
}

FileTime time_from(const struct timespec& time) {
  return {static_cast<std::int64_t>(time.tv_sec),
          static_cast<std::int64_t>(time.tv_nsec)};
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

// How a directory is opened that may be searched but not read: Linux's
// bare handle, or the nearest the system has.
#if defined(O_PATH)
constexpr int bare_handle = O_PATH;
#elif defined(O_SEARCH)
constexpr int bare_handle = O_SEARCH;
#else
constexpr int bare_handle = O_RDONLY;
#endif

std::int64_t steady_milliseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int directory_of(const Page& page) { return static_cast<int>(page.directory); }

// Closes a stream whose close can lose nothing: the page, read only, or a
// copy the run gives up.
void discard(std::FILE* file) {
  if (file != nullptr) static_cast<void>(std::fclose(file));
}

// The page's or the temporary file's name in the page's directory.
const char* name_in_directory(const char* path) {
  return path + file_name_start(path);
}

// True while name, in directory, names the file of that identity.
bool still_names(int directory, const char* name,
                 const FileIdentity& identity) {
  struct stat named {};
  return ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         identity_from(named) == identity;
}

// The walk of a page's path, one component at a time. What is still to
// walk lies at the end of a buffer, so that a link's text goes in front
// of it without moving the rest.
class PathWalk {
 public:
  explicit PathWalk(std::span<char> path) : path_(path) {}
  ~PathWalk() { close_directory(); }

  PageOpen open(const char* name, Page& page);

 private:
  // A link followed for another user leads only to what that user owns:
  // the object reached when the rest is down to rest_length again.
  struct OwnerCheck {
    uid_t owner;
    std::size_t rest_length;
  };

  std::string_view rest() const {
    return {rest_.data() + rest_start_, rest_.size() - rest_start_};
  }
  std::size_t rest_to_walk() const {
    std::string_view left = rest();
    return left.size() - std::min(left.find_first_not_of('/'), left.size());
  }
  bool put_in_front(std::string_view text);
  std::string_view take_component();
  bool append_to_path(std::string_view component);
  bool start_over_from_root();
  void close_directory();
  void enter(int directory);
  int open_directory(const char* component) const;
  ssize_t read_link(const char* component, struct stat& status);
  bool follow_link(const char* component);
  bool owners_hold(const struct stat& reached);

  std::span<char> path_;
  std::size_t path_length_ = 0;
  int directory_ = AT_FDCWD;
  int hops_ = 0;
  std::array<char, max_path> rest_;
  std::size_t rest_start_ = max_path;
  std::array<char, max_path> link_;
  std::array<OwnerCheck, max_link_hops + 1> checks_;
  std::size_t check_count_ = 0;
};

bool PathWalk::put_in_front(std::string_view text) {
  if (text.size() > rest_start_) return false;
  rest_start_ -= text.size();
  std::memcpy(rest_.data() + rest_start_, text.data(), text.size());
  return true;
}

// The next component; the rest then starts after it (at a '/' or empty).
std::string_view PathWalk::take_component() {
  while (rest_start_ < rest_.size() && rest_[rest_start_] == '/') ++rest_start_;
  std::string_view left = rest();
  std::size_t length = std::min(left.find('/'), left.size());
  rest_start_ += length;
  return left.substr(0, length);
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
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) root = ::open("/", bare_handle | O_DIRECTORY | O_CLOEXEC);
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

// Opens a directory below the current one, for reading where the runner
// may read it (so that it can be synced), as a bare handle otherwise. A
// link is not followed: -1 with errno ELOOP or ENOTDIR.
int PathWalk::open_directory(const char* component) const {
  int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(directory_, component, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES)
    fd = ::openat(directory_, component, bare_handle | flags);
  return fd;
}

// Reads the symbolic link at component into link_, with its status. Where
// the system opens a link as itself (Linux's O_PATH), both come from one
// open of it, so that a link swapped meanwhile cannot pass for another.
ssize_t PathWalk::read_link(const char* component, struct stat& status) {
#ifdef O_PATH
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

// Puts the text of the link at component in front of the rest; an
// absolute one starts the walk again from the root. A link of another
// user's asks for a check of what it leads to.
bool PathWalk::follow_link(const char* component) {
  if (++hops_ > max_link_hops) return false;
  struct stat status {};
  ssize_t length = read_link(component, status);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link_)
    return false;
  if (status.st_uid != 0 && status.st_uid != ::geteuid())
    checks_[check_count_++] = {status.st_uid, rest_to_walk()};
  std::string_view text(link_.data(), static_cast<std::size_t>(length));
  if (!put_in_front(text)) return false;
  if (text.front() != '/') return true;
  struct stat root {};
  return start_over_from_root() && ::fstat(directory_, &root) == 0 &&
         owners_hold(root);
}

// True when what the walk reached is owned as every link of another user
// that led to it demands.
bool PathWalk::owners_hold(const struct stat& reached) {
  while (check_count_ > 0 &&
         checks_[check_count_ - 1].rest_length >= rest_to_walk()) {
    if (checks_[check_count_ - 1].owner != reached.st_uid) return false;
    --check_count_;
  }
  return true;
}

PageOpen PathWalk::open(const char* name, Page& page) {
  std::string_view given(name);
  if (given.size() >= path_.size()) return PageOpen::name_too_long;
  path_[0] = '\0';
  if (given.empty() || !put_in_front(given)) return PageOpen::cannot_open;
  if (given.front() == '/' && !start_over_from_root())
    return PageOpen::cannot_open;
  std::array<char, NAME_MAX + 1> component;
  for (;;) {
    std::string_view next = take_component();
    if (next.empty()) return PageOpen::not_a_regular_file;
    if (next.size() >= sizeof component) return PageOpen::name_too_long;
    std::memcpy(component.data(), next.data(), next.size());
    component[next.size()] = '\0';
    bool last = rest().empty();

    // What another user's link leads to is looked at before it is opened,
    // so that nothing of someone else's (a FIFO, a device) is ever opened
    // for that user.
    if (last && check_count_ > 0) {
      struct stat named {};
      if (::fstatat(directory_, component.data(), &named,
                    AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISLNK(named.st_mode)) {
        if (named.st_uid != checks_[check_count_ - 1].owner)
          return PageOpen::cannot_open;
        if (!S_ISREG(named.st_mode)) return PageOpen::not_a_regular_file;
      }
    }
    int fd =
        last ? ::openat(directory_, component.data(), O_RDONLY | open_in_place)
             : open_directory(component.data());
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      if (follow_link(component.data())) continue;
      return PageOpen::cannot_open;
    }
    if (fd < 0) {
      keep_reason();
      return PageOpen::cannot_open;
    }
    if (!append_to_path(next)) {
      ::close(fd);
      return PageOpen::name_too_long;
    }

    if (!last) {
      enter(fd);
      if (check_count_ > 0) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !owners_hold(status))
          return PageOpen::cannot_open;
      }
      continue;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !owners_hold(status)) {
      ::close(fd);
      return PageOpen::cannot_open;
    }
    if (!S_ISREG(status.st_mode)) {
      ::close(fd);
      return PageOpen::not_a_regular_file;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
      ::close(fd);
      return PageOpen::cannot_open;
    }
    // The page's own directory, readable where it may be, so it can be
    // synced after the rename.
    if (directory_ == AT_FDCWD) {
      int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (here < 0) here = ::open(".", bare_handle | O_DIRECTORY | O_CLOEXEC);
      if (here < 0) {
        discard(file);
        return PageOpen::cannot_open;
      }
      directory_ = here;
    }
    page.file = file;
    page.state = state_from(status);
    page.owner = status.st_uid;
    page.group = status.st_gid;
    page.mode = status.st_mode;
    page.directory = std::exchange(directory_, AT_FDCWD);
    page.path = path_.data();
    return PageOpen::opened;
  }
}

// What the attempt at a lock came to.
enum class Lock { held, busy, unavailable };

bool lock_refused_by_file_system(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS ||
         error == EINVAL;
}

// What a lock is taken on: the run's own copy, open for writing, or a
// stale file, open for reading.
enum class Access { reading, writing };

// An open-file-description lock, for file systems that refuse flock.
Lock record_lock(int fd, Access access, bool wait) {
#ifdef F_OFD_SETLK
  // A stale file open only for reading would take a shared lock, which two
  // runs could hold at once, and both remove it.
  if (access == Access::reading) return Lock::unavailable;
  struct flock range {};
  range.l_type = access == Access::reading ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0)
    return Lock::held;
  if (lock_refused_by_file_system(errno)) return Lock::unavailable;
  return Lock::busy;
#else
  (void)fd;
  (void)access;
  (void)wait;
  return Lock::unavailable;
#endif
}

Lock try_lock(int fd, Access access, bool wait) {
  if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return Lock::held;
  if (lock_refused_by_file_system(errno)) return record_lock(fd, access, wait);
  return Lock::busy;
}

void wake_up(int /*signal*/) {}

// Arms a timer that interrupts a blocking call at the deadline, and again
// every few milliseconds after it, in case the first came too early to
// interrupt it.
void interrupt_at(const Deadline& deadline) {
  struct sigaction action {};
  action.sa_handler = wake_up;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  ::sigemptyset(&alarm);
  ::sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::int64_t left =
      deadline.milliseconds -
      (static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  if (left < 1) left = 1;
  struct itimerval timer {};
  timer.it_value.tv_sec = static_cast<time_t>(left / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
  timer.it_interval.tv_usec = 10000;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_interrupting() {
  struct itimerval timer {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// How long a run blocks on a lock before it looks again whether the file
// it waits for still has the temporary name: the run it waits for may have
// renamed it into the page's place and not yet let it go.
constexpr std::int64_t look_again_milliseconds = 100;

// Locks fd, the file at name, waiting for a run that holds it until the
// deadline or until the file no longer has the name: blocked on the lock,
// woken by a timer.
Lock lock_waiting(int fd, Access access, const Deadline& deadline,
                  int directory, const char* name, const FileIdentity& identity,
                  bool& waited) {
  Lock lock = try_lock(fd, access, false);
  if (lock == Lock::busy) waited = true;
  while (lock == Lock::busy && !passed(deadline) &&
         still_names(directory, name, identity)) {
    interrupt_at({std::min(deadline.milliseconds,
                           steady_milliseconds() + look_again_milliseconds)});
    lock = try_lock(fd, access, true);
    stop_interrupting();
  }
  return lock;
}

// True when status is of a regular file other than the page.
bool is_stale_candidate(const struct stat& status, const FileIdentity& page) {
  return S_ISREG(status.st_mode) && identity_from(status) != page;
}

enum class Stale { removed, gone, refused, unlockable };

// Removes a regular file left at name by a run that is over: never the
// page, never anything but a regular file, and never a file that took the
// name meanwhile. A run at work holds it; it is waited for. It is looked
// at before it is opened, so that a FIFO or a device is never opened, and
// again once open, for a file that took the name in between.
Stale remove_stale(int directory, const char* name, const FileIdentity& page,
                   const Deadline& deadline, bool& waited) {
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Stale::gone : Stale::refused;
  if (!is_stale_candidate(named, page)) return Stale::refused;
  Access access = Access::writing;
  int fd = ::openat(directory, name, O_WRONLY | open_in_place);
  if (fd < 0 && errno == EACCES) {
    access = Access::reading;
    fd = ::openat(directory, name, O_RDONLY | open_in_place);
  }
  if (fd < 0) return errno == ENOENT ? Stale::gone : Stale::refused;
  struct stat opened {};
  Stale outcome = Stale::refused;
  if (::fstat(fd, &opened) == 0 && is_stale_candidate(opened, page)) {
    switch (lock_waiting(fd, access, deadline, directory, name,
                         identity_from(opened), waited)) {
      case Lock::held:
        if (!still_names(directory, name, identity_from(opened)))
          outcome = Stale::gone;
        else if (::unlinkat(directory, name, 0) == 0)
          outcome = Stale::removed;
        break;
      case Lock::busy:
        if (!still_names(directory, name, identity_from(opened)))
          outcome = Stale::gone;
        break;
      case Lock::unavailable:
        outcome = Stale::unlockable;
        break;
    }
  }
  ::close(fd);
  return outcome;
}

// Gives the new file the page's owner and group, each on its own, where
// the process may: a group that cannot be kept costs only the group's
// rights.
void give_ownership(int fd, const struct stat& created, const Page& page,
                    Temporary& temporary) {
  temporary.owner_kept = created.st_uid == page.owner ||
                         ::fchown(fd, page.owner, static_cast<gid_t>(-1)) == 0;
  temporary.group_kept = created.st_gid == page.group ||
                         ::fchown(fd, static_cast<uid_t>(-1), page.group) == 0;
}

enum class Created { created, exists, taken_away, unlockable, failed };

// Creates name for this run alone, of the page's owner, and locks it;
// taken_away when another run took the new file from the name before
// this one held it.
Created create_exclusive(int directory, const char* name, const Page& page,
                         Temporary& temporary, int& created_fd) {
  int fd = ::openat(directory, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd < 0) {
    keep_reason();
    return errno == EEXIST ? Created::exists : Created::failed;
  }
  struct stat created {};
  if (::fstat(fd, &created) != 0) {
    ::close(fd);
    return Created::failed;
  }
  give_ownership(fd, created, page, temporary);
  Lock lock = try_lock(fd, Access::writing, false);
  if (lock == Lock::unavailable) {
    if (still_names(directory, name, identity_from(created)))
      ::unlinkat(directory, name, 0);
    ::close(fd);
    return Created::unlockable;
  }
  if (lock == Lock::busy ||
      !still_names(directory, name, identity_from(created))) {
    ::close(fd);
    return Created::taken_away;
  }
  temporary.identity = identity_from(created);
  created_fd = fd;
  return Created::created;
}

// Every extended attribute of a file, names one after another, each
// terminated; empty where the file system has none.
std::string_view attribute_names(int fd, std::span<char> buffer) {
#ifdef CALPAGE_HAVE_XATTR
  ssize_t length = ::flistxattr(fd, buffer.data(), buffer.size());
  if (length > 0) return {buffer.data(), static_cast<std::size_t>(length)};
#else
  (void)fd;
  (void)buffer;
#endif
  return {};
}

bool lists(std::string_view names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    std::string_view listed(names.data() + at);
    if (listed == name) return true;
    at += listed.size() + 1;
  }
  return false;
}

bool is_privileged(std::string_view name) {
  return name.starts_with("security.") || name.starts_with("trusted.");
}

constexpr std::string_view access_acl = "system.posix_acl_access";

#ifdef CALPAGE_HAVE_XATTR
// The access control list as the kernel stores it: a version, then entries
// of a tag, rights and an ID.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_mask = 0x10;

// Takes from the list's owning-group entry and mask the rights that the
// group bits lost, so that it gives no more than the mode.
void drop_group_rights(std::span<char> acl) {
  for (std::size_t at = acl_header_size; at + acl_entry_size <= acl.size();
       at += acl_entry_size) {
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint16_t>(
          static_cast<unsigned char>(acl[at + i]));
    };
    std::uint16_t tag = static_cast<std::uint16_t>(byte(0) | byte(1) << 8);
    if (tag == acl_group_obj || tag == acl_mask) acl[at + 2] = acl[at + 3] = 0;
  }
}
#endif

// The names of the page's attributes, of the copy's, and one value.
std::array<char, 65536> page_attribute_names;
std::array<char, 65536> copy_attribute_names;
std::array<char, 65536> attribute_value;

// Gives the copy the page's attributes in an order that never opens the
// page to anyone nor locks its owner out: extended attributes but the
// access control list, then what the page lacks removed, then the
// permission bits (only the owner's while an access control list is still
// to come, which gives the group's and others' rights), then the access
// control list. Only attributes that need privileges the process may lack
// are allowed to fail.
bool copy_attributes(int page, mode_t page_mode, const Temporary& temporary,
                     int copy) {
  mode_t mode = page_mode & 07777;
  if (!temporary.owner_kept) mode &= static_cast<mode_t>(~S_ISUID);
  if (!temporary.group_kept) mode &= static_cast<mode_t>(~(S_ISGID | S_IRWXG));
#ifdef CALPAGE_HAVE_XATTR
  std::string_view names = attribute_names(page, page_attribute_names);
  bool has_acl = false;
  for (std::size_t at = 0; at < names.size();) {
    std::string_view name(names.data() + at);
    at += name.size() + 1;
    if (name == access_acl) {
      has_acl = true;
      continue;
    }
    ssize_t size = ::fgetxattr(page, name.data(), attribute_value.data(),
                               sizeof attribute_value);
    bool copied =
        size >= 0 && ::fsetxattr(copy, name.data(), attribute_value.data(),
                                 static_cast<std::size_t>(size), 0) == 0;
    if (!copied && !is_privileged(name)) return false;
  }
  std::string_view inherited = attribute_names(copy, copy_attribute_names);
  for (std::size_t at = 0; at < inherited.size();) {
    std::string_view name(inherited.data() + at);
    at += name.size() + 1;
    if (lists(names, name)) continue;
    if (::fremovexattr(copy, name.data()) != 0 && !is_privileged(name))
      return false;
  }
  if (::fchmod(copy, has_acl ? mode & static_cast<mode_t>(~(S_IRWXG | S_IRWXO))
                             : mode) != 0)
    return false;
  if (!has_acl) return true;
  ssize_t size = ::fgetxattr(page, access_acl.data(), attribute_value.data(),
                             sizeof attribute_value);
  if (size < 0) return false;
  std::span<char> acl(attribute_value.data(), static_cast<std::size_t>(size));
  if (!temporary.group_kept) drop_group_rights(acl);
  return ::fsetxattr(copy, access_acl.data(), acl.data(), acl.size(), 0) == 0;
#else
  (void)page;
  return ::fchmod(copy, mode) == 0;
#endif
}

// True when the file at name is a copy that another run holds: a run that
// took the temporary name once this one had renamed its copy, and has
// renewed the page since.
bool renewed_by_another_run(int directory, const char* name) {
  int fd = ::openat(directory, name, O_RDONLY | open_in_place);
  if (fd < 0) return false;
  bool held = try_lock(fd, Access::reading, false) == Lock::busy;
  ::close(fd);
  return held;
}

// Makes a rename in the page's directory durable. A directory that may
// not be read was entered as a bare handle and cannot be synced; some
// file systems cannot sync a directory at all. Neither is a failure.
bool sync_directory(int directory) {
  return ::fsync(directory) == 0 || errno == EBADF || errno == EINVAL;
}

}  // namespace

std::size_t file_name_start(PathView path) {
  std::size_t slash = path.rfind('/');
  return slash == PathView::npos ? 0 : slash + 1;
}

Deadline deadline_from_now() {
  return {steady_milliseconds() + std::int64_t{wait_seconds} * 1000};
}

bool passed(const Deadline& deadline) {
  return steady_milliseconds() >= deadline.milliseconds;
}

// Closes the page and its directory.
static void close_page(Page& page) {
  discard(std::exchange(page.file, nullptr));
  if (page.directory >= 0) ::close(static_cast<int>(page.directory));
  page.directory = -1;
}

Page::~Page() { close_page(*this); }

PageOpen open_page(const char* name, std::span<char> path, Page& page) {
  close_page(page);
  PathWalk walk(path);
  return walk.open(name, page);
}

bool page_unchanged(const Page& page) {
  struct stat status {};
  return ::fstatat(directory_of(page), name_in_directory(page.path), &status,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         state_from(status) == page.state;
}

Temporary::~Temporary() { discard(file); }

// The page is not changed here; Windows closes and reopens it.
// cppcheck-suppress constParameter
Take take_temporary(Page& page, const char* path, const Deadline& deadline,
                    Temporary& temporary) {
  discard(std::exchange(temporary.file, nullptr));
  temporary.path = path;
  int directory = directory_of(page);
  const char* name = name_in_directory(path);
  temporary.waited = false;
  for (;;) {
    int fd = -1;
    switch (create_exclusive(directory, name, page, temporary, fd)) {
      case Created::created:
        temporary.file = ::fdopen(fd, "wb");
        if (temporary.file != nullptr) return Take::taken;
        ::unlinkat(directory, name, 0);
        ::close(fd);
        return Take::cannot_open;
      case Created::exists:
        switch (remove_stale(directory, name, page.state.identity, deadline,
                             temporary.waited)) {
          case Stale::removed:
          case Stale::gone:
            break;
          case Stale::refused:
            return Take::cannot_open;
          case Stale::unlockable:
            return Take::cannot_lock;
        }
        break;
      case Created::taken_away:
        break;
      case Created::unlockable:
        return Take::cannot_lock;
      case Created::failed:
        return Take::cannot_open;
    }
    if (passed(deadline)) return Take::cannot_open;
  }
}

bool keep_temporary(Temporary& temporary) {
  return std::fclose(std::exchange(temporary.file, nullptr)) == 0;
}

void drop_temporary(const Page& page, Temporary& temporary) {
  if (temporary.file == nullptr) return;
  const char* name = name_in_directory(temporary.path);
  if (still_names(directory_of(page), name, temporary.identity))
    ::unlinkat(directory_of(page), name, 0);
  discard(std::exchange(temporary.file, nullptr));
}

// The copy stays open, and so locked, until it has the page's name.
Commit commit(Page& page, Temporary& temporary, const Deadline& /*deadline*/) {
  int copy = ::fileno(temporary.file);
  if (!copy_attributes(::fileno(page.file), page.mode, temporary, copy) ||
      ::fsync(copy) != 0) {
    keep_reason();
    return Commit::cannot_write;
  }
  if (!page_unchanged(page)) return Commit::page_changed;
  int directory = directory_of(page);
  const char* page_name = name_in_directory(page.path);
  const char* copy_name = name_in_directory(temporary.path);
  // Another file took the copy's name: the run starts over.
  if (!still_names(directory, copy_name, temporary.identity))
    return Commit::page_changed;
  if (::renameat(directory, copy_name, directory, page_name) != 0) {
    keep_reason();
    return Commit::cannot_rename;
  }
  if (!still_names(directory, page_name, temporary.identity) &&
      !renewed_by_another_run(directory, page_name)) {
    discard(std::exchange(temporary.file, nullptr));
    return Commit::name_taken;
  }
  bool durable = sync_directory(directory);
  if (std::fclose(std::exchange(temporary.file, nullptr)) != 0)
    return Commit::cannot_write;
  return durable ? Commit::replaced : Commit::not_durable;
}

void prepare_run() {
  ::tzset();
  static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
}

bool local_time_now(std::tm& local) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  std::time_t seconds = now.tv_sec;
  return ::localtime_r(&seconds, &local) != nullptr;
}

const char* utf8_of(const char* text, Text /*which*/) { return text; }

// A failed write shows in the stream's error flag, which the run's end
// checks. The line goes out in one write: standard output buffers it
// until the flush.
void write_message(const char* format, std::va_list args, const char* reason) {
  std::string_view line(format);
  std::array<char, 256> without_end;
  if (reason != nullptr && line.ends_with('\n') &&
      line.size() <= without_end.size()) {
    line.remove_suffix(1);
    std::memcpy(without_end.data(), line.data(), line.size());
    without_end[line.size()] = '\0';
    static_cast<void>(std::vfprintf(stdout, without_end.data(), args));
    static_cast<void>(std::fprintf(stdout, ": %s\n", reason));
  } else {
    static_cast<void>(std::vfprintf(stdout, format, args));
  }
  static_cast<void>(std::fflush(stdout));
}

const char* failure_reason() {
  return kept_error != 0 ? std::strerror(kept_error) : nullptr;
}

std::ptrdiff_t read_descriptor(std::FILE* file, std::span<char> buffer) {
  ssize_t length = ::read(::fileno(file), buffer.data(), buffer.size());
  if (length < 0) keep_reason();
  return length;
}

bool write_descriptor(std::FILE* file, std::string_view bytes) {
  int fd = ::fileno(file);
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) {
      keep_reason();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace platform
