// The file operations that differ between platforms. One source file per
// platform implements them; the rest of the tool reads the same everywhere.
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

// Room for the text of one command-line argument: none where arguments are
// bytes already, their UTF-8 on Windows, whose command line is at most
// 32767 UTF-16 code units long.
#ifdef _WIN32
inline constexpr std::size_t max_argument_text = 3 * 32768;
#else
inline constexpr std::size_t max_argument_text = 1;
#endif

// True for a character that separates the components of a path.
bool is_separator(PathChar c);

// Where the last component of path starts.
std::size_t file_name_start(PathView path);

// What makes a file itself, whatever names it has.
struct FileIdentity {
  std::uint64_t volume;
  std::uint64_t index;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a run checks again before it replaces the page: the same file, of
// the same size and modification time.
struct FileState {
  FileIdentity identity;
  std::uint64_t size;
  std::int64_t modified;  // in the platform's finest unit
  friend bool operator==(const FileState&, const FileState&) = default;
};

enum class PageOpen { opened, cannot_open, not_a_regular_file, name_too_long };

struct OpenedPage {
  std::FILE* file;
  FileState state;
};

// Opens the page name for binary reading, never blocking. A symbolic link
// is followed to the file it finally names, whose path goes into target
// (name itself otherwise). Refuses anything but a regular file.
PageOpen open_page(const PathChar* name, std::span<PathChar> target,
                   OpenedPage& page);

// Creates the run's own temporary file at name, owner-only and empty, and
// holds it against other runs until it is closed. What stands at name is
// never written through: a stale regular file that no run holds is removed
// first; the page itself, a link, or anything but a regular file is
// refused, as is a file another run holds. Null on refusal or failure.
std::FILE* create_temporary(const PathChar* name, const FileIdentity& page);

// Gives file the page's permission bits, its owner and group, access
// control list and extended attributes, as far as the process may set
// them. False when something that makes the page no more open than before
// could not be set.
bool copy_attributes(std::FILE* page, std::FILE* file);

// Writes what the system holds of file to disk.
bool sync(std::FILE* file);

// True while name still names the page that was opened, unchanged.
bool unchanged(const PathChar* name, const FileState& state);

enum class Replacement { done, rename_failed, close_failed };

// Puts the temporary file from in the place of the file to, in one step
// that leaves to either old or new, makes the change durable and closes
// temporary, which it takes over, in the order the platform needs to hold
// the temporary file against other runs until it is in place.
Replacement replace(std::FILE* temporary, const PathChar* from,
                    const PathChar* to);

// A write past a file-size limit is to fail, not to end the process.
void ignore_file_size_signal();

// Breaks the current time down into the local date; false when the clock
// cannot be read or the platform's calendar cannot represent it.
bool local_time_now(std::tm& local);

// The text an argument stands for in messages and in the page, terminated:
// the bytes given on POSIX, UTF-8 on Windows (written into buffer).
const char* text_of(const PathChar* argument, std::span<char> buffer);

// Writes one formatted message line to standard output: bytes as they are
// on POSIX; on Windows UTF-16 to a console, UTF-8 to a file or pipe.
void write_message(const char* format, std::va_list args);

// Raw reads and writes of a stream's descriptor, past the stream's own
// buffer and lock; the stream itself must hold nothing buffered.

// Reads at most buffer.size() bytes of file in one call; returns how many
// were read, 0 at the end of the file, -1 on a failure.
std::ptrdiff_t read_descriptor(std::FILE* file, std::span<char> buffer);

// Writes all of bytes to file, in as many calls as the system needs;
// false on a failure.
bool write_descriptor(std::FILE* file, std::string_view bytes);

}  // namespace platform

#endif
