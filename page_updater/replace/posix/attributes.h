// The page's owner, group and attributes given to the copy: owner and
// group at its creation, then owner-only bits, extended attributes and the
// access control list.
#ifndef CALPAGE_REPLACE_POSIX_ATTRIBUTES_H
#define CALPAGE_REPLACE_POSIX_ATTRIBUTES_H

#include <sys/stat.h>
#include <sys/types.h>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// Gives the new copy fd, created as created, the page's owner, then its
// group, each on its own, and tells in temporary.held which it keeps.
// Only EPERM, or EINVAL for an ID the user namespace does not map, means
// "cannot be kept": a copy without the page's owner is one the run
// refuses (rights_kept), and its group is not tried; a copy without the
// page's group costs only the group's rights (copy_attributes). False,
// with the reason kept, on any other error.
bool give_ownership(int fd, const struct stat& created, const Page& page,
                    Temporary& temporary);

// Gives the copy the page's attributes; false, with the reason kept, when
// one that the process may set could not be set. Where the copy's group is
// another, the old group keeps its rights in an access control list entry
// naming it and no one gains any; without access control lists the copy
// gets no group bits, and "other" no more than the old group had.
bool copy_attributes(const Page& page, const Temporary& temporary, int copy);

// True when the page carries an access control list that this build
// cannot give the copy (where the system's lists are not Linux's), or one
// that cannot be read: such a page is not renewed, rather than renewed
// more open.
bool acl_not_kept(const Page& page);

}  // namespace platform::posix

#endif
