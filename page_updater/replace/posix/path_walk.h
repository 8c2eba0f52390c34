// The walk of a page's path, one component at a time: each folder entered
// once, through the one before it; other users' links trusted only as far
// as their owners; links of the kernel's process file system refused.
#ifndef CALPAGE_REPLACE_POSIX_PATH_WALK_H
#define CALPAGE_REPLACE_POSIX_PATH_WALK_H

#include <span>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// Walks name to the regular file it names and opens it as page, holding
// its folder; the path of the file reached is written into path.
PageOpen walk_to_page(const char* name, std::span<char> path, Page& page);

}  // namespace platform::posix

#endif
