// The locks that keep a file beside the page for one run: flock, or an
// open-file-description lock where the file system refuses flock, tried
// once or waited for; and Linux's lock table, read for whether anyone
// holds a lock on a file this run may not open.
#ifndef CALPAGE_REPLACE_POSIX_LOCKS_H
#define CALPAGE_REPLACE_POSIX_LOCKS_H

#include <sys/stat.h>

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

// Locks fd, the file at name, trying again after growing pauses while a
// run holds it, until the deadline or until the file no longer has the
// name (the run it waits for may have renamed it into the page's place
// and not yet let it go). waited is set once it had to wait.
Lock lock_waiting(int fd, Access access, const Deadline& deadline,
                  int directory, const char* name, const FileIdentity& identity,
                  bool& waited);

// Whether anyone holds a lock on a file, as Linux's lock table tells it;
// unknown where the table cannot be read whole.
enum class Held { no, yes, unknown };

Held lock_held_on(const struct stat& status);

// True when the file at name is a copy that another run holds: a run that
// took the temporary name once this one had renamed its copy, and has
// renewed the page since.
bool renewed_by_another_run(int directory, const char* name);

}  // namespace platform::posix

#endif
