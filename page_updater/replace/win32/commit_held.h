// What a Windows run holds while it commits: whether the system refused
// the rename with POSIX semantics, so that the classic one is the run's.
#ifndef CALPAGE_REPLACE_WIN32_COMMIT_HELD_H
#define CALPAGE_REPLACE_WIN32_COMMIT_HELD_H

namespace platform {

struct CommitHeld {
  bool classic = false;
};

}  // namespace platform

#endif
