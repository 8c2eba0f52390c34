// The page's owner, group and attributes given to the copy: owner and
// group at its creation, the rest before it is synced.
#ifndef CALPAGE_REPLACE_POSIX_ATTRIBUTES_H
#define CALPAGE_REPLACE_POSIX_ATTRIBUTES_H

#include <sys/stat.h>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// Gives the copy fd, created as created, the page's owner, then its group,
// and keeps in temporary.held which it has. Only EPERM, or EINVAL for an
// ID the user namespace does not map, means "cannot be kept": a copy
// without the owner is refused (rights_kept) and not given the group, one
// without the group costs only the group's rights (copy_attributes).
// False, with the reason kept, on any other error.
bool give_ownership(int fd, const struct stat& created, const Page& page,
                    Temporary& temporary);

// Gives the copy the page's bits, extended attributes and access control
// list; false, with the reason kept, where one could not be given. Where
// the copy's group is another, the old group keeps its rights in an entry
// naming it and no one gains; without access control lists the copy gets
// no group bits, and "other" no more than the old group had.
bool copy_attributes(const Page& page, const Temporary& temporary, int copy);

// True when the page has an access control list that this build cannot
// give the copy (where the system's lists are not Linux's), or one that
// cannot be read: such a page is not renewed, rather than renewed more open.
bool acl_not_kept(const Page& page);

}  // namespace platform::posix

#endif
