// The page's private names: names beside the page for a copy that no
// other run may ever take for its own, hidden, made from the page's name,
// and ending in six random letters (".index.htm.calpage-Xk3f9Q").
#ifndef CALPAGE_REPLACE_POSIX_PRIVATE_NAME_H
#define CALPAGE_REPLACE_POSIX_PRIVATE_NAME_H

#include <string_view>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// A fresh private name beside the page. The path lies in a buffer of its
// own, until the next call; nullptr when the system gives no randomness.
const char* fresh_private_name(const Page& page);

// True when a private name beside the page fits in a path's buffer;
// false, with ENAMETOOLONG kept, when it does not.
bool private_name_fits(const Page& page);

// True when name, in the page's folder, is one fresh_private_name could
// give for this page.
bool is_private_name_of(const Page& page, std::string_view name);

// Gives the copy path, a name fresh_private_name gave, as its name.
void set_private_path(Temporary& temporary, const char* path);

// True when the copy's name is one fresh_private_name gave, as the copy
// itself records.
bool has_private_name(const Temporary& temporary);

}  // namespace platform::posix

#endif
