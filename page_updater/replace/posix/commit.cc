// The page as a run opens it, and the commit that puts the copy in its
// place: attributes, sync, checks, rename, directory sync, close.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "page_updater/replace/posix/attributes.h"
#include "page_updater/replace/posix/copy_lock.h"
#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/path_walk.h"
#include "page_updater/replace/replace.h"

namespace platform {

namespace posix {

namespace {

int directory_of(const Page& page) { return page.held.directory; }

// Closes the page and its directory.
void close_page(Page& page) {
  discard(std::exchange(page.file, nullptr));
  if (page.held.directory >= 0) ::close(directory_of(page));
  page.held.directory = -1;
}

// Makes a rename in the page's directory durable. A directory that may
// not be read was entered as a bare handle and cannot be synced; some
// file systems cannot sync a directory at all. Neither is a failure.
bool sync_directory(int directory) {
  if (::fsync(directory) == 0 || errno == EBADF || errno == EINVAL) return true;
  keep_reason();
  return false;
}

// True when the file system cannot rename in the way asked for.
[[maybe_unused]] bool rename_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

enum class Put { in_place, page_changed, cannot_rename, name_taken };

// Renames the copy over the page, where the system cannot exchange them:
// an editor's save that lands between the check and the rename is lost.
Put renamed_over_page(const Page& page, const Temporary& temporary) {
  int directory = directory_of(page);
  const char* page_name = name_in_directory(page.path);
  if (::renameat(directory, name_in_directory(temporary.path), directory,
                 page_name) != 0) {
    keep_reason();
    return Put::cannot_rename;
  }
  if (still_names(directory, page_name, temporary.identity) ||
      renewed_by_another_run(directory, page_name))
    return Put::in_place;
  return Put::name_taken;
}

#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
// Moves the copy from the temporary name to a private one, which no other
// run ever looks at: what the exchange with the page then leaves there
// (the old page, or an editor's late save) is never taken by another run
// for a stale copy. The private name, or nullptr with errno.
const char* move_to_private_name(const Page& page, const char* copy_name) {
  int directory = directory_of(page);
  for (int tries = 0; tries < 100; ++tries) {
    const char* path = fresh_private_name(page);
    if (path == nullptr) return nullptr;
    if (::renameat2(directory, copy_name, directory, name_in_directory(path),
                    RENAME_NOREPLACE) == 0)
      return path;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

bool exchange(int directory, const char* a, const char* b) {
  return ::renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0;
}

// Gives an editor's save that came in during the exchange its name back:
// the exchange is undone, and what then holds the copy's private name must
// be the copy. A second save that took the page's name in between went to
// the private name by the undoing: it is exchanged back once more, so that
// the newest save has the page's name (the one before it stays under the
// private name, never removed), and the page is read again. Names are only
// ever exchanged here; nothing is removed.
Put exchanged_back(const Page& page, const Temporary& temporary,
                   const char* copy_name) {
  int directory = directory_of(page);
  const char* page_name = name_in_directory(page.path);
  if (exchange(directory, copy_name, page_name) &&
      (still_names(directory, copy_name, temporary.identity) ||
       exchange(directory, copy_name, page_name)))
    return Put::page_changed;
  keep_reason();
  return Put::name_taken;
}

// After the exchange the copy's name must name the page the run read; the
// old page is then removed. An editor's save that came in between is
// given its name back and the page is read again. What took the page's
// name after the exchange is newer still, and is left as it is.
Put checked_exchange(const Page& page, Temporary& temporary, const char* path) {
  int directory = directory_of(page);
  const char* copy_name = name_in_directory(path);
  struct stat old {};
  if (::fstatat(directory, copy_name, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_content(state_from(old), page.state)) {
    remove_if_still_named(directory, copy_name, page.state.identity);
    return Put::in_place;
  }
  temporary.path = path;
  return exchanged_back(page, temporary, copy_name);
}

// Moves the copy to a private name, and checks that it was the copy that
// moved: a file that took the copy's name goes back there.
const char* moved_to_private_name(const Page& page, Temporary& temporary,
                                  Put& outcome) {
  const char* path =
      move_to_private_name(page, name_in_directory(temporary.path));
  outcome = Put::cannot_rename;
  if (path == nullptr) return nullptr;
  int directory = directory_of(page);
  struct stat moved {};
  if (::fstatat(directory, name_in_directory(path), &moved,
                AT_SYMLINK_NOFOLLOW) != 0) {
    // What moved cannot be told: it stays under the private name, which
    // the message then gives.
    keep_reason();
    temporary.path = path;
    return nullptr;
  }
  if (identity_from(moved) == temporary.identity) return path;
  static_cast<void>(::renameat2(directory, name_in_directory(path), directory,
                                name_in_directory(temporary.path),
                                RENAME_NOREPLACE));
  outcome = Put::name_taken;
  keep_reason(EBUSY);
  errno = EBUSY;
  return nullptr;
}

// Exchanges the copy and the page, then checks that what now has the
// copy's name is the page the run read; an editor's save that came in
// between is given its name back, and the page is read again. The copy's
// path stays the one messages name, unless the copy stays elsewhere.
Put exchanged_with_page(const Page& page, Temporary& temporary) {
  int directory = directory_of(page);
  const char* page_name = name_in_directory(page.path);
  const char* path = temporary.path;
  if (!has_private_name(temporary)) {
    Put refusal = Put::cannot_rename;
    path = moved_to_private_name(page, temporary, refusal);
    if (path == nullptr && refusal == Put::cannot_rename &&
        rename_unsupported(errno))
      return renamed_over_page(page, temporary);
    if (path == nullptr) {
      keep_reason();
      return refusal;
    }
  }
  const char* copy_name = name_in_directory(path);
  if (!exchange(directory, copy_name, page_name)) {
    int error = errno;
    if (path != temporary.path &&
        ::renameat2(directory, copy_name, directory,
                    name_in_directory(temporary.path), RENAME_NOREPLACE) != 0)
      temporary.path = path;
    if (rename_unsupported(error)) return renamed_over_page(page, temporary);
    if (error == ENOENT) return Put::page_changed;
    keep_reason(error);
    return Put::cannot_rename;
  }
  return checked_exchange(page, temporary, path);
}
#endif

// Puts the copy in the page's place. The exchange may give the copy
// another path; the plain rename does not.
// cppcheck-suppress constParameter
Put put_in_place(const Page& page, Temporary& temporary) {
#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
  return exchanged_with_page(page, temporary);
#else
  return renamed_over_page(page, temporary);
#endif
}

}  // namespace

}  // namespace posix

using namespace posix;

Page::~Page() { close_page(*this); }

PageOpen open_page(const char* name, std::span<char> path, Page& page) {
  close_page(page);
  PathWalk walk(path);
  return walk.open(name, page);
}

bool page_unchanged(const Page& page) {
  struct stat status {};
  return ::fstatat(directory_of(page), name_in_directory(page.path), &status,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         state_from(status) == page.state;
}

// The copy stays open, and so locked, until it has the page's name.
Commit commit(Page& page, Temporary& temporary, const Deadline& /*deadline*/) {
  int copy = ::fileno(temporary.file);
  if (acl_not_kept(page)) return Commit::acl_not_kept;
  if (!copy_attributes(page, temporary, copy)) return Commit::cannot_write;
  if (::fsync(copy) != 0) {
    keep_reason();
    return Commit::cannot_write;
  }
  // Another file took the copy's name: the run starts over.
  if (!page_unchanged(page) ||
      !still_names(directory_of(page), name_in_directory(temporary.path),
                   temporary.identity))
    return Commit::page_changed;
  switch (put_in_place(page, temporary)) {
    case Put::in_place:
      break;
    case Put::page_changed:
      return Commit::page_changed;
    case Put::cannot_rename:
      // The copy stays where it is, for whoever looks into why.
      discard(std::exchange(temporary.file, nullptr));
      return Commit::cannot_rename;
    case Put::name_taken:
      discard(std::exchange(temporary.file, nullptr));
      return Commit::name_taken;
  }
  bool durable = sync_directory(directory_of(page));
  if (std::fclose(std::exchange(temporary.file, nullptr)) != 0) {
    keep_reason();
    return Commit::cannot_write;
  }
  return durable ? Commit::replaced : Commit::not_durable;
}

}  // namespace platform
