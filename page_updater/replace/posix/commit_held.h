// What a POSIX run holds while it commits: the copy's state as synced, the
// folder's lock, the page's attributes as stamped when it was locked, and
// where the copy went.
#ifndef CALPAGE_REPLACE_POSIX_COMMIT_HELD_H
#define CALPAGE_REPLACE_POSIX_COMMIT_HELD_H

#include <optional>

#include "page_updater/replace/file_state.h"
#include "page_updater/replace/posix/attribute_stamp.h"
#include "page_updater/replace/posix/leftovers.h"

namespace platform {

struct CommitHeld {
  FileState written{};                      // the copy as synced
  std::optional<posix::FolderLock> folder;  // taken by hold_page
  posix::AttributeStamp stamp;              // the page's, once locked
  const char* copy_path = nullptr;  // the copy's private name, or its own
  bool exchanged = false;           // with the page, not renamed over it
};

}  // namespace platform

#endif
