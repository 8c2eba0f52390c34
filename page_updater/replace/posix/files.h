// What the POSIX sources of the page's replacement share: how a file that
// another may have put in place is opened, a file's identity and state,
// which files a run may take for calpage's, names in the page's folder,
// the exchange, syncs, and the error kept for the run's message.
#ifndef CALPAGE_REPLACE_POSIX_FILES_H
#define CALPAGE_REPLACE_POSIX_FILES_H

#include <fcntl.h>
#include <sys/stat.h>
#ifdef CALPAGE_HAVE_RENAMEAT2_SYSCALL
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdio>

#include "page_updater/replace/replace.h"

#ifdef CALPAGE_HAVE_RENAMEAT2_SYSCALL
// Linux's renameat2 where the C library (musl) has none: the system call.
inline int renameat2(int from_directory, const char* from, int to_directory,
                     const char* to, unsigned int flags) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, from_directory, from, to_directory, to, flags));
}
#endif

namespace platform::posix {

// How a file that another may have put in place is opened: never through
// a link, never blocking (a FIFO), never as a terminal, never inherited.
inline constexpr int open_in_place =
    O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

FileIdentity identity_from(const struct stat& status);
FileState state_from(const struct stat& status);

// True when two states show the same file with the same content: its
// identity, size and time of writing (a rename moves its change time).
bool same_content(const FileState& a, const FileState& b);

// True for a regular file of the page's owner or of the runner, other
// than the page, with no other name (none at all once another removed it
// just after the look): a file calpage may have made. A second name (a
// hard link, which another user may make to any file of the owner's)
// says nothing of whose the file is or what it holds.
bool may_be_calpages(const struct stat& status, const Page& page);

// The same file with other names than this one: never a copy calpage
// made, nor a save by rename. Removing this name loses nothing; giving it
// the page's name would put another file in the page's place.
bool another_name_of(const struct stat& status, const Page& page);

// The page's or the copy's name in the page's directory.
const char* name_in_directory(const char* path);

// True while name, in directory, names the file of that identity.
bool still_names(int directory, const char* name, const FileIdentity& identity);

// Removes name while it still names the file of that identity; errno is
// kept as it was.
void remove_if_still_named(int directory, const char* name,
                           const FileIdentity& identity);

#ifdef CALPAGE_HAVE_RENAME_EXCHANGE
// Exchanges two names in directory, in one step.
bool exchange(int directory, const char* a, const char* b);
#endif

// Opens a directory for reading where the runner may read it (so that it
// can be synced), as a bare handle otherwise.
int open_directory(int at, const char* name, int flags);

// Writes what the file holds to the disk, past its cache where the system
// can (macOS's F_FULLFSYNC); false, with errno, when it cannot.
bool synced(int fd);

// Closes a stream whose close can lose nothing: the page, read only, or a
// copy the run gives up.
void discard(std::FILE* file);

// Keeps errno as the reason for the failure at hand.
void keep_reason();
using platform::keep_reason;

}  // namespace platform::posix

#endif
