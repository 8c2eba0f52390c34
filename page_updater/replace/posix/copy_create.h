// The run's own copy created beside the page: for this run alone, of the
// page's owner and group where the process may give them, owner-only, and
// locked before any other run can find it.
#ifndef CALPAGE_REPLACE_POSIX_COPY_CREATE_H
#define CALPAGE_REPLACE_POSIX_COPY_CREATE_H

#include "page_updater/replace/replace.h"

namespace platform::posix {

// What the creation came to.
enum class Created {
  created,
  exists,
  taken_away,
  unlockable,
  failed,
  unnamed_refused
};

// Creates name for this run alone, of the page's owner, and locks it;
// taken_away when another run took the new file from the name before
// this one held it. created_fd is the new file's descriptor.
Created create_exclusive(int directory, const char* name, const Page& page,
                         Temporary& temporary, int& created_fd);

// Opens the stream of a copy just created at the copy's path; the copy is
// removed again where the stream cannot be opened.
Take open_stream(int fd, Temporary& temporary);

// Creates the copy under a fresh private name, its stream open: the
// temporary name is held by something this run may not remove.
Take taken_privately(const Page& page, Temporary& temporary);

// Creates a copy under a fresh private name beside the page, owner-only,
// of the page's owner and group where the process may give them, and
// locked, as take_temporary does when the temporary name is held. Its
// path is fresh_private_name's buffer: a copy of a private name taken
// before gets this one's path.
Take take_private_copy(const Page& page, const Deadline& deadline,
                       Temporary& temporary);

}  // namespace platform::posix

#endif
