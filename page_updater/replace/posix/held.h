// What a POSIX run holds of the page and of its copy beyond the seam's
// own: the page's directory, entered once, and the owner, group and mode
// the page had when opened; whether the copy has the page's owner and
// group, and whether its name is a private one; the page a copy is of, and
// the run's deadline.
#ifndef CALPAGE_REPLACE_POSIX_HELD_H
#define CALPAGE_REPLACE_POSIX_HELD_H

#include <cstdint>

#include "page_updater/system/system.h"

namespace platform {

class Page;

struct PageHeld {
  int directory = -1;  // a descriptor of the folder that holds the page
  // A change of these since the page was opened shows in its change time.
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
};

struct CopyHeld {
  int directory = -1;          // the page's, which holds the copy
  const Page* page = nullptr;  // the page it is the copy of
  Deadline deadline{};         // the run's
  bool owner_kept = false;     // the copy has the page's owner already
  int owner_refused = 0;       // fchown's error where it has not
  bool group_kept = false;     // and the page's group
  bool private_name = false;   // the copy's name is a private name of the page
};

}  // namespace platform

#endif
