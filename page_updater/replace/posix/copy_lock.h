// The run's own copy beside the page: created for this run alone, locked
// against other runs, and waited for while another run holds it; stale
// copies of runs that are over removed.
#ifndef CALPAGE_REPLACE_POSIX_COPY_LOCK_H
#define CALPAGE_REPLACE_POSIX_COPY_LOCK_H

#include <sys/stat.h>

#include <string_view>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// What the attempt at a lock came to: failed for an error that is no
// answer about the lock, whose reason is kept.
enum class Lock { held, busy, unavailable, failed };

// What a lock is taken on: a file open for writing (the run's own copy),
// or open for reading (a stale file, the page).
enum class Access { reading, writing };

// Tries the exclusive lock once, without blocking: flock, or where the
// file system refuses it an open-file-description lock (only on a file
// open for writing: a file open only for reading would take a shared one,
// which two runs could hold at once).
Lock try_lock(int fd, Access access);

// Whether anyone holds a lock on a file, as Linux's lock table tells it;
// unknown where the table cannot be read whole.
enum class Held { no, yes, unknown };

Held lock_held_on(const struct stat& status);

// True when the file at name is a copy that another run holds: a run that
// took the temporary name once this one had renamed its copy, and has
// renewed the page since.
bool renewed_by_another_run(int directory, const char* name);

// A fresh private name beside the page, for a copy that no other run may
// ever take for its own: hidden, made from the page's name, and ending in
// six random letters (".index.htm.calpage-Xk3f9Q"). The path lies in a
// buffer of its own, until the next call; nullptr when the system gives no
// randomness.
const char* fresh_private_name(const Page& page);

// True when a private name beside the page fits in a path's buffer;
// false, with ENAMETOOLONG kept, when it does not.
bool private_name_fits(const Page& page);

// True when status is of a regular file other than the page, of the page's
// owner or of the runner: a copy a run left, or one a run still makes.
// Nothing else at the temporary name is ever removed.
bool may_be_stale(const struct stat& status, const Page& page);

// True when name, in the page's folder, is one fresh_private_name could
// give for this page.
bool is_private_name_of(const Page& page, std::string_view name);

// Creates a copy under a fresh private name beside the page, owner-only,
// of the page's owner and group where the process may give them, and
// locked, as take_temporary does when the temporary name is held. Its
// path is fresh_private_name's buffer: a copy of a private name taken
// before gets this one's path.
Take take_private_copy(const Page& page, const Deadline& deadline,
                       Temporary& temporary);

// True when the copy's name is one fresh_private_name gave.
bool has_private_name(const Temporary& temporary);

}  // namespace platform::posix

#endif
