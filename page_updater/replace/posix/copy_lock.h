// The run's own copy beside the page: created for this run alone, locked
// against other runs, and waited for while another run holds it; stale
// copies of runs that are over removed.
#ifndef CALPAGE_REPLACE_POSIX_COPY_LOCK_H
#define CALPAGE_REPLACE_POSIX_COPY_LOCK_H

#include <sys/stat.h>

#include "page_updater/replace/replace.h"

namespace platform::posix {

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

// True when a private name beside the page at page_path fits in a path's
// buffer; false, with ENAMETOOLONG kept, when it does not.
bool private_name_fits(const char* page_path);

// True when status is of a regular file other than the page, of the page's
// owner or of the runner: a copy a run left, or one a run still makes.
// Nothing else at the temporary name is ever removed.
bool may_be_stale(const struct stat& status, const Page& page);

// True when the copy's name is one fresh_private_name gave.
bool has_private_name(const Temporary& temporary);

}  // namespace platform::posix

#endif
