// The run's own copy beside the page: the folder's lock taken and the
// fixed names cleared first, then the copy created exclusively at the
// temporary name, or at the second name where something the run may not
// remove holds that; kept for the next run, or dropped.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "page_updater/replace/posix/attributes.h"
#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"
#include "page_updater/replace/posix/locks.h"
#include "page_updater/replace/posix/names.h"
#include "page_updater/replace/replace.h"

namespace platform {

using namespace posix;

namespace {

enum class Created { created, exists, taken_away, unlockable, failed };

// Instant 2: creates name for this run alone, owner-only, locks it and
// gives it the page's owner and group before a byte is written (removed
// again where any of that fails); taken_away when a run without the
// folder's lock took it for a stale copy first.
Created create_copy(int directory, const char* name, const Page& page,
                    Temporary& temporary) {
  int fd = ::openat(directory, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd < 0) {
    keep_reason();
    return errno == EEXIST ? Created::exists : Created::failed;
  }
  Lock lock = try_lock(fd, Access::writing);
  if (lock == Lock::unavailable) keep_reason();
  struct stat created {};
  if (::fstat(fd, &created) != 0) {
    keep_reason();
    lock = Lock::failed;
  }
  // A run without the folder's lock removes a copy only once it holds its
  // lock: one removed before this run's lock has no name left, and so the
  // move to the private name never takes another run's copy, incomplete,
  // that has the name since.
  if (lock == Lock::held && created.st_nlink == 0) lock = Lock::busy;
  if (lock == Lock::held && !give_ownership(fd, created, page, temporary))
    lock = Lock::failed;
  if (lock == Lock::held) {
    temporary.identity = identity_from(created);
    temporary.file = ::fdopen(fd, "wb");
    if (temporary.file != nullptr) return Created::created;
    keep_reason();
    lock = Lock::failed;
  }
  if (lock == Lock::unavailable || lock == Lock::failed)
    remove_if_still_named(directory, name, identity_from(created));
  ::close(fd);
  if (lock == Lock::unavailable) return Created::unlockable;
  return lock == Lock::failed ? Created::failed : Created::taken_away;
}

// Takes the copy at the temporary name, or at the second name where
// something the run may not remove stands there.
Take take_at(Page& page, const Deadline& deadline, Temporary& temporary) {
  int directory = page.held.directory;
  const char* name = name_in_directory(temporary.path);
  // Past the deadline a name that runs without the folder's lock keep
  // taking is tried twice more at most.
  for (int late = 0;;) {
    switch (create_copy(directory, name, page, temporary)) {
      case Created::created:
        return Take::taken;
      case Created::unlockable:
        return Take::cannot_lock;
      case Created::failed:
        return Take::cannot_open;
      case Created::taken_away:
        break;
      case Created::exists:
        switch (clear_writing_name(page, name, deadline, temporary.waited)) {
          case Writing::free:
            break;
          case Writing::kept:
            if (temporary.path == temporary.held.path.data()) {
              keep_reason(EEXIST);
              return Take::cannot_open;
            }
            own_path(temporary, NameBeside(page, FixedName::second).path());
            name = name_in_directory(temporary.path);
            late = 0;
            continue;
          case Writing::the_page:
            // The page's own name, or another name of it (a hard link).
            if (std::string_view(temporary.path) == page.path)
              keep_reason(EEXIST);
            else
              keep_reason_text(
                  "the temporary name is another name of the page, a hard "
                  "link");
            return Take::cannot_open;
          case Writing::failed:
            return Take::cannot_open;
        }
    }
    if (passed(deadline) && ++late > 2) {
      keep_reason(EBUSY);
      return Take::cannot_open;
    }
  }
}

// Instant 1: the private name settled by its rule, a copy left at the
// second name removed. A page whose name was given away is read again.
bool cleared(Page& page, const Deadline& deadline, Temporary& temporary) {
  NameBeside private_name(page, FixedName::private_name);
  bool moved = false;
  switch (settle_private_name(page, private_name.name(), nullptr, deadline,
                              moved)) {
    case Settled::clear:
      break;
    case Settled::too_fast:
      keep_reason(EBUSY);
      [[fallthrough]];
    case Settled::failed:
      own_path(temporary, private_name.path());
      return false;
  }
  if (moved) temporary.waited = true;
  // A copy another run still holds at the second name, without the
  // folder's lock, is left to it; another user's file there only matters
  // if the run needs the name.
  NameBeside second(page, FixedName::second);
  Writing at_second =
      clear_writing_name(page, second.name(), deadline, temporary.waited);
  if (at_second == Writing::free || at_second == Writing::kept) return true;
  own_path(temporary, second.path());
  return false;
}

// Removes the copy while its name still names it, then closes it, so that
// its lock covers the removal.
void remove_copy(Temporary& temporary) {
  if (temporary.file == nullptr) return;
  remove_if_still_named(temporary.held.directory,
                        name_in_directory(temporary.path), temporary.identity);
  discard(std::exchange(temporary.file, nullptr));
}

}  // namespace

Temporary::~Temporary() { remove_copy(*this); }

// The page is not changed here; Windows closes and reopens it.
Take take_temporary(Page& page, const char* path, const Deadline& deadline,
                    Temporary& temporary) {
  discard(std::exchange(temporary.file, nullptr));
  temporary.path = path;
  temporary.held.directory = page.held.directory;
  temporary.waited = false;
  if (!page.held.folder_locked && !lock_folder(page, deadline))
    return Take::cannot_open;
  if (!cleared(page, deadline, temporary)) return Take::cannot_open;
  return take_at(page, deadline, temporary);
}

void drop_temporary(const Page& /*page*/, Temporary& temporary) {
  remove_copy(temporary);
}

// The copy kept for the next run to replace is the one at the temporary
// name: a copy at the second name is dropped.
bool keep_temporary(Temporary& temporary) {
  if (temporary.path == temporary.held.path.data()) {
    remove_copy(temporary);
    return true;
  }
  if (std::fclose(std::exchange(temporary.file, nullptr)) == 0) return true;
  keep_reason();
  remove_if_still_named(temporary.held.directory,
                        name_in_directory(temporary.path), temporary.identity);
  return false;
}

}  // namespace platform
