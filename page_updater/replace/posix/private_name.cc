// The page's private names.
#include "page_updater/replace/posix/private_name.h"

#include <errno.h>
#ifdef CALPAGE_HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

// The buffer of fresh_private_name.
std::array<char, max_path> private_path;

// Letters and digits alone, so a drawn letter can never be a slash or a dot; is_private_name_of
// tests against the same set.
constexpr std::string_view private_letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view private_mark = ".calpage-";
constexpr std::size_t private_random_letters = 6;

// The page's own name as a private name holds it: cut so that the whole
// private name fits in a file name.
std::string_view private_stem(const Page& page) {
  std::string_view path(page.path);
  std::string_view name = path.substr(file_name_start(path));
  // With a NAME_MAX of 255, room is 255 - 1 - 9 - 6 = 239 bytes; the 1 is the leading dot. A
  // longer name loses its end, never the mark or the random letters.
  std::size_t room =
      NAME_MAX - 1 - private_mark.size() - private_random_letters;
  return name.size() > room ? name.substr(0, room) : name;
}

// The length of a private name's path beside the page.
std::size_t private_name_length(const Page& page) {
  std::string_view path(page.path);
  // For index.htm this adds 1 + 9 + 9 + 6 = 25 bytes to the folder's part. The closing null is not
  // counted.
  return file_name_start(path) + 1 + private_stem(page).size() +
         private_mark.size() + private_random_letters;
}

}  // namespace

bool private_name_fits(const Page& page) {
  // Strictly less, so that a byte is left for the closing null.
  if (private_name_length(page) < private_path.size()) return true;
  keep_reason(ENAMETOOLONG);
  return false;
}

bool is_private_name_of(const Page& page, std::string_view name) {
  std::string_view stem = private_stem(page);
  // The length is compared first: it keeps name[0] and the substr calls below within the name, and
  // leaves exactly six characters after the mark.
  if (name.size() !=
          1 + stem.size() + private_mark.size() + private_random_letters ||
      name[0] != '.' || name.substr(1, stem.size()) != stem ||
      name.substr(1 + stem.size(), private_mark.size()) != private_mark)
    return false;
  return name.substr(name.size() - private_random_letters)
             .find_first_not_of(private_letters) == std::string_view::npos;
}

const char* fresh_private_name(const Page& page) {
  constexpr std::string_view letters = private_letters;
  constexpr std::string_view mark = private_mark;
  constexpr std::size_t random_letters = private_random_letters;
  std::array<unsigned char, random_letters> random;
  if (::getentropy(random.data(), random.size()) != 0) {
    keep_reason();
    return nullptr;
  }
  // The copying below checks no bounds, so this must come before it.
  if (!private_name_fits(page)) return nullptr;
  std::string_view path(page.path);
  std::size_t folder = file_name_start(path);
  std::string_view name = private_stem(page);
  char* at = private_path.data();
  at = std::copy_n(path.data(), folder, at);
  *at++ = '.';
  at = std::copy(name.begin(), name.end(), at);
  at = std::copy(mark.begin(), mark.end(), at);
  // There are 62 letters, so a byte of 65 gives index 3, the letter D.
  for (unsigned char byte : random) *at++ = letters[byte % letters.size()];
  *at = '\0';
  return private_path.data();
}

// Only the pointer is kept: the next fresh_private_name call rewrites the text it points to.
void set_private_path(Temporary& temporary, const char* path) {
  temporary.path = path;
  temporary.held.private_name = true;
}

bool has_private_name(const Temporary& temporary) {
  return temporary.held.private_name;
}

}  // namespace platform::posix

namespace platform {

// The length does not depend on the letters drawn, so this can be answered before a name is made.
bool names_fit(const Page& page) { return posix::private_name_fits(page); }

}  // namespace platform
