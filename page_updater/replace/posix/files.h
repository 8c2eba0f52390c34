// What the POSIX sources of the page's replacement share: how a file that
// another may have put in place is opened, a file's identity and state
// from its status, which files a run may take for calpage's, names in the
// page's folder, the exchange, and the error kept for the run's message.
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
// Linux's rename that exchanges two names or refuses to replace one, where
// the C library (musl) has no renameat2: the system call itself, with the
// flags of the kernel's headers.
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

// How a directory is opened that may be searched but not read: Linux's
// bare handle, or the nearest the system has.
#if defined(CALPAGE_HAVE_O_PATH)
inline constexpr int bare_handle = O_PATH;
#elif defined(O_SEARCH)
inline constexpr int bare_handle = O_SEARCH;
#else
inline constexpr int bare_handle = O_RDONLY;
#endif

FileIdentity identity_from(const struct stat& status);
FileState state_from(const struct stat& status);

// True when two states show the same file with the same content: its
// identity, size and time of writing (a rename moves its change time).
bool same_content(const FileState& a, const FileState& b);

// True when status is of a regular file of the page's owner or of the
// runner, with no other name (none at all once another removed it just
// after the look), other than the page: a file calpage may have made
// beside the page. Nothing else at one of calpage's names is
// ever removed or moved: a second name (a hard link, which another user
// may make to any file of the owner's they may write, or anyone may
// elsewhere) says nothing of whose the file is or what it holds.
bool may_be_calpages(const struct stat& status, const Page& page);

// True for a regular file of the page's owner or the runner's that has
// other names than this one (never a copy calpage made, nor a save by
// rename): removing this name loses nothing, its text stays under the
// others; giving it the page's name would put another file in the page's
// place.
bool another_name_of(const struct stat& status, const Page& page);

// True when a's time of writing is later than b's, or the same.
bool written_since(const struct stat& a, const struct stat& b);

// The page's or the copy's name in the page's directory.
const char* name_in_directory(const char* path);

// True while name, in directory, names the file of that identity.
bool still_names(int directory, const char* name, const FileIdentity& identity);

// Removes name from directory while it still names the file of that
// identity; errno is kept as it was.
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
