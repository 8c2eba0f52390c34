// What stands at calpage's fixed names beside the page, and what a run
// does with it (docs/protocol.md, "Nothing accumulates"). At a writing
// name only calpage's copies stand, complete or not, never given the
// page's name; at the private name, a complete, synced copy, or what an
// exchange put there. Leftovers are found by these names alone.
#ifndef CALPAGE_REPLACE_POSIX_LEFTOVERS_H
#define CALPAGE_REPLACE_POSIX_LEFTOVERS_H

#include <sys/stat.h>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// The rule at the private name: true when what stands there was written
// as late as the page at the page's name, or later.
bool holds_a_save(const struct stat& at_private, const struct stat& page);

// True when the rule may act on what stands at the private name: the page
// as the run opened it (the old page of another run's exchange), a file
// calpage may have made, or one more name of a file of the owner's (a
// hard-linked page's old page, or a link another user made), which is
// removed and never given the page's name.
bool ruled_at_private_name(const struct stat& at_private, const Page& page);

// What a writing name came to.
enum class Writing {
  free,      // nothing stands there now, or a copy at work to look at anew
  kept,      // something a run may not remove, or a copy that another run
             // held until the deadline
  the_page,  // the page itself
  failed,    // reason kept
};

// Clears a writing name for the run's copy. Without the folder's lock a
// copy that a run holds is waited for, until the deadline (waited set).
Writing clear_writing_name(const Page& page, const char* name,
                           const Deadline& deadline, bool& waited);

// What the private name came to.
enum class Settled {
  clear,     // nothing stands there now
  failed,    // reason kept (EEXIST: a file calpage did not make)
  too_fast,  // at the deadline, saves still came faster than they went
             // back: the newest stands at the private name
};

// The run's copy: its identity and state as synced (only a copy nobody
// saved into is removed as the run's), and the file its give-back gave
// the page's name.
struct OwnCopy {
  FileIdentity identity;
  FileState written;
  FileIdentity given;
};

// Applies the rule at the private name until nothing stands there. Once
// the run gave the page's name by an exchange, the order in which files
// left it tells what holds a save, not the times of writing, which two
// saves in one tick share. moved is set once the page's name was given.
Settled settle_private_name(const Page& page, const char* name,
                            const OwnCopy* copy, const Deadline& deadline,
                            bool& moved);

}  // namespace platform::posix

#endif
