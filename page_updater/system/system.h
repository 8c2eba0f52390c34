// What a run needs of its system beside the page's replacement: path
// names, the steady clock and the deadline, the local date, the command
// line's texts and its platform's own options, message lines, the console
// and raw descriptor I/O. One source per platform gives them
// (system_posix.cc; system_win32.cc and console_win32.cc).
#ifndef CALPAGE_SYSTEM_SYSTEM_H
#define CALPAGE_SYSTEM_SYSTEM_H

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>

// The program's entry point: wmain on Windows, whose arguments arrive as
// UTF-16 (the program is linked with -municode), main elsewhere.
#ifdef _WIN32
#define CALPAGE_MAIN wmain
#else
#define CALPAGE_MAIN main
#endif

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

// The moment a run stops waiting for other runs and for files that others
// hold open: seconds after it started.
struct Deadline {
  std::int64_t milliseconds;  // on the platform's steady clock
};
Deadline deadline_from_now(int seconds);
bool passed(const Deadline& deadline);
std::int64_t milliseconds_left(const Deadline& deadline);
void sleep_milliseconds(std::int64_t milliseconds);

// Growing pauses between tries at what another program holds: 1 ms at
// first, doubling up to longest (64 ms unless given), never past the
// deadline. No signal, timer or handler: the try is made again after each
// pause.
class Backoff {
 public:
  Backoff() = default;
  explicit Backoff(std::int64_t longest) : longest_(longest) {}

  // Waits once; false when the deadline has passed.
  bool wait(const Deadline& deadline) {
    std::int64_t left = milliseconds_left(deadline);
    if (left <= 0) return false;
    sleep_milliseconds(std::min(next_, left));
    next_ = std::min<std::int64_t>(2 * next_, longest_);
    return true;
  }

 private:
  std::int64_t next_ = 1;
  std::int64_t longest_ = 64;
};

// Prepares a run before any file is opened: reads the time-zone rules (on
// POSIX), and makes a write past a file-size limit fail instead of ending
// the process.
void prepare_run();

// Breaks the current time down into the local date; false when the clock
// cannot be read or the platform's calendar cannot represent it. Windows
// gives its own local time, whatever TZ holds.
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
// on POSIX; on Windows UTF-16 to a console, and to a file or pipe in the
// console's output code page (the OEM code page without a console), which
// PowerShell and type decode it with. With a reason, the line ends with
// ": " and the reason before its line end.
void write_message(const char* format, std::va_list args,
                   const char* reason = nullptr);

// The system's reason for the step that failed last, in its own words and
// in UTF-8, without a line end ("Read-only file system"); nullptr when the
// failure kept none.
const char* failure_reason();

#ifdef _WIN32
namespace win32 {
// Keeps error, or GetLastError(), as the reason of the failure at hand;
// called at the failing call, before cleanup can change the last error.
void keep_reason(unsigned long error);
void keep_reason();
}  // namespace win32
#else
// Keeps the system's error code as the reason for the failure at hand.
void keep_reason(int error);
#endif

// Forgets the reason kept: the failure at hand has none of its own, and an
// earlier step's reason, a wait's say, is not its reason.
void forget_reason();

// Keeps text, which lives for the whole run, as the reason for a refusal
// that no system error tells ("not a regular file"); a reason kept from
// an error later replaces it.
void keep_reason_text(const char* text);

// Raw reads and writes of a stream's descriptor, past the stream's own
// buffer and lock; the stream itself must hold nothing buffered.

// The descriptor under file, looked up once for all its reads and writes.
int descriptor_of(std::FILE* file);

// Reads at most buffer.size() bytes of fd in one call; returns how many
// were read, 0 at the end of the file, -1 on a failure.
std::ptrdiff_t read_descriptor(int fd, std::span<char> buffer);

// Writes all of bytes to fd, in as many calls as the system needs; false
// on a failure.
bool write_descriptor(int fd, std::string_view bytes);

// What the command line and the console have of their platform: one
// platform's own options and what a program started from Explorer does
// (system_posix.cc; console_win32.cc on Windows).

// "/?", Windows' own spelling of --help; on POSIX it names a page.
bool is_help_alias(const PathChar* argument);

// --log, which Windows alone has: the --distinct-status run, its line
// going to the dated log beside the page.
bool is_log_option(const PathChar* argument);

// The help's lines for the options this platform alone has ("" when it
// has none).
const char* own_options_help();

// calpage --log: the run's message line goes to the dated log in the
// folder of page, which lives for the whole run (begin_log_line).
void log_beside(const PathChar* page);

// Under --log, makes standard output calpage.log in the page's folder,
// appended to, and starts its line with the local date and time
// ("2026-01-31 00:01:02 "), once a run; standard output stays as it was
// when the log cannot be opened. Without --log, does nothing.
void begin_log_line();

// Started from Explorer (a double-click: the console is the program's
// own, and standard input is that console), tells how calpage is used and
// waits for a key; started in any other way, or on POSIX, returns at once.
void hold_own_console();

#ifdef _WIN32
// From now on, messages to a file or pipe are UTF-8, whatever the
// console's code page: calpage.log keeps every name.
void write_messages_in_utf8();
#endif

}  // namespace platform

#endif
