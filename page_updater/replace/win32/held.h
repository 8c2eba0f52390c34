// What a Windows run holds of the page and of its copy beyond the seam's
// own: the page's and the copy's handles are in their streams; a page
// found only under a private name, where a crash left it, is named here
// until the run puts it back.
#ifndef CALPAGE_REPLACE_WIN32_HELD_H
#define CALPAGE_REPLACE_WIN32_HELD_H

namespace platform {

struct PageHeld {
  // The old page's path under its private name, while the page's name
  // names no file; null once it is back (or for a page found at its name).
  const wchar_t* left_page = nullptr;
};
struct CopyHeld {};

}  // namespace platform

#endif
