// The steps of a commit, which replace/commit.cc runs in their one order
// and each platform gives (replace/posix/commit.cc, replace/win32/commit.cc).
// What differs between the platforms lies inside the step that differs.
#ifndef CALPAGE_REPLACE_COMMIT_STEPS_H
#define CALPAGE_REPLACE_COMMIT_STEPS_H

#include "page_updater/replace/replace.h"
#ifdef _WIN32
#include "page_updater/replace/win32/commit_held.h"
#else
#include "page_updater/replace/posix/commit_held.h"
#endif

namespace platform {

enum class Given {
  given,
  cannot_write,  // the attributes could not be read or given (reason kept)
  acl_not_kept,  // POSIX: an access control list this build cannot give
};

// Gives the copy the page's attributes (POSIX: owner, group, bits,
// extended attributes and ACL; Windows: what the stream holds written
// out, then the page's flags and the archive flag, and the run's stream
// on the page closed).
Given give_page_attributes(Page& page, Temporary& temporary);

// Writes the copy to disk (POSIX: fsync, and the copy's state as written;
// Windows: FlushFileBuffers). False, with the reason kept, when it fails.
bool sync_copy(Temporary& temporary, CommitHeld& held);

// True when the page is the one the run read, as it read it, and the
// copy still has its name: the copy may take the page's place (POSIX: the
// folder's lock is held from before the copy was made, where it can be
// had; Windows holds and checks the page in each try of put_in_place,
// next to the rename, instead).
bool copy_may_replace_page(const Page& page, const Temporary& temporary);

// Where put_in_place leaves the copy.
enum class Placed {
  in_place,     // the copy has the page's name
  changed,      // the page changed; nothing the run took is kept
  refused,      // the copy could not be moved, and stays where it is
  taken,        // the page's name names another file
  saves_aside,  // saves came faster than the run could give them back: at
                // the deadline the newest stands at the copy's path
  unsynced,     // POSIX: a save was given the page's name back, but the
                // directory could not be synced (reason kept)
};

// Puts the copy in the page's place (POSIX: through a private name and
// the exchange, with the give-back of a save that came in between, the
// old page then removed; or the rename over the page; Windows: the page held
// against writers and checked, the copy renamed over it at once, with retries
// while other programs hold the page, until the deadline).
Placed put_in_place(Page& page, Temporary& temporary, const Deadline& deadline,
                    CommitHeld& held);

// Makes the copy's move durable (POSIX: the directory's sync; Windows: the
// copy flushed again). False, with the reason kept, when it cannot.
bool make_durable(const Page& page, Temporary& temporary, CommitHeld& held);

// Leaves the copy where put_in_place left it, refused or taken: closed
// where the run is to keep it.
void leave_copy(Temporary& temporary, Placed placed, const CommitHeld& held);

// Closes the copy, in the page's place. False, with the reason kept, when
// the close fails.
bool close_copy(Temporary& temporary);

}  // namespace platform

#endif
