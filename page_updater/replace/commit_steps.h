// The steps of a commit, which replace/commit.cc runs in their one order
// and each platform gives (replace/posix/commit.cc, replace/win32/commit.cc).
// What differs between the platforms lies inside the step that differs.
// A step that can end the commit says how by the commit's own outcome,
// Commit::replaced where the commit goes on.
#ifndef CALPAGE_REPLACE_COMMIT_STEPS_H
#define CALPAGE_REPLACE_COMMIT_STEPS_H

#include "page_updater/replace/replace.h"

namespace platform {

// Gives the copy the page's attributes (POSIX: owner, group, bits,
// extended attributes and ACL; Windows: what the stream holds written
// out, then the page's flags and the archive flag, and the run's stream
// on the page closed): cannot_write (reason kept) or acl_not_kept where
// it cannot.
Commit give_page_attributes(Page& page, Temporary& temporary);

// Writes the copy to disk (POSIX: fsync; Windows: FlushFileBuffers).
// False, with the reason kept, when it fails.
bool sync_copy(Temporary& temporary);

// True when the page is the one the run read, as it read it, and the
// copy still has its name: the copy may take the page's place (POSIX: the
// folder's lock is held from before the copy was made, where it can be
// had; Windows holds and checks the page in each try of put_in_place,
// next to the rename, instead).
bool copy_may_replace_page(const Page& page, const Temporary& temporary);

// Puts the copy in the page's place (POSIX: through a private name and
// the exchange, with the give-back of a save that came in between, the
// old page then removed; or the rename over the page; Windows: the page
// held against writers and checked, the copy renamed over it at once,
// with retries while other programs hold the page, until the deadline).
// page_changed where nothing the run took is kept; cannot_rename where
// the copy stays where it is; name_taken where the page's name names
// another file; saves_aside where saves came faster than the run could
// give them back (the newest stands at the copy's path); POSIX
// cannot_write where a save given back could not be made durable.
Commit put_in_place(Page& page, Temporary& temporary, const Deadline& deadline);

// Makes the copy's move durable (POSIX: the directory's sync; Windows: the
// copy flushed again). False, with the reason kept, when it cannot.
bool make_durable(const Page& page, Temporary& temporary);

// Leaves the copy where put_in_place left it, with the outcome it gave:
// closed where the run is to keep it.
void leave_copy(Temporary& temporary, Commit placed);

// Closes the copy, in the page's place. False, with the reason kept, when
// the close fails.
bool close_copy(Temporary& temporary);

}  // namespace platform

#endif
