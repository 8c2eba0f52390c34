// What a Windows run holds while it commits: whether the copy, which could
// not be taken out of the page's name again, is the page.
#ifndef CALPAGE_REPLACE_WIN32_COMMIT_HELD_H
#define CALPAGE_REPLACE_WIN32_COMMIT_HELD_H

namespace platform {

struct CommitHeld {
  bool copy_is_page = false;  // kept: removing it would leave no page
};

}  // namespace platform

#endif
