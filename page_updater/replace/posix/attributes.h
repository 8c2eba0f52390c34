// The page's attributes given to the copy: owner-only bits, extended
// attributes and the access control list.
#ifndef CALPAGE_REPLACE_POSIX_ATTRIBUTES_H
#define CALPAGE_REPLACE_POSIX_ATTRIBUTES_H

#include <sys/types.h>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// Gives the copy the page's attributes; false, with the reason kept, when
// one that the process may set could not be set.
bool copy_attributes(const Page& page, const Temporary& temporary, int copy);

// True when the page carries an access control list that this build
// cannot give the copy (where the system's lists are not Linux's), or one
// that cannot be read: such a page is not renewed, rather than renewed
// more open.
bool acl_not_kept(const Page& page);

}  // namespace platform::posix

#endif
