// What a POSIX run holds of the page and of its copy beyond the seam's
// own: the page's directory, entered once, whether the run holds the
// folder's lock on it, and the owner, group and mode the page had when
// opened; whether the copy has the page's owner and group, and the copy's
// own path where it is not at the temporary name.
#ifndef CALPAGE_REPLACE_POSIX_HELD_H
#define CALPAGE_REPLACE_POSIX_HELD_H

#include <array>
#include <cstdint>

#include "page_updater/system/system.h"

namespace platform {

struct PageHeld {
  int directory = -1;  // a descriptor of the folder that holds the page
  // The folder's lock (flock on directory), taken before the copy is
  // made; it goes when the directory is closed with the page.
  bool folder_locked = false;
  // A change of these since the page was opened shows in its change time.
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
};

struct CopyHeld {
  int directory = -1;       // the page's, which holds the copy
  bool owner_kept = false;  // the copy has the page's owner already
  int owner_refused = 0;    // fchown's error where it has not
  bool group_kept = false;  // and the page's group
  // The copy's path when it is not the temporary name: the second writing
  // name, or the private name that holds a save the run could not give
  // back before its deadline.
  std::array<char, max_path> path{};
};

}  // namespace platform

#endif
