// Helpers shared by the tests: a temporary directory, whole-file reading and
// writing, a fixed clock, and running the real binary.
#ifndef CALPAGE_TEST_SUPPORT_H
#define CALPAGE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "month_table/month_table.h"
#include "page_updater/page/marker_scan.h"
#include "page_updater/page/streams.h"
#include "test_doubles.h"

namespace fs = std::filesystem;

// A message's line end: standard output is a text stream on Windows.
#ifdef _WIN32
inline const std::string newline = "\r\n";
#else
inline const std::string newline = "\n";
#endif

// The marker lines of a block, as pages write them.
inline const std::string start = "<!-- Insert Calender Below -->\n";
inline const std::string end = "<!-- Insert Calender Above -->\n";

struct RunResult {
  int status;
  std::string output;
};

// How a test runs the binary, in designated initialisers: a field left
// out keeps its default.
struct RunOptions {
  fs::path directory = {};                // where the run starts
  std::vector<std::string> wrapper = {};  // a command that runs the binary
  long long file_size_limit = -1;         // bytes a written file may reach
  fs::path output = {};                   // where standard output is caught
  int user = -1;                          // another user to run as (as root)
  std::vector<unsigned> groups = {};      // that user's supplementary groups
  fs::path binary = {};                   // what runs, if not calpage_binary()
};

// A fresh directory for each test, removed after it: dir_ is where the
// test's files go; what a run prints is caught beside it, in root_.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A path under dir_ from its name in UTF-8.
  fs::path path(std::string_view name) const {
    return dir_ / fs::path(std::u8string(name.begin(), name.end()));
  }
  // A file of the test's own outside dir_.
  fs::path scratch(std::string_view name) const { return root_ / name; }
  // Runs the binary with args in dir_.
  RunResult run(const std::vector<std::string>& args) const;

  fs::path root_;
  fs::path dir_;
};

std::string read_file(const fs::path& path);

// The names in folder, the hidden ones included, sorted.
std::vector<std::string> names_in(const fs::path& folder);

// Removes everything in folder, which stays, so that a table's next case
// starts in an empty one.
void empty_folder(const fs::path& folder);

// Polls condition every millisecond until it holds or limit has passed;
// true when it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs each_case(0) to each_case(count - 1) on threads of their own, as
// many at once as the machine has cores for (three for each: a case's
// runs and its watcher), and returns when all have ended. Each case works
// in a folder and on files of its own, and names itself in its checks,
// which count as the test's own; it never asks HasFailure(), which reads
// the failures while another case may be adding one. A program a case
// runs is written before: one written while another case starts a run
// stays open for writing in that run, and cannot be started.
void side_by_side(std::size_t count,
                  const std::function<void(std::size_t)>& each_case);

// Owns a FILE*. close() reports whether the stream ended cleanly; the
// destructor closes what is still open and ignores the outcome.
class File {
 public:
  File() = default;
  explicit File(std::FILE* file) : file_(file) {}
  File(File&& other) noexcept : file_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  std::FILE* release();
  bool close();

 private:
  std::FILE* file_ = nullptr;
};

// A new, empty file open for reading and writing, removed when closed.
File temporary_stream();

// A stream open for reading on bytes that no stdio call has touched yet,
// so that its buffering may still be set.
File stream_holding(std::string_view bytes);
void write_file(const fs::path& path, std::string_view bytes);

// The local date of a calendar day, its weekday computed independently.
LocalDate date_of(int year, unsigned month, unsigned day);

// The table write_month_table gives for date in the given mode.
std::string table_for(const LocalDate& date, Mode mode = Mode::highlight,
                      std::string_view url = "",
                      LineEnd line_end = LineEnd::lf);

// The local date now, under the TZ this process has.
LocalDate today();
void set_time_zone(const char* tz);
void unset_time_zone();

// Runs the calpage binary with args after argv[0] and returns its exit
// status and standard output, caught in options.output or else in a file
// beside the directory.
RunResult run_calpage(const std::vector<std::string>& args,
                      const RunOptions& options,
                      const std::string& program_name = "calpage");

// Starts the calpage binary as run_calpage does and returns its process ID
// without waiting for it; finish_calpage waits for it.
int start_calpage(const std::vector<std::string>& args,
                  const RunOptions& options);
RunResult finish_calpage(int pid, const RunOptions& options);

#ifndef _WIN32
// True when a started run has ended; it is still to be finished.
bool run_ended(int pid);

// A run started with start_calpage leads a process group of its own, its
// wrapper (strace) and the binary under it. A test that gives up on it
// ends that whole group, and waits for its leader.
void end_run(int pid, const RunOptions& options);

// Waits for a started run up to limit, a bound on a run that hangs, not a
// measure of the machine's speed: a run not ended by then is ended with
// its whole group, and the result is empty.
std::optional<RunResult> finish_calpage_within(int pid,
                                               const RunOptions& options,
                                               std::chrono::seconds limit);

// Ends every run that a test started and left unfinished (after a failed
// assertion, say), so that no process outlives its test; false when there
// was one.
bool end_unfinished_runs();
#endif

#ifdef _WIN32
// Windows' text for error, without its line end or full stop.
std::wstring system_text(unsigned long error);
#endif

// What a failure's line ends with under --distinct-status when the file
// is missing, and when the name is taken: ": " and the system's reason.
std::string reason_missing();
std::string reason_exists();

// Where the binary under test is.
std::string calpage_binary();

// The same program built to wait short_wait_seconds, not 10, for other
// runs and for files others hold: for the tests that wait a wait out.
inline constexpr int short_wait_seconds = CALPAGE_SHORT_WAIT_SECONDS;
std::string short_wait_binary();

// The emulator a build for another architecture runs its programs under
// (qemu-user, through cmake/run-under-qemu), which then starts calpage
// too; empty where programs run as they are.
const std::vector<std::string>& emulator();

// True when command runs; when it does not, the test is to be skipped,
// unless CALPAGE_REQUIRE_ALL_TESTS is set, which makes it a failure.
bool tool_available(const char* command);

// True when strace is installed, may trace here, and can inject faults and
// delays into system calls (inject=); see tool_available.
bool strace_injects();

// A wrapper that runs the binary under strace with the given options,
// writing the trace to trace (or nowhere).
std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                      const std::string& trace = "/dev/null");

#endif
