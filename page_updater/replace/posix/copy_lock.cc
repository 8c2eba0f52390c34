// The run's own copy beside the page, and the wait for other runs.
#include "page_updater/replace/posix/copy_lock.h"

#include <errno.h>
#include <sys/file.h>
#ifdef CALPAGE_HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif
#ifdef CALPAGE_HAVE_SYS_SYSMACROS_H
#include <sys/sysmacros.h>
#endif
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"

namespace platform::posix {

namespace {

bool lock_refused_by_file_system(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS ||
         error == EINVAL;
}

// An open-file-description lock, for file systems that refuse flock.
Lock record_lock(int fd, Access access) {
#ifdef CALPAGE_HAVE_OFD_LOCKS
  // A stale file open only for reading would take a shared lock, which two
  // runs could hold at once, and both remove it.
  if (access == Access::reading) return Lock::unavailable;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return Lock::held;
  if (errno == EAGAIN || errno == EACCES) return Lock::busy;
  if (lock_refused_by_file_system(errno)) return Lock::unavailable;
  keep_reason();
  return Lock::failed;
#else
  (void)fd;
  (void)access;
  return Lock::unavailable;
#endif
}

}  // namespace

Lock try_lock(int fd, Access access) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
  if (errno == EWOULDBLOCK) return Lock::busy;
  if (lock_refused_by_file_system(errno)) return record_lock(fd, access);
  keep_reason();
  return Lock::failed;
}

namespace {

// Locks fd, the file at name, trying again after growing pauses while a
// run holds it, until the deadline or until the file no longer has the
// name (the run it waits for may have renamed it into the page's place
// and not yet let it go).
Lock lock_waiting(int fd, Access access, const Deadline& deadline,
                  int directory, const char* name, const FileIdentity& identity,
                  bool& waited) {
  Backoff backoff;
  for (;;) {
    Lock lock = try_lock(fd, access);
    if (lock != Lock::busy) return lock;
    waited = true;
    if (!still_names(directory, name, identity) || !backoff.wait(deadline))
      return Lock::busy;
  }
}

// A piece of the lock table: it is read in pieces of whole lines, however
// large it is.
[[maybe_unused]] std::array<char, 65536> lock_table;

}  // namespace

Held lock_held_on(const struct stat& status) {
#ifdef CALPAGE_HAVE_PROC_LOCKS
  // Each lock is a line "N: KIND MODE TYPE PID MAJOR:MINOR:INODE START END",
  // the device in hexadecimal and the inode in decimal.
  std::array<char, 64> key_text;
  int length =
      std::snprintf(key_text.data(), key_text.size(), " %02x:%02x:%llu ",
                    major(status.st_dev), minor(status.st_dev),
                    static_cast<unsigned long long>(status.st_ino));
  if (length <= 0) return Held::unknown;
  std::string_view key(key_text.data(), static_cast<std::size_t>(length));
  int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Held::unknown;
  Held held = Held::no;
  std::size_t kept = 0;  // the start of a line the last piece cut
  for (;;) {
    ssize_t got =
        ::read(fd, lock_table.data() + kept, lock_table.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      held = Held::unknown;
      break;
    }
    std::size_t size = kept + static_cast<std::size_t>(got);
    std::string_view piece(lock_table.data(), size);
    std::size_t whole = got == 0 ? size : piece.rfind('\n') + 1;
    if (whole == 0 && size == lock_table.size()) {  // no line ends: no table
      held = Held::unknown;
      break;
    }
    if (piece.substr(0, whole).find(key) != std::string_view::npos) {
      held = Held::yes;
      break;
    }
    if (got == 0) break;
    kept = size - whole;
    std::memmove(lock_table.data(), lock_table.data() + whole, kept);
  }
  ::close(fd);
  return held;
#else
  (void)status;
  return Held::unknown;
#endif
}

namespace {

enum class Stale {
  removed,
  gone,
  held,
  not_ours,
  unlockable,
  the_page,
  failed
};

// Waits, looking again after growing pauses, while the file of that status
// has the name and someone holds a lock on it, until the deadline: gone
// when the name was let go, not_ours when the file stays there unheld or
// past the deadline.
Stale waited_for(int directory, const char* name, const struct stat& named,
                 const Deadline& deadline, bool& waited) {
  Backoff backoff;
  for (;;) {
    if (!still_names(directory, name, identity_from(named))) return Stale::gone;
    if (lock_held_on(named) == Held::no) return Stale::not_ours;
    waited = true;
    if (!backoff.wait(deadline)) return Stale::not_ours;
  }
}

// Removes a regular file left at name by a run that is over. A run at work
// holds it; it is waited for. It is looked at before it is opened, so that
// a FIFO or a device is never opened, and again once open, for a file that
// took the name in between. not_ours: something this run may not remove.
Stale remove_stale(int directory, const char* name, const Page& page,
                   const Deadline& deadline, bool& waited) {
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Stale::gone : Stale::not_ours;
  // A page whose name is its own temporary name is never written.
  if (identity_from(named) == page.state.identity) return Stale::the_page;
  if (!may_be_stale(named, page)) return Stale::not_ours;
  Access access = Access::writing;
  int fd = ::openat(directory, name, O_WRONLY | open_in_place);
  if (fd < 0 && errno == EACCES) {
    access = Access::reading;
    fd = ::openat(directory, name, O_RDONLY | open_in_place);
  }
  if (fd < 0) {
    if (errno == ENOENT) return Stale::gone;
    // A copy this run may not open: another user's run may be at work on
    // it, and is given until the deadline to let the name go; a copy that
    // no one holds (a kept one, or once its run let it go) is gone round.
    return waited_for(directory, name, named, deadline, waited);
  }
  struct stat opened {};
  Stale outcome = Stale::gone;
  if (::fstat(fd, &opened) == 0 && may_be_stale(opened, page)) {
    FileIdentity identity = identity_from(opened);
    switch (
        lock_waiting(fd, access, deadline, directory, name, identity, waited)) {
      case Lock::held: {
        // What another run's exchange put at the name is its until that
        // run's commit, which holds the folder's lock, is over.
        FolderLock folder(directory, deadline);
        if (!still_names(directory, name, identity)) break;
        if (::unlinkat(directory, name, 0) == 0) {
          outcome = Stale::removed;
        } else if (errno != ENOENT) {
          // A folder that gives up no name (chattr +a): no later try
          // would remove it either.
          keep_reason();
          outcome = Stale::failed;
        }
        break;
      }
      case Lock::busy:
        if (still_names(directory, name, identity)) outcome = Stale::held;
        break;
      case Lock::unavailable:
        outcome = Stale::unlockable;
        break;
      case Lock::failed:
        outcome = Stale::failed;
        break;
    }
  } else if (still_names(directory, name, identity_from(named))) {
    outcome = Stale::not_ours;
  }
  ::close(fd);
  return outcome;
}

// Gives the file one of the page's owner and group: kept, or not where
// the process may not give it (EPERM; EINVAL for an ID the user namespace
// does not map); false, with the reason kept, on any other error.
bool give_id(int fd, uid_t owner, gid_t group, bool& kept) {
  kept = ::fchown(fd, owner, group) == 0;
  if (kept || errno == EPERM || errno == EINVAL) return true;
  keep_reason();
  return false;
}

// Gives the new file the page's owner and group, each on its own, where
// the process may: a group that cannot be kept costs only the group's
// rights.
bool give_ownership(int fd, const struct stat& created, const Page& page,
                    Temporary& temporary) {
  bool& owner_kept = temporary.held.owner_kept;
  bool& group_kept = temporary.held.group_kept;
  owner_kept = group_kept = true;
  return (created.st_uid == page.held.owner ||
          give_id(fd, page.held.owner, static_cast<gid_t>(-1), owner_kept)) &&
         (created.st_gid == page.held.group ||
          give_id(fd, static_cast<uid_t>(-1), page.held.group, group_kept));
}

enum class Created {
  created,
  exists,
  taken_away,
  unlockable,
  failed,
  unnamed_refused
};

#ifdef O_TMPFILE
// Gives the unnamed file fd the name, in directory: through the file
// itself where the process may, through its /proc link otherwise.
bool link_unnamed(int fd, int directory, const char* name) {
  if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  std::array<char, 32> link;
  int length = std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  return length > 0 && static_cast<std::size_t>(length) < link.size() &&
         ::linkat(AT_FDCWD, link.data(), directory, name, AT_SYMLINK_FOLLOW) ==
             0;
}

// Creates the copy of another user's page unnamed, gives it the page's
// owner and group and locks it, and only then gives it the name,
// exclusively: no kill and no other run ever finds a file of the runner's
// at the name, and no crash either, since a file's own changes (its owner,
// then the link that names it) reach the disk in their order.
// unnamed_refused where the file system makes or links no unnamed file (the
// named creation is then made instead).
Created create_unnamed(int directory, const char* name, const Page& page,
                       Temporary& temporary, int& created_fd) {
  int fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd < 0) return Created::unnamed_refused;
  struct stat created {};
  Created outcome = Created::failed;
  if (::fstat(fd, &created) != 0 ||
      !give_ownership(fd, created, page, temporary)) {
    keep_reason();
  } else if (Lock lock = try_lock(fd, Access::writing); lock != Lock::held) {
    if (lock == Lock::unavailable) keep_reason();
    outcome = lock == Lock::unavailable ? Created::unlockable : Created::failed;
  } else if (link_unnamed(fd, directory, name)) {
    temporary.identity = identity_from(created);
    created_fd = fd;
    return Created::created;
  } else {
    keep_reason();
    outcome = errno == EEXIST ? Created::exists : Created::unnamed_refused;
  }
  ::close(fd);
  return outcome;
}
#endif

// Creates name for this run alone, of the page's owner, and locks it;
// taken_away when another run took the new file from the name before
// this one held it. A copy of another user's page is made unnamed first
// where the system can, so that it has the page's owner from the moment
// it has a name.
Created create_exclusive(int directory, const char* name, const Page& page,
                         Temporary& temporary, int& created_fd) {
#ifdef O_TMPFILE
  if (::geteuid() != page.held.owner) {
    Created unnamed =
        create_unnamed(directory, name, page, temporary, created_fd);
    if (unnamed != Created::unnamed_refused) return unnamed;
  }
#endif
  int fd = ::openat(directory, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd < 0) {
    keep_reason();
    return errno == EEXIST ? Created::exists : Created::failed;
  }
  struct stat created {};
  if (::fstat(fd, &created) != 0) {
    // The file this run made a moment ago, by a name no other run
    // removes or takes while it exists.
    keep_reason();
    int error = errno;
    ::unlinkat(directory, name, 0);
    errno = error;
    ::close(fd);
    return Created::failed;
  }
  bool owned = give_ownership(fd, created, page, temporary);
  Lock lock = owned ? try_lock(fd, Access::writing) : Lock::failed;
  if (lock == Lock::unavailable || lock == Lock::failed) {
    if (lock == Lock::unavailable) keep_reason();
    remove_if_still_named(directory, name, identity_from(created));
    ::close(fd);
    return lock == Lock::unavailable ? Created::unlockable : Created::failed;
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

// The buffer of fresh_private_name.
std::array<char, max_path> private_path;

// Creates the copy under a private name: the temporary name is held by
// something this run may not remove.
Created create_private(int directory, const Page& page, Temporary& temporary,
                       int& created_fd) {
  for (int tries = 0; tries < 100; ++tries) {
    const char* path = fresh_private_name(page);
    if (path == nullptr) return Created::failed;
    Created created = create_exclusive(directory, name_in_directory(path), page,
                                       temporary, created_fd);
    if (created == Created::created) temporary.path = path;
    if (created != Created::exists && created != Created::taken_away)
      return created;
  }
  return Created::failed;
}

// Opens the stream of a copy just created.
Take open_stream(int fd, Temporary& temporary) {
  temporary.file = ::fdopen(fd, "wb");
  if (temporary.file != nullptr) return Take::taken;
  keep_reason();
  remove_if_still_named(temporary.held.directory,
                        name_in_directory(temporary.path), temporary.identity);
  ::close(fd);
  return Take::cannot_open;
}

Take taken_privately(const Page& page, Temporary& temporary) {
  int fd = -1;
  switch (create_private(temporary.held.directory, page, temporary, fd)) {
    case Created::created:
      return open_stream(fd, temporary);
    case Created::unlockable:
      return Take::cannot_lock;
    default:
      return Take::cannot_open;
  }
}

}  // namespace

// True when status is of a regular file other than the page, of the page's
// owner or of the runner: a copy a run left, or one a run still makes
// (root's run makes it root's for the instant before it gives it to the
// page's owner). Nothing else at the name is ever removed.
bool may_be_stale(const struct stat& status, const Page& page) {
  return S_ISREG(status.st_mode) &&
         identity_from(status) != page.state.identity &&
         (status.st_uid == page.held.owner || status.st_uid == ::geteuid());
}

namespace {

constexpr std::string_view private_letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view private_mark = ".calpage-";
constexpr std::size_t private_random_letters = 6;

// The page's own name as a private name holds it: cut so that the whole
// private name fits in a file name.
std::string_view private_stem(const Page& page) {
  std::string_view path(page.path);
  std::string_view name = path.substr(file_name_start(path));
  std::size_t room =
      NAME_MAX - 1 - private_mark.size() - private_random_letters;
  return name.size() > room ? name.substr(0, room) : name;
}

// The length of a private name's path beside the page.
std::size_t private_name_length(const Page& page) {
  std::string_view path(page.path);
  return file_name_start(path) + 1 + private_stem(page).size() +
         private_mark.size() + private_random_letters;
}

}  // namespace

bool private_name_fits(const Page& page) {
  if (private_name_length(page) < private_path.size()) return true;
  keep_reason(ENAMETOOLONG);
  return false;
}

bool is_private_name_of(const Page& page, std::string_view name) {
  std::string_view stem = private_stem(page);
  if (name.size() !=
          1 + stem.size() + private_mark.size() + private_random_letters ||
      name[0] != '.' || name.substr(1, stem.size()) != stem ||
      name.substr(1 + stem.size(), private_mark.size()) != private_mark)
    return false;
  return name.substr(name.size() - private_random_letters)
             .find_first_not_of(private_letters) == std::string_view::npos;
}

const char* fresh_private_name(const Page& page) {
  constexpr std::string_view letters = private_letters;
  constexpr std::string_view mark = private_mark;
  constexpr std::size_t random_letters = private_random_letters;
  std::array<unsigned char, random_letters> random;
  if (::getentropy(random.data(), random.size()) != 0) {
    keep_reason();
    return nullptr;
  }
  if (!private_name_fits(page)) return nullptr;
  std::string_view path(page.path);
  std::size_t folder = file_name_start(path);
  std::string_view name = private_stem(page);
  char* at = private_path.data();
  at = std::copy_n(path.data(), folder, at);
  *at++ = '.';
  at = std::copy(name.begin(), name.end(), at);
  at = std::copy(mark.begin(), mark.end(), at);
  for (unsigned char byte : random) *at++ = letters[byte % letters.size()];
  *at = '\0';
  return private_path.data();
}

Take take_private_copy(const Page& page, const Deadline& deadline,
                       Temporary& temporary) {
  discard(std::exchange(temporary.file, nullptr));
  temporary.held.directory = page.held.directory;
  temporary.held.page = &page;
  temporary.held.deadline = deadline;
  return taken_privately(page, temporary);
}

bool has_private_name(const Temporary& temporary) {
  return temporary.path == private_path.data();
}

bool renewed_by_another_run(int directory, const char* name) {
  int fd = ::openat(directory, name, O_RDONLY | open_in_place);
  if (fd < 0) return false;
  bool held = try_lock(fd, Access::reading) == Lock::busy;
  ::close(fd);
  return held;
}

}  // namespace platform::posix

namespace platform {

using namespace posix;

Temporary::~Temporary() {
  if (file == nullptr) return;
  remove_if_still_named(held.directory, name_in_directory(path), identity);
  discard(std::exchange(file, nullptr));
}

// The page is not changed here; Windows closes and reopens it.
// cppcheck-suppress constParameter
Take take_temporary(Page& page, const char* path, const Deadline& deadline,
                    Temporary& temporary) {
  discard(std::exchange(temporary.file, nullptr));
  temporary.path = path;
  temporary.held.directory = page.held.directory;
  temporary.held.page = &page;
  temporary.held.deadline = deadline;
  temporary.waited = false;
  int directory = page.held.directory;
  const char* name = name_in_directory(path);
  for (;;) {
    int fd = -1;
    switch (create_exclusive(directory, name, page, temporary, fd)) {
      case Created::created:
        return open_stream(fd, temporary);
      case Created::exists:
        switch (
            remove_stale(directory, name, page, deadline, temporary.waited)) {
          case Stale::removed:
          case Stale::gone:
            break;
          case Stale::failed:
            return Take::cannot_open;
          case Stale::the_page:
            keep_reason(EEXIST);
            return Take::cannot_open;
          case Stale::held:  // past the deadline: the run goes round it
          case Stale::not_ours:
          case Stale::unlockable:
            return taken_privately(page, temporary);
        }
        break;
      case Created::taken_away:
        break;
      case Created::unlockable:
        return Take::cannot_lock;
      case Created::failed:
      case Created::unnamed_refused:
        return Take::cannot_open;
    }
    if (passed(deadline)) {
      keep_reason(EBUSY);
      return Take::cannot_open;
    }
  }
}

// The copy kept for the next run to replace is the one at the temporary
// name: a copy under a private name is removed. Leftovers beside the page
// go either way.
bool keep_temporary(Temporary& temporary) {
  bool kept_aside = has_private_name(temporary);
  if (kept_aside) {
    remove_if_still_named(temporary.held.directory,
                          name_in_directory(temporary.path),
                          temporary.identity);
  }
  if (temporary.held.page != nullptr) {
    FolderLock folder(temporary.held.directory, temporary.held.deadline);
    clear_leftovers(*temporary.held.page, folder);
  }
  if (std::fclose(temporary.file) == 0 || kept_aside) {
    temporary.file = nullptr;
    return true;
  }
  keep_reason();
  int directory = temporary.held.directory;
  remove_if_still_named(directory, name_in_directory(temporary.path),
                        temporary.identity);
  temporary.file = nullptr;
  return false;
}

void drop_temporary(const Page& /*page*/, Temporary& temporary) {
  if (temporary.file == nullptr) return;
  remove_if_still_named(temporary.held.directory,
                        name_in_directory(temporary.path), temporary.identity);
  discard(std::exchange(temporary.file, nullptr));
}

}  // namespace platform

namespace platform {

bool names_fit(const Page& page) { return posix::private_name_fits(page); }

}  // namespace platform
