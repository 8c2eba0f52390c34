// The page as a run opens it, and POSIX's steps of the commit
// (commit_steps.h): attributes, sync, the folder's and the page's locks,
// the check, the exchange through a private name with the give-back of a
// save that came in between, the directory's sync, the last looks at the
// old page and its removal, close.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <utility>

#include "page_updater/replace/commit_steps.h"
#include "page_updater/replace/posix/attribute_stamp.h"
#include "page_updater/replace/posix/attributes.h"
#include "page_updater/replace/posix/copy_create.h"
#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"
#include "page_updater/replace/posix/locks.h"
#include "page_updater/replace/posix/path_walk.h"
#include "page_updater/replace/posix/private_name.h"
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
// not be read was entered as a bare handle, which cannot be synced (EBADF),
// and some file systems cannot sync a directory at all (EINVAL): there
// Linux syncs the copy's whole file system instead. Where nothing can, the
// rename is not known to be durable, and the run fails with the reason.
bool sync_directory(int directory, int copy) {
  if (::fsync(directory) == 0) return true;
  if (errno != EBADF && errno != EINVAL) {
    keep_reason();
    return false;
  }
#ifdef __linux__
  if (::syncfs(copy) == 0) return true;
#else
  (void)copy;
#endif
  keep_reason();
  return false;
}

// True when the file system cannot rename in the way asked for.
[[maybe_unused]] bool rename_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

enum class Put {
  exchanged,      // the old page holds the copy's name, as the run read it
  renamed,        // the copy was renamed over the page
  page_changed,   // the page changed; what the run took is given back
  cannot_rename,  // nothing was moved
  name_taken,
};

// What the commit's order makes of an outcome of this file's steps.
Placed placed(Put put) {
  switch (put) {
    case Put::exchanged:
    case Put::renamed:
      return Placed::in_place;
    case Put::page_changed:
      return Placed::changed;
    case Put::cannot_rename:
      return Placed::refused;
    case Put::name_taken:
      break;
  }
  return Placed::taken;
}

// True while the page the run read is as it read it: the same content
// (identity, size, time of writing) and the same attributes. Once a
// rename has moved its change time, the attributes it stood for are
// compared instead.
[[maybe_unused]] bool still_as_read(const Page& page,
                                    const AttributeStamp& stamp) {
  int fd = ::fileno(page.file);
  struct stat now {};
  AttributeStamp again;
  return ::fstat(fd, &now) == 0 && same_content(state_from(now), page.state) &&
         stamp_of(fd, again) && again == stamp;
}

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
    return Put::renamed;
  return Put::name_taken;
}

#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
bool exchange(int directory, const char* a, const char* b) {
  return ::renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0;
}

// Gives the page's name back to the newest save, which the exchange took
// it from: an editor's save that came in just before it, or the old page
// changed in place. The copy's name holds the newest save the run has
// seen, the page's name what the run put there last; exchanged again, the
// copy's name must hold what the run put there, else a newer save took
// the page's name in between and is given it in turn. What the copy's
// name holds at the end is the run's copy (dropped by the run, which then
// reads the page again), or a save that a newer one replaced, which is
// removed. The run's copy that comes back written into since the run
// wrote it (written: its state then) was saved in place while it had the
// page's name: that save is the newest, and is given the name in turn.
// Only this run, under the folder's lock, moves names here.
Put given_back(const Page& page, const Temporary& temporary,
               const char* copy_name, FileIdentity newest,
               const FileState& written) {
  int directory = directory_of(page);
  const char* page_name = name_in_directory(page.path);
  FileIdentity put = temporary.identity;
  for (int tries = 0; tries < 100; ++tries) {
    struct stat moved {};
    if (!exchange(directory, copy_name, page_name) ||
        ::fstatat(directory, copy_name, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
      keep_reason();
      return Put::name_taken;
    }
    FileIdentity found = identity_from(moved);
    bool saved_into_copy = found == temporary.identity &&
                           !same_content(state_from(moved), written);
    if (found == put && !saved_into_copy) {
      if (put != temporary.identity)
        remove_if_still_named(directory, copy_name, put);
      static_cast<void>(sync_directory(directory, ::fileno(temporary.file)));
      return Put::page_changed;
    }
    put = newest;
    newest = found;
  }
  keep_reason(EBUSY);
  return Put::name_taken;
}

// Moves the copy from the temporary name to a private one, which only
// this run, under the folder's lock, looks at until it is done: what the
// exchange with the page then leaves there (the old page, or an editor's
// late save) is never taken by another run for a stale copy, and no file
// that took the temporary name can go in the copy's place. The private
// name, or nullptr with errno.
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
    set_private_path(temporary, path);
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

// Exchanges the copy, under a private name, and the page; then the
// private name must hold the page the run read, as it read it, else what
// came in between is given the page's name back, and the page is read
// again. copy_path is the private name (the copy's path stays the one
// messages name, unless the copy stays elsewhere).
Put exchanged_with_page(const Page& page, Temporary& temporary,
                        const AttributeStamp& stamp, const FileState& written,
                        const char*& copy_path) {
  int directory = directory_of(page);
  copy_path = temporary.path;
  if (!has_private_name(temporary)) {
    Put refusal = Put::cannot_rename;
    copy_path = moved_to_private_name(page, temporary, refusal);
    if (copy_path == nullptr && refusal == Put::cannot_rename &&
        rename_unsupported(errno))
      return renamed_over_page(page, temporary);
    if (copy_path == nullptr) {
      keep_reason();
      return refusal;
    }
  }
  const char* copy_name = name_in_directory(copy_path);
  if (!exchange(directory, copy_name, name_in_directory(page.path))) {
    int error = errno;
    if (copy_path != temporary.path &&
        ::renameat2(directory, copy_name, directory,
                    name_in_directory(temporary.path), RENAME_NOREPLACE) != 0)
      set_private_path(temporary, copy_path);
    if (rename_unsupported(error)) return renamed_over_page(page, temporary);
    if (error == ENOENT) return Put::page_changed;
    keep_reason(error);
    return Put::cannot_rename;
  }
  struct stat old {};
  if (::fstatat(directory, copy_name, &old, AT_SYMLINK_NOFOLLOW) != 0) {
    keep_reason();
    set_private_path(temporary, copy_path);
    return Put::name_taken;
  }
  if (identity_from(old) == page.state.identity && still_as_read(page, stamp))
    return Put::exchanged;
  set_private_path(temporary, copy_path);
  return given_back(page, temporary, copy_name, identity_from(old), written);
}
#endif

// Puts the copy in the page's place, or gives back what it took.
// cppcheck-suppress constParameter
Put put_copy(const Page& page, Temporary& temporary,
             const AttributeStamp& stamp, const FileState& written,
             const char*& copy_path) {
#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
  return exchanged_with_page(page, temporary, stamp, written, copy_path);
#else
  static_cast<void>(stamp);
  static_cast<void>(written);
  copy_path = temporary.path;
  return renamed_over_page(page, temporary);
#endif
}

#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
// Copies what the file from holds, from its start, into to.
bool copied_whole(int from, int to) {
  std::array<char, 4096> buffer;
  for (off_t offset = 0;;) {
    ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t written = 0; written < got;) {
      ssize_t put = ::write(to, buffer.data() + written,
                            static_cast<std::size_t>(got - written));
      if (put < 0 && errno != EINTR) return false;
      if (put > 0) written += put;
    }
    offset += got;
  }
}

// A save written into the old page once it had lost its name (through a
// descriptor opened before the exchange): what the old page now holds is
// copied whole, with the page's attributes, into a file of a private
// name, which takes the page's name from the run's copy. A save that took
// the page's name meanwhile is newer, and keeps it. The page is then read
// again, and its blocks renewed.
Put rescued(const Page& page, const Temporary& temporary,
            const Deadline& deadline) {
  Temporary saved;
  if (take_private_copy(page, deadline, saved) != Take::taken)
    return Put::name_taken;
  int fd = ::fileno(saved.file);
  if (!copied_whole(::fileno(page.file), fd) ||
      !copy_attributes(page, saved, fd) || ::fsync(fd) != 0) {
    keep_reason();
    return Put::name_taken;  // the file is removed as it closes
  }
  int directory = directory_of(page);
  const char* saved_name = name_in_directory(saved.path);
  struct stat moved {};
  if (!exchange(directory, saved_name, name_in_directory(page.path)) ||
      ::fstatat(directory, saved_name, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
    keep_reason();
    return Put::name_taken;
  }
  Put put = Put::page_changed;
  if (identity_from(moved) == temporary.identity) {
    remove_if_still_named(directory, saved_name, temporary.identity);
    static_cast<void>(sync_directory(directory, fd));
  } else {
    struct stat copied {};
    put = ::fstat(fd, &copied) == 0
              ? given_back(page, saved, saved_name, identity_from(moved),
                           state_from(copied))
              : Put::name_taken;
  }
  // Closed, and removed where its name still names it.
  return put;
}

// The last looks at the old page, which holds the copy's name until it is
// removed: a save written into it since the exchange gives it the page's
// name back; one written into it once it was removed is rescued. The page
// is then read again.
Put removed_as_read(const Page& page, const Temporary& temporary,
                    const char* copy_name, const AttributeStamp& stamp,
                    const FileState& written, const Deadline& deadline) {
  if (!still_as_read(page, stamp))
    return given_back(page, temporary, copy_name, page.state.identity, written);
  remove_if_still_named(directory_of(page), copy_name, page.state.identity);
  if (!still_as_read(page, stamp)) return rescued(page, temporary, deadline);
  return Put::exchanged;
}
#endif

// Locks the page the run read, waiting while another run holds it, until
// the deadline (past it the run goes on): another run that read it may
// not commit meanwhile, and after the exchange it holds the copy's name
// as a file in use. False when the lock call failed for a reason that is
// no answer about the lock.
bool lock_page(const Page& page, const Deadline& deadline) {
  Backoff backoff;
  for (;;) {
    switch (try_lock(::fileno(page.file), Access::reading)) {
      case Lock::held:
      case Lock::unavailable:
        return true;
      case Lock::failed:
        return false;
      case Lock::busy:
        if (!backoff.wait(deadline)) return true;
    }
  }
}

// The field of a line of Linux's mountinfo at index (from 0), fields
// being separated by one blank.
[[maybe_unused]] std::string_view mount_field(std::string_view line,
                                              int index) {
  for (int i = 0; i < index; ++i) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
  }
  return line.substr(0, line.find(' '));
}

// True when folder (/tmp or /var/tmp) is mounted from a private folder of
// systemd's (PrivateTmp=): the unit has a /tmp of its own, empty at its
// start, and the system's is out of its reach. Linux's mountinfo names
// each mount's root in its fourth field and its mount point in its fifth.
bool privately_mounted(std::string_view folder) {
#ifdef __linux__
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  static std::array<char, 512> stream_buffer;
  // A buffer the stream refuses leaves it its own, which reads the same.
  static_cast<void>(
      std::setvbuf(mounts, stream_buffer.data(), _IOFBF, stream_buffer.size()));
  static std::array<char, 4096> line;
  bool found = false;
  while (!found && std::fgets(line.data(), line.size(), mounts) != nullptr) {
    std::string_view text(line.data());
    found = mount_field(text, 4) == folder &&
            mount_field(text, 3).find("/systemd-private-") !=
                std::string_view::npos;
  }
  // A stream that fails to close says nothing for sure.
  bool closed = std::fclose(mounts) == 0;
  return closed && found;
#else
  static_cast<void>(folder);
  return false;
#endif
}

// A page that is missing from a private /tmp is told so: the one that
// the unit's run was meant for is the system's, out of its reach.
void tell_private_tmp(const char* name) {
  constexpr const char* hint =
      "No such file or directory in the service's own /tmp (PrivateTmp=)";
  std::string_view page(name);
  for (std::string_view folder : {"/tmp", "/var/tmp"}) {
    if (page.starts_with(folder) && page.size() > folder.size() &&
        page[folder.size()] == '/' && ::access(name, F_OK) != 0 &&
        errno == ENOENT && privately_mounted(folder)) {
      keep_reason_text(hint);
      return;
    }
  }
}

}  // namespace

}  // namespace posix

using namespace posix;

Page::~Page() { close_page(*this); }

PageOpen open_page(const char* name, std::span<char> path, Page& page) {
  close_page(page);
  PathWalk walk(path);
  PageOpen opened = walk.open(name, page);
  if (opened == PageOpen::cannot_open) tell_private_tmp(name);
  return opened;
}

bool page_unchanged(const Page& page) {
  struct stat status {};
  return ::fstatat(directory_of(page), name_in_directory(page.path), &status,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         state_from(status) == page.state;
}

Given give_page_attributes(Page& page, Temporary& temporary) {
  if (acl_not_kept(page)) return Given::acl_not_kept;
  if (!copy_attributes(page, temporary, ::fileno(temporary.file)))
    return Given::cannot_write;
  return Given::given;
}

bool sync_copy(Temporary& temporary, CommitHeld& held) {
  int copy = ::fileno(temporary.file);
  struct stat copied {};
  if (::fsync(copy) != 0 || ::fstat(copy, &copied) != 0) {
    keep_reason();
    return false;
  }
  held.written = state_from(copied);
  return true;
}

// From here to the end of the commit the run holds the folder's lock and
// the page's: no other run commits meanwhile, and no run removes what this
// one moved.
bool hold_page(Page& page, const Deadline& deadline, CommitHeld& held) {
  held.folder.emplace(directory_of(page), deadline);
  return !held.folder->failed() && lock_page(page, deadline) &&
         stamp_of(::fileno(page.file), held.stamp);
}

// Another file that took the copy's name makes the run start over.
bool copy_may_replace_page(const Page& page, const Temporary& temporary) {
  return page_unchanged(page) &&
         still_names(directory_of(page), name_in_directory(temporary.path),
                     temporary.identity);
}

Placed put_in_place(Page& page, Temporary& temporary,
                    const Deadline& /*deadline*/, CommitHeld& held) {
  held.copy_path = temporary.path;
  Put put = put_copy(page, temporary, held.stamp, held.written, held.copy_path);
  held.exchanged = put == Put::exchanged;
  return placed(put);
}

// Made durable before the last looks at the old page, which a write begun
// before the exchange then has had the time to reach.
bool make_durable(const Page& page, Temporary& temporary,
                  CommitHeld& /*held*/) {
  return sync_directory(directory_of(page), ::fileno(temporary.file));
}

Placed remove_old_page(const Page& page, Temporary& temporary,
                       const Deadline& deadline, CommitHeld& held) {
#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
  if (!held.exchanged) return Placed::in_place;
  Put put = removed_as_read(page, temporary, name_in_directory(held.copy_path),
                            held.stamp, held.written, deadline);
  // The copy, where it is left, is dropped by its name.
  if (put == Put::page_changed) set_private_path(temporary, held.copy_path);
  return placed(put);
#else
  // A copy renamed over the page leaves no old page to look at.
  static_cast<void>(page);
  static_cast<void>(temporary);
  static_cast<void>(deadline);
  static_cast<void>(held);
  return Placed::in_place;
#endif
}

// The copy stays where it is, for whoever looks into why.
void leave_copy(Temporary& temporary, Placed /*placed*/,
                const CommitHeld& /*held*/) {
  discard(std::exchange(temporary.file, nullptr));
}

void release_page(const Page& page, CommitHeld& held) {
  clear_leftovers(page, *held.folder);
  held.folder->release();
}

bool close_copy(Temporary& temporary) {
  if (std::fclose(std::exchange(temporary.file, nullptr)) == 0) return true;
  keep_reason();
  return false;
}

}  // namespace platform
