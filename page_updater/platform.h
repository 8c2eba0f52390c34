// The file operations that differ between platforms. One source file per
// platform implements them; the rest of the tool reads the same everywhere.
//
// A run holds its page through the page's directory, entered once; makes
// its temporary file beside the page, through that directory; and commits
// it in the page's place in one step that owns the whole finishing order.
#ifndef CALPAGE_PLATFORM_H
#define CALPAGE_PLATFORM_H

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>

namespace platform {

// File names are UTF-16 on Windows and bytes elsewhere.
#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif
using PathView = std::basic_string_view<PathChar>;

// The longest path name the platform takes, in code units, its terminator
// included.
#ifdef _WIN32
inline constexpr std::size_t max_path = 32768;
#else
inline constexpr std::size_t max_path = PATH_MAX;
#endif

// Where the last component of path starts.
std::size_t file_name_start(PathView path);

// What makes a file itself, whatever names it has.
struct FileIdentity {
  std::uint64_t volume;
  std::uint64_t index_high;  // the upper half of a 128-bit file ID, or 0
  std::uint64_t index;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A moment of a file's life, seconds and nanoseconds kept apart, so that
// any time the file system can store compares exactly.
struct FileTime {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// What a run checks again before it replaces the page: the same file, of
// the same size, written and changed (its attributes included) at the same
// times.
struct FileState {
  FileIdentity identity;
  std::uint64_t size;
  FileTime modified;
  FileTime changed;  // status change; Windows: its change time where known
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The moment a run stops waiting for other runs and for files that others
// hold open: 10 seconds after it started.
struct Deadline {
  std::int64_t milliseconds;  // on the platform's steady clock
};
inline constexpr int wait_seconds = 10;
Deadline deadline_from_now();
bool passed(const Deadline& deadline);

// The page as a run holds it: the directory that holds the page's file,
// entered once (POSIX: a descriptor of it; Windows: unused), the file open
// for binary reading, its state when opened, and its path as messages name
// it: the name as given, or the path its links lead to.
class Page {
 public:
  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page();  // closes what is open

  std::FILE* file = nullptr;
  FileState state{};
  // POSIX: its owner, group and mode when opened; a change of them since
  // shows in its change time.
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
  std::intptr_t directory = -1;
  const PathChar* path = nullptr;  // in the buffer given to open_page
};

enum class PageOpen {
  opened,
  cannot_open,         // missing, unreachable, or a link not to be followed
  not_a_regular_file,  // a directory, FIFO, device or the like
  name_too_long,
};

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
  ~Temporary();  // closes it, and leaves it where it is

  std::FILE* file = nullptr;
  FileIdentity identity{};
  const PathChar* path = nullptr;  // beside the page's, set even on failure
  bool owner_kept = false;         // it has the page's owner already
  bool group_kept = false;         // and the page's group
  bool waited = false;             // for another run: the page may be replaced
};

enum class Take {
  taken,
  cannot_open,  // cannot be created, or something not to be removed is there
  cannot_lock,  // the file system gives no lock; nothing is left behind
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
};

// Puts the temporary file in the page's place: gives it the page's
// attributes, writes it to disk, checks the page is unchanged, renames it
// over the page while still holding it, makes the rename durable and
// closes it. On Windows, waits out files that other programs hold open,
// until the deadline.
Commit commit(Page& page, Temporary& temporary, const Deadline& deadline);

// Prepares a run before any file is opened: reads the time-zone rules, and
// makes a write past a file-size limit fail instead of ending the process.
void prepare_run();

// Breaks the current time down into the local date; false when the clock
// cannot be read or the platform's calendar cannot represent it.
bool local_time_now(std::tm& local);

// The texts a run shows in messages and in the page, each with a buffer
// of its own where they are converted.
enum class Text { page, temporary, path, url };

// The UTF-8 text a name or argument stands for in messages and in the
// page: the bytes given on POSIX (taken to be UTF-8 already); on Windows
// converted from UTF-16 into the buffer kept for which, and valid until
// that buffer's next conversion. Terminated.
const char* utf8_of(const PathChar* text, Text which);

// Writes one formatted message line to standard output: bytes as they are
// on POSIX; on Windows UTF-16 to a console, UTF-8 to a file or pipe. With a
// reason, the line ends with ": " and the reason before its line end.
void write_message(const char* format, std::va_list args,
                   const char* reason = nullptr);

// The system's reason for the step that failed last, in its own words and
// in UTF-8, without a line end ("Read-only file system"); nullptr when the
// failure kept none.
const char* failure_reason();

// Raw reads and writes of a stream's descriptor, past the stream's own
// buffer and lock; the stream itself must hold nothing buffered.

// Reads at most buffer.size() bytes of file in one call; returns how many
// were read, 0 at the end of the file, -1 on a failure.
std::ptrdiff_t read_descriptor(std::FILE* file, std::span<char> buffer);

// Writes all of bytes to file, in as many calls as the system needs;
// false on a failure.
bool write_descriptor(std::FILE* file, std::string_view bytes);

#ifdef _WIN32
// Console and log (console_win32.cc).

// Started from Explorer (a double-click: the console is the program's
// own, and standard input is that console), tells how calpage is used and
// waits for a key; started in any other way, returns at once.
void hold_own_console();

// calpage --log: makes standard output calpage.log in the folder of page,
// appended to, and starts its line with the local date and time
// ("2026-01-31 00:01:02 "), once a run. False, with standard output left
// as it was, when the log cannot be opened.
bool begin_log_line(const wchar_t* page);
#endif

}  // namespace platform

#endif
