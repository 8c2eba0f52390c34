// The run's own copy at the temporary name: taken (a stale copy removed
// first, a private name where the temporary one is held), kept for the
// next run, or dropped.
#include <errno.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "page_updater/replace/posix/copy_create.h"
#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"
#include "page_updater/replace/posix/private_name.h"
#include "page_updater/replace/posix/stale_copy.h"
#include "page_updater/replace/replace.h"

namespace platform {

using namespace posix;

Temporary::~Temporary() {
  if (file == nullptr) return;
  remove_if_still_named(held.directory, name_in_directory(path), identity);
  discard(std::exchange(file, nullptr));
}

// The page is not changed here; Windows closes and reopens it.
// cppcheck-suppress constParameter
Take take_temporary(Page& page, const char* path, const Deadline& deadline,
                    Temporary& temporary) {
  discard(std::exchange(temporary.file, nullptr));
  temporary.path = path;
  temporary.held.private_name = false;
  temporary.held.directory = page.held.directory;
  temporary.held.page = &page;
  temporary.held.deadline = deadline;
  temporary.waited = false;
  int directory = page.held.directory;
  const char* name = name_in_directory(path);
  for (;;) {
    int fd = -1;
    switch (create_exclusive(directory, name, page, temporary, fd)) {
      case Created::created:
        return open_stream(fd, temporary);
      case Created::exists:
        switch (
            remove_stale(directory, name, page, deadline, temporary.waited)) {
          case Stale::removed:
          case Stale::gone:
            break;
          case Stale::failed:
            return Take::cannot_open;
          case Stale::the_page:
            // The page's own name, or another name of it (a hard link).
            if (std::string_view(path) == page.path)
              keep_reason(EEXIST);
            else
              keep_reason_text(
                  "the temporary name is another name of the page, a hard "
                  "link");
            return Take::cannot_open;
          // Held past the deadline, not ours, or unlockable: bypassed
          // through a private name.
          case Stale::held:
          case Stale::not_ours:
          case Stale::unlockable:
            return taken_privately(page, temporary);
        }
        break;
      case Created::taken_away:
        break;
      case Created::unlockable:
        return Take::cannot_lock;
      case Created::failed:
      case Created::unnamed_refused:
        return Take::cannot_open;
    }
    if (passed(deadline)) {
      keep_reason(EBUSY);
      return Take::cannot_open;
    }
  }
}

// The copy kept for the next run to replace is the one at the temporary
// name: a copy under a private name is removed. Leftovers beside the page
// go either way.
bool keep_temporary(Temporary& temporary) {
  bool kept_aside = has_private_name(temporary);
  if (kept_aside) {
    remove_if_still_named(temporary.held.directory,
                          name_in_directory(temporary.path),
                          temporary.identity);
  }
  if (temporary.held.page != nullptr) {
    FolderLock folder(temporary.held.directory, temporary.held.deadline);
    clear_leftovers(*temporary.held.page, folder);
  }
  if (std::fclose(temporary.file) == 0 || kept_aside) {
    temporary.file = nullptr;
    return true;
  }
  keep_reason();
  int directory = temporary.held.directory;
  remove_if_still_named(directory, name_in_directory(temporary.path),
                        temporary.identity);
  temporary.file = nullptr;
  return false;
}

void drop_temporary(const Page& /*page*/, Temporary& temporary) {
  if (temporary.file == nullptr) return;
  remove_if_still_named(temporary.held.directory,
                        name_in_directory(temporary.path), temporary.identity);
  discard(std::exchange(temporary.file, nullptr));
}

}  // namespace platform
