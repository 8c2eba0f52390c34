// The rules at calpage's fixed names beside the page.
#include "page_updater/replace/posix/leftovers.h"

#include <errno.h>
#include <unistd.h>

#include <optional>

#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/locks.h"

namespace platform::posix {

namespace {

// Removes name; a name already gone is as good.
bool removed(int directory, const char* name) {
  if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) return true;
  keep_reason();
  return false;
}

Settled removed_at_private(int directory, const char* name) {
  return removed(directory, name) ? Settled::clear : Settled::failed;
}

// True when the file of that identity at name is a copy at work: held by
// a run, or empty, as a copy is that its run has just created and locks
// next.
bool at_work(int directory, const char* name, const FileIdentity& identity) {
  int fd = ::openat(directory, name, O_RDONLY | open_in_place);
  if (fd < 0) return false;
  struct stat opened {};
  bool held =
      ::fstat(fd, &opened) == 0 && identity_from(opened) == identity &&
      (opened.st_size == 0 || try_lock(fd, Access::reading) == Lock::busy);
  ::close(fd);
  return held;
}

// Locks fd, the copy at name, trying again after growing pauses while a
// run holds it, until the deadline or until the copy no longer has the
// name (waited set).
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

// Removes name once this run holds the lock of the copy there, looked at
// again: a file that took the name meanwhile is not the copy, and is
// left. Another run's copy at work is looked at anew by the caller's
// exclusive create, which waits for it; anything else there is gone round.
Writing removed_as_locked(int directory, const char* name,
                          const FileIdentity& copy) {
  struct stat now {};
  if (::fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Writing::free : Writing::failed;
  if (identity_from(now) != copy)
    return at_work(directory, name, identity_from(now)) ? Writing::free
                                                        : Writing::kept;
  return removed(directory, name) ? Writing::free : Writing::failed;
}

// Without the folder's lock, a copy is stale once this run holds its
// lock: a run at work is waited for, until the deadline. A copy this run
// may not open, or lock, is left.
Writing removed_once_unheld(int directory, const char* name,
                            const struct stat& named, const Page& page,
                            const Deadline& deadline, bool& waited) {
  Access access = Access::writing;
  int fd = ::openat(directory, name, O_WRONLY | open_in_place);
  if (fd < 0 && errno == EACCES) {
    access = Access::reading;
    fd = ::openat(directory, name, O_RDONLY | open_in_place);
  }
  if (fd < 0) return errno == ENOENT ? Writing::free : Writing::kept;
  struct stat opened {};
  Writing outcome = Writing::kept;
  if (::fstat(fd, &opened) != 0) {
    keep_reason();
    outcome = Writing::failed;
  } else if (may_be_calpages(opened, page) &&
             identity_from(opened) == identity_from(named)) {
    FileIdentity copy = identity_from(opened);
    Lock lock =
        lock_waiting(fd, access, deadline, directory, name, copy, waited);
    if (lock == Lock::held)
      outcome = removed_as_locked(directory, name, copy);
    else if (lock == Lock::failed)
      outcome = Writing::failed;
    else if (lock == Lock::busy && !still_names(directory, name, copy))
      outcome = Writing::free;
  }
  ::close(fd);
  return outcome;
}

}  // namespace

bool holds_a_save(const struct stat& at_private, const struct stat& page) {
  return state_from(at_private).modified >= state_from(page).modified;
}

bool ruled_at_private_name(const struct stat& at_private, const Page& page) {
  return identity_from(at_private) == page.state.identity ||
         may_be_calpages(at_private, page) || another_name_of(at_private, page);
}

// Looked at before anything is opened, so that a FIFO or a device is
// never opened.
Writing clear_writing_name(const Page& page, const char* name,
                           const Deadline& deadline, bool& waited) {
  int directory = page.held.directory;
  struct stat named {};
  if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Writing::free;
    keep_reason();
    return Writing::failed;
  }
  if (identity_from(named) == page.state.identity) return Writing::the_page;
  if (!may_be_calpages(named, page)) return Writing::kept;
  // Under the folder's lock no other run of this folder is at work. A
  // removal the system refuses (a folder made append-only) fails the run:
  // no later try would do better.
  if (page.held.folder_locked)
    return removed(directory, name) ? Writing::free : Writing::failed;
  return removed_once_unheld(directory, name, named, page, deadline, waited);
}

// Each round looks at the private name and at the page's: what holds a
// save takes the page's name by the exchange, and what the exchange gives
// back, the file just seen at the page's name, is removed, unless a newer
// save took the page's name in between, which is looked at in turn.
Settled settle_private_name(const Page& page, const char* name,
                            const OwnCopy* copy, const Deadline& deadline,
                            bool& moved) {
  int directory = page.held.directory;
  const char* page_name = name_in_directory(page.path);
  // What this run's last exchange gave the page's name: the file it took
  // from there left that name later, and any other file there now came
  // later still. Until the run made one, the times of writing tell.
  std::optional<FileIdentity> given;
  if (copy != nullptr) given = copy->given;
  for (;;) {
    struct stat held {};
    struct stat now {};
    if (::fstatat(directory, name, &held, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Settled::clear;
      keep_reason();
      return Settled::failed;
    }
    if (!ruled_at_private_name(held, page)) {
      keep_reason(EEXIST);
      return Settled::failed;
    }
    bool own = copy != nullptr && identity_from(held) == copy->identity &&
               same_content(state_from(held), copy->written);
    if (own || another_name_of(held, page))
      return removed_at_private(directory, name);
    if (::fstatat(directory, page_name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      keep_reason();
      return Settled::failed;
    }
    // A file that came to the page's name after this one replaced it, as
    // it would have without a run; a second name of the page holds nothing
    // the page lacks.
    bool later = given ? identity_from(now) == *given : holds_a_save(held, now);
    if (identity_from(now) == identity_from(held) || !later)
      return removed_at_private(directory, name);
#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
    if (!exchange(directory, name, page_name)) {
      // Without the folder's lock another run may have settled the name
      // between the look and the exchange: it is looked at again.
      if (errno == ENOENT && !passed(deadline)) continue;
      keep_reason();
      return Settled::failed;
    }
    moved = true;
    given = identity_from(held);
    struct stat back {};
    if (::fstatat(directory, name, &back, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Settled::clear;
      keep_reason();
      return Settled::failed;
    }
    if (identity_from(back) == identity_from(now))
      return removed_at_private(directory, name);
    if (passed(deadline)) return Settled::too_fast;
#else
    // Where no exchange is, the rename over the page replaces the older.
    static_cast<void>(deadline);
    if (::renameat(directory, name, directory, page_name) != 0) {
      keep_reason();
      return Settled::failed;
    }
    moved = true;
    return Settled::clear;
#endif
  }
}

}  // namespace platform::posix
