// The page's fixed names beside it.
#include "page_updater/replace/posix/names.h"

#include <errno.h>

#include <algorithm>
#include <climits>
#include <span>
#include <string_view>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

constexpr std::string_view private_mark = ".calpage";
constexpr std::string_view second_mark = ".calpage-new";

// A name too long to be made whole is refused: a name cut short could be
// another page's.
bool fixed_path(const Page& page, FixedName which, std::span<char> path) {
  std::string_view page_path(page.path);
  std::size_t folder = file_name_start(page_path);
  std::string_view name = page_path.substr(folder);
  std::string_view mark =
      which == FixedName::second ? second_mark : private_mark;
  std::size_t name_length = 1 + name.size() + mark.size();
  if (name_length > NAME_MAX || folder + name_length >= path.size()) {
    keep_reason(ENAMETOOLONG);
    return false;
  }
  char* at = std::copy_n(page_path.data(), folder, path.data());
  *at++ = '.';
  at = std::copy(name.begin(), name.end(), at);
  at = std::copy(mark.begin(), mark.end(), at);
  *at = '\0';
  return true;
}

}  // namespace

NameBeside::NameBeside(const Page& page, FixedName which)
    : fits_(fixed_path(page, which, path_)) {}

const char* NameBeside::name() const { return name_in_directory(path()); }

void own_path(Temporary& temporary, const char* path) {
  std::string_view text(path);
  *std::copy(text.begin(), text.end(), temporary.held.path.data()) = '\0';
  temporary.path = temporary.held.path.data();
}

}  // namespace platform::posix

namespace platform {

// The second writing name is the longer of the two.
bool names_fit(const Page& page) {
  return posix::NameBeside(page, posix::FixedName::second).fits();
}

}  // namespace platform
