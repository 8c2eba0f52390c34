// What the end-to-end tests of the page's replacement share: pages, the
// fixture that runs the binary on them, and reading and holding a run
// under strace.
#ifndef CALPAGE_PAGE_TEST_SUPPORT_H
#define CALPAGE_PAGE_TEST_SUPPORT_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

inline const std::string block_page =
    "<p>\n" + start + "old\n" + end + "</p>\n";
inline const std::string plain_page = "<p>no calendar here</p>\n";

inline std::string block_page_for(const LocalDate& date,
                                  Mode mode = Mode::highlight,
                                  std::string_view url = "") {
  return "<p>\n" + start + table_for(date, mode, url) + end + "</p>\n";
}

#ifndef _WIN32
// Why this build or machine cannot test a save that lands during a run's
// commit: the portable build renames over the page, where no exchange
// keeps a late save, or strace cannot stop the run (see strace_injects);
// empty when it can.
inline std::string cannot_hold_a_commit() {
#ifdef CALPAGE_PORTABLE
  return "the portable build renames over the page: no exchange keeps an "
         "editor's late save";
#else
  return strace_injects() ? "" : "strace cannot inject faults here (inject=)";
#endif
}

// Waits until the run that strace stops with an injected SIGSTOP is held,
// as its trace says, and returns the process ID to send SIGCONT to, or -1
// when the run is not held within 10 s.
int held_run(const fs::path& trace);

// Follows a run that strace stops again and again (signal=SIGSTOP:when=N+),
// led by the process strace: waits until the trace shows one stop more
// than seen, counts it and returns the stopped process's ID; 0 when the
// run ended first, -1 when neither came within 60 s.
int next_stop(const fs::path& trace, int strace, int& seen);

// True when process pid sleeps in the kernel in a function whose name
// holds what ("nanosleep": a pause; "pipe": a read of an empty pipe), as
// its wait channel in /proc names it on every architecture and under an
// emulator.
bool waits_in(int pid, const std::string& what);

// How many times the trace shows a process stopped by SIGSTOP, and the
// last one stopped.
struct Stops {
  int count;
  int last;
};
Stops stops_in(const fs::path& trace);

// A run that strace stops at the sync of its copy, so that it holds the
// copy: strace's process, and the stopped run's (-1 when it was not
// stopped within 10 s), to send SIGCONT or SIGKILL to.
struct HeldRun {
  int strace;
  int stopped;
  RunOptions options;
};
#endif

class PageReplacementTest : public TempDirTest {
 protected:
  // True when the page holds block_page renewed for a day around now.
  bool renewed(const fs::path& page, const LocalDate& before,
               Mode mode = Mode::highlight, std::string_view url = "") {
    return is_renewed(read_file(page), "", before, mode, url);
  }

  // True when text is head followed by block_page renewed for a day
  // around now.
  static bool is_renewed(const std::string& text, const std::string& head,
                         const LocalDate& before, Mode mode = Mode::highlight,
                         std::string_view url = "") {
    return text == head + block_page_for(before, mode, url) ||
           text == head + block_page_for(today(), mode, url);
  }

  // Whether a run ended as a renewal (status 1, nothing printed), its
  // page index.htm (in folder, dir_ unless given) is head followed by
  // block_page renewed for a day around now, and nothing else is left
  // beside the page; what differs, if not.
  ::testing::AssertionResult renewed_alone(const RunResult& result,
                                           const std::string& head,
                                           const LocalDate& before,
                                           const fs::path& folder = {}) {
    if (result.status != 1 || !result.output.empty())
      return ::testing::AssertionFailure()
             << "status " << result.status << ", printed \"" << result.output
             << "\"";
    const fs::path& where = folder.empty() ? dir_ : folder;
    std::string page = read_file(where / "index.htm");
    if (!is_renewed(page, head, before))
      return ::testing::AssertionFailure() << "the page holds: " << page;
    std::vector<std::string> names = names_in(where);
    if (names != std::vector<std::string>{"index.htm"}) {
      ::testing::AssertionResult left = ::testing::AssertionFailure();
      left << "beside the page:";
      for (const std::string& name : names)
        if (name != "index.htm") left << " " << name;
      return left;
    }
    return ::testing::AssertionSuccess();
  }

  // The binary, copied where every user can run it: the build may lie
  // where only its owner can reach (a private checkout).
  fs::path binary_for_every_user() {
    fs::path copy = scratch("calpage");
    if (!fs::exists(copy)) {
      fs::copy_file(calpage_binary(), copy);
      fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    }
    return copy;
  }

#ifndef _WIN32
  // Starts calpage with args under strace's injection: held where a
  // SIGSTOP injected stops it (stopped is then its process ID), or slowed
  // down by a delay. Its trace and output are named for name.
  HeldRun start_held(const std::vector<std::string>& args,
                     const std::string& injection,
                     const std::string& name = "held") {
    return start_held(args, std::vector<std::string>{"-e", injection}, name);
  }

  // The same with strace's options given whole (several injections), the
  // binary, if not calpage_binary(), and the folder it starts in, if not
  // dir_.
  HeldRun start_held(const std::vector<std::string>& args,
                     const std::vector<std::string>& strace_options,
                     const std::string& name, const fs::path& binary = {},
                     const fs::path& folder = {}) {
    fs::path trace = scratch("trace-" + name);
    fs::remove(trace);
    HeldRun run{-1,
                -1,
                {.directory = folder.empty() ? dir_ : folder,
                 .wrapper = under_strace(strace_options, trace.string()),
                 .output = scratch("stdout-" + name),
                 .binary = binary}};
    run.strace = start_calpage(args, run.options);
    for (const std::string& option : strace_options)
      if (option.find("signal=SIGSTOP") != std::string::npos) {
        run.stopped = held_run(trace);
        break;
      }
    return run;
  }

  // Starts calpage with args, held at the sync of its copy.
  HeldRun start_held_at_copy_sync(const std::vector<std::string>& args,
                                  const std::string& name = "held") {
    return start_held(args, "inject=fsync:signal=SIGSTOP:when=1", name);
  }

  // How runs started together ended: how many failed (a status but 0, or
  // a message), the last message of one that failed, and how long they
  // took from their release.
  struct Together {
    int failed = 0;
    std::string said;
    std::chrono::steady_clock::duration took{};
  };

  // Starts `runs` runs of `calpage --distinct-status index.htm` in
  // folder, as like says (its user and binary), each held at a gate (a
  // FIFO any user may read) until all are started, then lets them go at
  // once and waits for them all.
  Together run_together(const fs::path& folder, int runs,
                        const RunOptions& like = {});
#endif

  // Every file under dir_ whose name ends in .tmp.
  std::vector<fs::path> temporary_files() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      if (entry.path().filename().string().ends_with(".tmp"))
        found.push_back(entry.path());
    return found;
  }
};

#ifndef _WIN32
// The value of a file's extended attribute, or "(none)".
std::string attribute_of(const fs::path& file, const char* name);

// Runs command, setfacl's: true when it set the access control lists;
// false when setfacl is missing or the file system refuses them, which is
// a failure under CALPAGE_REQUIRE_ALL_TESTS (the test is then skipped).
bool acls_set(const std::string& command);

// Why this test cannot act as user in folder: it is not root, or user may
// not search a folder on the way there (a private TMPDIR, a checkout in a
// 0700 folder), which the reason names; empty when it can. A test that
// runs calpage or anything else as another user skips with it.
std::string cannot_act_as(unsigned user, const fs::path& folder);

// True when user, with the group of its own number and the supplementary
// groups given (no others), may open file for reading.
bool readable_as(unsigned user, const fs::path& file,
                 const std::vector<unsigned>& groups = {});

// The same for writing, opened to append and left as it is.
bool writable_as(unsigned user, const fs::path& file,
                 const std::vector<unsigned>& groups = {});

// One system call of the trace, as strace -f prints it.
struct Call {
  std::string name;
  std::string arguments;
  long result;
};

std::vector<Call> calls_in(const fs::path& trace);

// The pause a call of the nanosleep family asks for, in milliseconds; -1
// for any other call.
long pause_of(const Call& call);

#endif

#endif
