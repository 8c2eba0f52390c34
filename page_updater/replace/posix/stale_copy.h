// What a run may remove at the temporary name: a copy that a run left,
// removed once no run holds it (a run at work is waited for, until the
// deadline); nothing else is ever removed.
#ifndef CALPAGE_REPLACE_POSIX_STALE_COPY_H
#define CALPAGE_REPLACE_POSIX_STALE_COPY_H

#include <sys/stat.h>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// True when status is of a regular file other than the page, of the page's
// owner or of the runner: a copy a run left, or one a run still makes.
// Nothing else at the temporary name is ever removed.
bool may_be_stale(const struct stat& status, const Page& page);

// What the look at a file at the temporary name came to.
enum class Stale {
  removed,
  gone,
  held,
  not_ours,
  unlockable,
  the_page,
  failed
};

// Removes a regular file left at name by a run that is over. A run at work
// holds it; it is waited for, and waited is set. not_ours: something this
// run may not remove; held: a run still held it at the deadline.
Stale remove_stale(int directory, const char* name, const Page& page,
                   const Deadline& deadline, bool& waited);

}  // namespace platform::posix

#endif
