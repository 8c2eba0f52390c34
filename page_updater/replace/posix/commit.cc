// The page as a run opens it, and POSIX's steps of the commit
// (commit_steps.h), instant by instant as docs/protocol.md's table gives
// them: attributes, sync, the check, the copy moved to the private name
// and exchanged with the page, one look at what the exchange gave back
// (given the page's name back where it is not the page as read, removed
// where it is), the directory's sync, close.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <utility>

#include "page_updater/replace/commit_steps.h"
#include "page_updater/replace/posix/attributes.h"
#include "page_updater/replace/posix/files.h"
#include "page_updater/replace/posix/leftovers.h"
#include "page_updater/replace/posix/names.h"
#include "page_updater/replace/posix/path_walk.h"
#include "page_updater/replace/replace.h"

namespace platform {

namespace posix {

namespace {

// Closes the page and its directory.
void close_page(Page& page) {
  discard(std::exchange(page.file, nullptr));
  if (page.held.directory >= 0) ::close(page.held.directory);
  page.held.directory = -1;
  page.held.folder_locked = false;
}

// Makes a rename in the page's directory durable. A directory that may
// not be read was entered as a bare handle, which cannot be synced (EBADF),
// and some file systems cannot sync a directory at all (EINVAL): there
// Linux syncs the copy's whole file system instead. Where nothing can, the
// rename is not known to be durable, and the run fails with the reason.
bool sync_directory(int directory, int copy) {
  if (synced(directory)) return true;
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

// Renames the copy over the page, where the system cannot exchange them,
// only while the copy's name still names it: a save that lands between
// the check and the rename is lost. A page's name that then names another
// file (a save just after) is read again.
Commit renamed_over_page(const Page& page, const Temporary& temporary,
                         const char* copy_name) {
  int directory = page.held.directory;
  const char* page_name = name_in_directory(page.path);
  if (!still_names(directory, copy_name, temporary.identity))
    return Commit::page_changed;
  if (::renameat(directory, copy_name, directory, page_name) != 0) {
    keep_reason();
    return Commit::cannot_rename;
  }
  if (still_names(directory, page_name, temporary.identity))
    return Commit::replaced;
  return Commit::page_changed;
}

#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
// True when status is of the page as the run read it: its identity, size
// and time of writing, and its mode, owner and group. The exchange moves
// the change time; what it stood for is compared from the same status.
bool as_read(const struct stat& status, const Page& page) {
  return same_content(state_from(status), page.state) &&
         status.st_mode == page.held.mode && status.st_uid == page.held.owner &&
         status.st_gid == page.held.group;
}

// Instant 7: gives the page's name back to what the exchange took it
// from, old, and settles the private name by its rule; the page is then
// read again.
Commit given_back(const Page& page, Temporary& temporary,
                  const NameBeside& private_name, const FileState& written,
                  const FileIdentity& old, const Deadline& deadline) {
  int directory = page.held.directory;
  if (!exchange(directory, private_name.name(), name_in_directory(page.path))) {
    // Without the folder's lock another run may have settled the private
    // name by its rule since the look: the page is read again as it stands.
    if (errno == ENOENT) return Commit::page_changed;
    keep_reason();
    return Commit::name_taken;
  }
  OwnCopy copy{temporary.identity, written, old};
  bool moved = false;
  switch (
      settle_private_name(page, private_name.name(), &copy, deadline, moved)) {
    case Settled::clear:
      // The save given its name back is made durable before the page is
      // read again; where that cannot be, the run fails with the reason.
      if (!sync_directory(directory, ::fileno(temporary.file)))
        return Commit::cannot_write;
      return Commit::page_changed;
    case Settled::too_fast:
      // Named in the run's message, for the next run to give back.
      own_path(temporary, private_name.path());
      keep_reason(EBUSY);
      return Commit::saves_aside;
    case Settled::failed:
      break;
  }
  return Commit::name_taken;
}

// Instants 4 to 8: the copy moved to the private name, exchanged with the
// page, and one look at what the exchange gave back.
Commit exchanged_with_page(const Page& page, Temporary& temporary,
                           const Deadline& deadline) {
  int directory = page.held.directory;
  NameBeside private_name(page, FixedName::private_name);
  const char* copy_name = name_in_directory(temporary.path);
  if (::renameat2(directory, copy_name, directory, private_name.name(),
                  RENAME_NOREPLACE) != 0) {
    if (!rename_unsupported(errno)) {
      // The private name taken, or the copy's name lost (a run without
      // the folder's lock took the copy for a stale one before it was
      // locked): the page is read again.
      if (errno == EEXIST || errno == ENOENT) return Commit::page_changed;
      keep_reason();
      return Commit::cannot_rename;
    }
    return renamed_over_page(page, temporary, copy_name);
  }
  struct stat moved {};
  if (::fstatat(directory, private_name.name(), &moved, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      identity_from(moved) != temporary.identity) {
    // Another run without the folder's lock gave the copy the page's name
    // meanwhile: what stands at the private name is that run's to settle.
    if (still_names(directory, name_in_directory(page.path),
                    temporary.identity))
      return Commit::page_changed;
    // What took the copy's name before the move (the copy of a run that
    // took this one for stale) goes back there. Where the copy's name is
    // taken again, the file stays at the private name for the rule there,
    // and the run fails, the page kept.
    if (::renameat2(directory, private_name.name(), directory, copy_name,
                    RENAME_NOREPLACE) == 0 ||
        errno == ENOENT)
      return Commit::page_changed;
    keep_reason();
    return Commit::cannot_rename;
  }
  if (!exchange(directory, private_name.name(), name_in_directory(page.path))) {
    int error = errno;
    if (rename_unsupported(error))
      return renamed_over_page(page, temporary, private_name.name());
    remove_if_still_named(directory, private_name.name(), temporary.identity);
    if (error == ENOENT) return Commit::page_changed;
    keep_reason(error);
    return Commit::cannot_rename;
  }
  struct stat old {};
  if (::fstatat(directory, private_name.name(), &old, AT_SYMLINK_NOFOLLOW) !=
      0) {
    // Settled already by a run without the folder's lock: the page is
    // read again as it stands.
    if (errno == ENOENT) return Commit::page_changed;
    keep_reason();
    return Commit::name_taken;
  }
  if (!as_read(old, page))
    return given_back(page, temporary, private_name, state_from(moved),
                      identity_from(old), deadline);
  // The old page goes on this look, before the directory's sync, which
  // makes its removal durable with the exchange. A removal that fails
  // leaves it there, older than the page, for the next run's rule.
  ::unlinkat(directory, private_name.name(), 0);
  return Commit::replaced;
}
#endif

// True when folder (/tmp or /var/tmp) is mounted from a private folder of
// systemd's (PrivateTmp=): the unit has a /tmp of its own, empty at its
// start, and the system's is out of its reach. Linux's mountinfo names
// each mount's root in its fourth field and its mount point in its fifth.
bool privately_mounted(std::string_view folder) {
#ifdef __linux__
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  static std::array<char, 4096> root;
  static std::array<char, 4096> point;
  bool found = false;
  while (!found && std::fscanf(mounts, "%*s %*s %*s %4095s %4095s%*[^\n]",
                               root.data(), point.data()) == 2)
    found = std::string_view(point.data()) == folder &&
            std::string_view(root.data()).find("/systemd-private-") !=
                std::string_view::npos;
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
  PageOpen opened = walk_to_page(name, path, page);
  if (opened == PageOpen::cannot_open) tell_private_tmp(name);
  return opened;
}

bool page_unchanged(const Page& page) {
  struct stat status {};
  return ::fstatat(page.held.directory, name_in_directory(page.path), &status,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         state_from(status) == page.state;
}

Commit give_page_attributes(Page& page, Temporary& temporary) {
  if (acl_not_kept(page)) return Commit::acl_not_kept;
  if (!copy_attributes(page, temporary, ::fileno(temporary.file)))
    return Commit::cannot_write;
  return Commit::replaced;
}

bool sync_copy(Temporary& temporary) {
  if (synced(::fileno(temporary.file))) return true;
  keep_reason();
  return false;
}

// Another file that took the copy's name is found as the copy is moved.
bool copy_may_replace_page(const Page& page, const Temporary& /*temporary*/) {
  return page_unchanged(page);
}

Commit put_in_place(Page& page, Temporary& temporary,
                    const Deadline& deadline) {
#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
  return exchanged_with_page(page, temporary, deadline);
#else
  static_cast<void>(deadline);
  return renamed_over_page(page, temporary, name_in_directory(temporary.path));
#endif
}

bool make_durable(const Page& page, Temporary& temporary) {
  return sync_directory(page.held.directory, ::fileno(temporary.file));
}

// The copy stays where it is, for whoever looks into why.
void leave_copy(Temporary& temporary, Commit /*placed*/) {
  discard(std::exchange(temporary.file, nullptr));
}

bool close_copy(Temporary& temporary) {
  if (std::fclose(std::exchange(temporary.file, nullptr)) == 0) return true;
  keep_reason();
  return false;
}

}  // namespace platform
