// The locks of a run: the folder's, which serializes the runs of a folder
// from before the copy is made until the page's folder is closed; and the
// copy's own, which runs without the folder's lock go by.
#ifndef CALPAGE_REPLACE_POSIX_LOCKS_H
#define CALPAGE_REPLACE_POSIX_LOCKS_H

#include "page_updater/replace/replace.h"

namespace platform::posix {

// What the attempt at a lock came to: failed for an error that is no
// answer about the lock, whose reason is kept.
enum class Lock { held, busy, unavailable, failed };

// What a lock is taken on: a file open for writing (the run's own copy),
// or open for reading (a stale copy).
enum class Access { reading, writing };

// Takes the folder's lock, waiting after growing pauses while another
// holds it. Past the deadline, in a folder entered as a bare handle and
// on a file system that locks no folders the run goes on without it.
// False, with the reason kept, for an error that is no answer about it.
bool lock_folder(Page& page, const Deadline& deadline);

// Tries the exclusive lock once, without blocking: flock, or where the
// file system refuses it an open-file-description lock (only on a file
// open for writing: a file open only for reading would take a shared one,
// which two runs could hold at once).
Lock try_lock(int fd, Access access);

}  // namespace platform::posix

#endif
