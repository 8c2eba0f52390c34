// The page's two fixed names beside it besides the temporary name: the
// second writing name, where the run writes its copy when something it
// may not remove holds the temporary name (".index.htm.calpage-new"), and
// the private name, which holds only a complete, synced copy, or what the
// exchange with the page put there (".index.htm.calpage").
#ifndef CALPAGE_REPLACE_POSIX_NAMES_H
#define CALPAGE_REPLACE_POSIX_NAMES_H

#include <array>

#include "page_updater/replace/replace.h"

namespace platform::posix {

enum class FixedName { second, private_name };

// The path of one of the page's fixed names; it fits unless ENAMETOOLONG
// is kept, the name too long for a path's buffer or a file name.
class NameBeside {
 public:
  NameBeside(const Page& page, FixedName which);
  bool fits() const { return fits_; }
  const char* path() const { return path_.data(); }
  const char* name() const;

 private:
  std::array<char, max_path> path_{};
  bool fits_;
};

// Gives the copy path, one of the page's fixed names, as a path of its
// own.
void own_path(Temporary& temporary, const char* path);

}  // namespace platform::posix

#endif
