// What a Windows run holds of the page and of its copy beyond the seam's
// own: nothing, since the page's and the copy's handles are in their
// streams.
#ifndef CALPAGE_REPLACE_WIN32_HELD_H
#define CALPAGE_REPLACE_WIN32_HELD_H

namespace platform {

struct PageHeld {};
struct CopyHeld {};

}  // namespace platform

#endif
