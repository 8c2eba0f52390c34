// What a POSIX run holds while it commits: the copy's state as synced.
#ifndef CALPAGE_REPLACE_POSIX_COMMIT_HELD_H
#define CALPAGE_REPLACE_POSIX_COMMIT_HELD_H

#include "page_updater/replace/file_state.h"

namespace platform {

struct CommitHeld {
  FileState written{};  // the copy as synced
};

}  // namespace platform

#endif
