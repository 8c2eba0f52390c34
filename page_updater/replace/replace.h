// The page's replacement: the seam each platform fills. A run holds its
// page through the page's directory, entered once; makes its copy beside
// the page, through that directory; and commits it in the page's place in
// one step that owns the whole finishing order (replace/commit.cc, over
// the steps of commit_steps.h). replace/posix/ and replace/win32/ give the
// rest, and those steps.
#ifndef CALPAGE_REPLACE_REPLACE_H
#define CALPAGE_REPLACE_REPLACE_H

#include <cstdint>
#include <cstdio>
#include <span>

#include "page_updater/replace/file_state.h"
#ifdef _WIN32
#include "page_updater/replace/win32/held.h"
#else
#include "page_updater/replace/posix/held.h"
#endif
#include "page_updater/system/system.h"

namespace platform {

// The page as a run holds it: the file open for binary reading, its state
// when opened, its path as messages name it (the name as given, or the
// path its links lead to), and what the platform holds of it besides (on
// POSIX the directory that holds it, entered once).
class Page {
 public:
  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page();  // closes what is open

  std::FILE* file = nullptr;
  FileState state{};
  const PathChar* path = nullptr;  // in the buffer given to open_page
  PageHeld held;                   // what the platform holds of it
  // Windows, for PageOpen::missing_left_aside: the name, in the page's
  // folder, of the file that holds the old page's text.
  const PathChar* left_aside = nullptr;
};

enum class PageOpen {
  opened,
  cannot_open,         // missing, unreachable, or a link not to be followed
  not_a_regular_file,  // a directory, FIFO, device or the like
  name_too_long,
  // Windows: the page's name names no file, and beside it is the old
  // page's text under a private name, where an earlier version of calpage
  // moved it for an instant and a kill left it (left_aside names it).
  missing_left_aside,
};

// True when every name a run makes beside the page (its copy's, and a
// private one) fits in a path's buffer; false, with the reason kept, when
// one would not, before anything is made.
bool names_fit(const Page& page);

// Opens the page name for binary reading, never blocking, and enters its
// directory. Links are followed (POSIX: component by component, each
// directory entered once; a link owned by neither the super-user nor the
// runner only to a file of the link's own owner). The path of the file
// reached goes into path. Closes what page held before.
PageOpen open_page(const PathChar* name, std::span<PathChar> path, Page& page);

// True while the page's name, in its directory, still names the file that
// was opened, with the state it had then.
bool page_unchanged(const Page& page);

// The run's own temporary file beside the page, open for binary writing.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  // A copy still open here is one the run gave up: it is removed (if its
  // name still names it) and closed.
  ~Temporary();

  std::FILE* file = nullptr;
  FileIdentity identity{};
  const PathChar* path = nullptr;  // beside the page's, set even on failure
  bool waited = false;             // for another run: the page may be replaced
  CopyHeld held;                   // what the platform holds of it
};

enum class Take {
  taken,
  cannot_open,   // cannot be created, or something not to be removed is there
  cannot_lock,   // the file system gives no lock; nothing is left behind
  cannot_write,  // Windows: the page's security or attributes cannot be
                 // read, or given to the new copy, which is removed again
};

// Creates the run's own temporary file at path, beside the page, through
// the page's directory: owner-only, empty, of the page's owner and group
// where the process may give them, and held against other runs until it
// is closed. What stands at path is never written through: a regular file
// that no run holds is removed first (a run that holds it is waited for,
// until the deadline); the page itself, a link, or anything but a regular
// file is refused. Closes what temporary held before. Windows closes the
// page while it waits (an open file is one that the rename of the run
// waited for may not replace there) and opens it again once the copy is
// taken; a page not found as it was stays closed, and page_unchanged is
// then false.
Take take_temporary(Page& page, const PathChar* path, const Deadline& deadline,
                    Temporary& temporary);

// What a run would meet where it makes its copy, as --check tells it.
enum class CopyPlace {
  free,           // nothing stands at the temporary name
  stale_copy,     // a copy that a run left: a run removes it
  held,           // a copy that a run at work holds: a run waits for it
  kept_aside,     // something a run may not remove: its copy takes a
                  // private name instead
  the_page,       // the page's own name: a run fails
  refused,        // something a run may not remove, nor bypass: it fails
  name_taken,     // another user's file, or no regular file, at the
                  // private name or the second name a run needs: it fails
  folder_closed,  // the runner may not make files in the page's folder
  read_only,      // the page's file system is mounted read-only
  // No rename may replace the page, for one of these reasons:
  sticky_folder,       // a sticky folder, neither the page nor it the runner's
  page_immutable,      // the page is immutable (Linux's chattr +i)
  page_append_only,    // the page is append-only (chattr +a)
  folder_immutable,    // the page's folder is immutable (chattr +i)
  folder_append_only,  // the page's folder is append-only (chattr +a): a
                       // copy may be made, but neither renamed nor removed
};

// Looks at what a run would meet in making its copy at path beside the
// page, creating, opening for writing and changing nothing.
CopyPlace look_at_copy_place(const Page& page, const PathChar* path);

// How many names the page has besides the one a run renews it under (its
// other hard links, which keep the old page), as --check tells it.
std::uint64_t other_names(const Page& page);

// Whose a run's copy would be, as --check tells it: the page's owner and
// group, or the runner's group where it may not give the copy the page's;
// a run that cannot give it the page's owner refuses the page.
struct Ownership {
  bool owner_changes = false;  // the runner cannot give the page's owner
  bool group_changes = false;  // of another group than the page's
  bool group_bits = false;     // the page's group bits (or mask) give any
  bool acls = true;            // the file system keeps access control lists
  std::uint32_t owner = 0;     // the page's owner and group
  std::uint32_t group = 0;
  std::uint32_t runner = 0;
  const char* reason = nullptr;  // why there are no access control lists
};

// Looks at whose a run's copy of the page would be, creating nothing.
Ownership look_at_ownership(const Page& page);

// True when the copy has the page's owner. False, with the reason kept
// (the system's for refusing the owner), otherwise: the run then refuses
// the page before it writes anything, on every file system, since no one
// else's rights could then be kept exactly.
bool rights_kept(const Page& page, const Temporary& temporary);

// What a run does with a file that an earlier run left beside the page.
enum class LeftoverFate {
  removed,          // a run removes it
  held,             // a run at work holds it: a run leaves it to that run
  kept,             // not a file a run may remove: a run leaves it
  old_page,         // Windows: the old page that an earlier version of calpage
                    // left under a private name: a run leaves it
  given_page_name,  // POSIX: at the private name, written as late as the
                    // page or later, so that it may hold a save: a run
                    // gives it the page's name and renews it
  older_version,    // POSIX: a copy under a random name, as an older
                    // version made them: a run leaves it, to be removed
                    // by hand
  not_a_file,       // Windows: no regular file (a link, say) at a private
                    // name that an earlier version of calpage used: a run
                    // leaves it
};

// Told of each file that a run left beside the page: its name in the
// page's folder (UTF-8), its size, whether it is the copy kept at the
// temporary name, and what a run does with it.
class LeftoverReport {
 public:
  virtual void leftover(const char* name, std::uint64_t size, bool kept_copy,
                        LeftoverFate fate) = 0;

 protected:
  ~LeftoverReport() = default;
};

// Reports what a run left beside the page: the copy at the temporary name
// (path), and copies under the page's private names; creating, opening for
// writing and changing nothing.
void look_at_leftovers(const Page& page, const PathChar* path,
                       LeftoverReport& report);

// Closes the temporary file and leaves it, with what was written, beside
// the page. False when the close failed.
bool keep_temporary(Temporary& temporary);

// Removes the temporary file and closes it: the run starts over.
void drop_temporary(const Page& page, Temporary& temporary);

enum class Commit {
  replaced,       // the page is the new one, on disk
  cannot_write,   // attributes, sync or close failed
  page_changed,   // the page changed during the run; nothing was replaced
  cannot_rename,  // the page could not be replaced (on Windows, waiting)
  name_taken,     // after the rename the page's name names another file
  not_durable,    // replaced, but the directory could not be synced
  acl_not_kept,   // not replaced: the page's access control list is one
                  // this build cannot give the copy
  saves_aside,    // saves came faster than the run could give them back:
                  // the newest stands at the temporary's path, for the
                  // next run to give the page's name
};

// Puts the temporary file in the page's place: gives it the page's
// attributes, writes it to disk, checks the page is unchanged, renames it
// over the page while still holding it, makes the rename durable and
// closes it. On Windows, waits out files that other programs hold open,
// until the deadline. The order is replace/commit.cc's, the same on every
// platform.
Commit commit(Page& page, Temporary& temporary, const Deadline& deadline);

}  // namespace platform

#endif
