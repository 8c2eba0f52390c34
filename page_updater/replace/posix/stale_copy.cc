// The stale copies at the temporary name, and the wait for the runs that
// still hold them.
#include "page_updater/replace/posix/stale_copy.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"
#include "page_updater/replace/posix/locks.h"

namespace platform::posix {

namespace {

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

}  // namespace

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
    // no one holds (a kept one, or once its run let it go) is bypassed
    // through a private name.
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

// True when status is of a regular file other than the page, of the page's
// owner or of the runner: a copy a run left, or one a run still makes
// (root's run makes it root's for the instant before it gives it to the
// page's owner). Nothing else at the name is ever removed.
bool may_be_stale(const struct stat& status, const Page& page) {
  return S_ISREG(status.st_mode) &&
         identity_from(status) != page.state.identity &&
         (status.st_uid == page.held.owner || status.st_uid == ::geteuid());
}

}  // namespace platform::posix
