// The run's own copy created, under the temporary name or a private one.
#include "page_updater/replace/posix/copy_create.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <utility>

#include "page_updater/replace/posix/attributes.h"
#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/locks.h"
#include "page_updater/replace/posix/private_name.h"

namespace platform::posix {

namespace {

#ifdef O_TMPFILE
// Gives the unnamed file fd the name, in directory: through the file
// itself where the process may, through its /proc link otherwise.
bool link_unnamed(int fd, int directory, const char* name) {
  if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  std::array<char, 32> link;
  int length = std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  return length > 0 && static_cast<std::size_t>(length) < link.size() &&
         ::linkat(AT_FDCWD, link.data(), directory, name, AT_SYMLINK_FOLLOW) ==
             0;
}

// Creates the copy of another user's page unnamed, gives it the page's
// owner and group and locks it, and only then gives it the name,
// exclusively: no kill and no other run ever finds a file of the runner's
// at the name, and no crash either, since a file's own changes (its owner,
// then the link that names it) reach the disk in their order.
// unnamed_refused where the file system makes or links no unnamed file (the
// named creation is then made instead).
Created create_unnamed(int directory, const char* name, const Page& page,
                       Temporary& temporary, int& created_fd) {
  int fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd < 0) return Created::unnamed_refused;
  struct stat created {};
  Created outcome = Created::failed;
  if (::fstat(fd, &created) != 0 ||
      !give_ownership(fd, created, page, temporary)) {
    keep_reason();
  } else if (Lock lock = try_lock(fd, Access::writing); lock != Lock::held) {
    if (lock == Lock::unavailable) keep_reason();
    outcome = lock == Lock::unavailable ? Created::unlockable : Created::failed;
  } else if (link_unnamed(fd, directory, name)) {
    temporary.identity = identity_from(created);
    created_fd = fd;
    return Created::created;
  } else {
    keep_reason();
    outcome = errno == EEXIST ? Created::exists : Created::unnamed_refused;
  }
  ::close(fd);
  return outcome;
}
#endif

}  // namespace

// Creates name for this run alone, of the page's owner, and locks it;
// taken_away when another run took the new file from the name before
// this one held it. A copy of another user's page is made unnamed first
// where the system can, so that it has the page's owner from the moment
// it has a name.
Created create_exclusive(int directory, const char* name, const Page& page,
                         Temporary& temporary, int& created_fd) {
#ifdef O_TMPFILE
  if (::geteuid() != page.held.owner) {
    Created unnamed =
        create_unnamed(directory, name, page, temporary, created_fd);
    if (unnamed != Created::unnamed_refused) return unnamed;
  }
#endif
  int fd = ::openat(directory, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd < 0) {
    keep_reason();
    return errno == EEXIST ? Created::exists : Created::failed;
  }
  struct stat created {};
  if (::fstat(fd, &created) != 0) {
    // The file this run made a moment ago, by a name no other run
    // removes or takes while it exists.
    keep_reason();
    int error = errno;
    ::unlinkat(directory, name, 0);
    errno = error;
    ::close(fd);
    return Created::failed;
  }
  bool owned = give_ownership(fd, created, page, temporary);
  Lock lock = owned ? try_lock(fd, Access::writing) : Lock::failed;
  if (lock == Lock::unavailable || lock == Lock::failed) {
    if (lock == Lock::unavailable) keep_reason();
    remove_if_still_named(directory, name, identity_from(created));
    ::close(fd);
    return lock == Lock::unavailable ? Created::unlockable : Created::failed;
  }
  if (lock == Lock::busy ||
      !still_names(directory, name, identity_from(created))) {
    ::close(fd);
    return Created::taken_away;
  }
  temporary.identity = identity_from(created);
  created_fd = fd;
  return Created::created;
}

namespace {

// Creates the copy under a private name: the temporary name is held by
// something this run may not remove.
Created create_private(int directory, const Page& page, Temporary& temporary,
                       int& created_fd) {
  for (int tries = 0; tries < 100; ++tries) {
    const char* path = fresh_private_name(page);
    if (path == nullptr) return Created::failed;
    Created created = create_exclusive(directory, name_in_directory(path), page,
                                       temporary, created_fd);
    if (created == Created::created) set_private_path(temporary, path);
    if (created != Created::exists && created != Created::taken_away)
      return created;
  }
  return Created::failed;
}

}  // namespace

// Opens the stream of a copy just created.
Take open_stream(int fd, Temporary& temporary) {
  temporary.file = ::fdopen(fd, "wb");
  if (temporary.file != nullptr) return Take::taken;
  keep_reason();
  remove_if_still_named(temporary.held.directory,
                        name_in_directory(temporary.path), temporary.identity);
  ::close(fd);
  return Take::cannot_open;
}

Take taken_privately(const Page& page, Temporary& temporary) {
  int fd = -1;
  switch (create_private(temporary.held.directory, page, temporary, fd)) {
    case Created::created:
      return open_stream(fd, temporary);
    case Created::unlockable:
      return Take::cannot_lock;
    default:
      return Take::cannot_open;
  }
}

Take take_private_copy(const Page& page, const Deadline& deadline,
                       Temporary& temporary) {
  discard(std::exchange(temporary.file, nullptr));
  temporary.held.directory = page.held.directory;
  temporary.held.page = &page;
  temporary.held.deadline = deadline;
  return taken_privately(page, temporary);
}

}  // namespace platform::posix
