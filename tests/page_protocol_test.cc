// The real binary replacing real pages, step by step as strace shows and
// drives it: the order of its system calls, a failure or a kill at each
// of them, holds at a step while another process edits the page or takes
// the temporary name, runs that queue for one another up to the deadline,
// and runs that overlap.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "page_test_support.h"

namespace {

// The order that makes the replacement atomic and durable, read from the
// system calls of a run: the copy has the page's owner before anything is
// written to it; it is complete, has the page's attributes and is on disk
// before it is renamed; the page is checked just before, through its
// directory, and the name is checked again after; the directory is synced
// after the rename, and the copy stays open, and so locked, until then. The
// page's descriptor is only ever read.
TEST_F(PageReplacementTest, ReplacesInTheOrderThatMakesItAtomicAndDurable) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  std::string page = block_page;
  for (int i = 0; i < 3; ++i) page += start + "old\n" + end + "text\n";
  write_file(path("index.htm"), page);
  bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chown(path("index.htm").c_str(), 65534, 65534), 0);
  }
  RunResult result =
      run_calpage({path("index.htm").string()},
                  {.directory = dir_,
                   .wrapper = under_strace({"-e", "signal=none"},
                                           scratch("trace").string())});
  ASSERT_EQ(result.status, 1);
  std::vector<Call> calls = calls_in(scratch("trace"));

  long page_fd = -1, temporary_fd = -1, directory_fd = -1;
  std::ptrdiff_t first_write = -1, last_write = -1, owner = -1, attributes = -1,
                 temporary_sync = -1, page_check = -1, renamed = -1,
                 name_check = -1, directory_sync = -1, temporary_close = -1;
  int page_writes = 0;
  auto fd_of = [](const Call& call) {
    return std::strtol(call.arguments.c_str(), nullptr, 10);
  };
  auto names = [](const Call& call, const char* name) {
    return call.arguments.find(std::string("\"") + name + '"') !=
           std::string::npos;
  };
  for (std::ptrdiff_t i = 0; i < std::ssize(calls); ++i) {
    const Call& call = calls[static_cast<std::size_t>(i)];
    bool on_temporary = fd_of(call) == temporary_fd;
    if (call.name == "openat" && call.result >= 0) {
      if (names(call, "index.htm") && page_fd < 0) {
        page_fd = call.result;
        directory_fd = fd_of(call);
      }
      // Created at its name, exclusively.
      if (names(call, "index.tmp") &&
          call.arguments.find("O_EXCL") != std::string::npos)
        temporary_fd = call.result;
    } else if (call.name == "write") {
      if (on_temporary && first_write < 0) first_write = i;
      if (on_temporary) last_write = i;
      if (fd_of(call) == page_fd) ++page_writes;
    } else if (call.name.starts_with("fchown") && on_temporary) {
      owner = i;
    } else if (call.name == "fchmod" && on_temporary) {
      attributes = i;
    } else if (call.name == "fsync" && on_temporary) {
      temporary_sync = i;
    } else if (call.name == "fsync" && fd_of(call) == directory_fd) {
      directory_sync = i;
    } else if (call.name.find("stat") != std::string::npos &&
               fd_of(call) == directory_fd) {
      // Before the rename the page; after it the name that the rename
      // gave the old page, or the page's name.
      if (renamed < 0 && temporary_sync >= 0 && names(call, "index.htm"))
        page_check = i;
      if (renamed >= 0 && name_check < renamed) name_check = i;
    } else if (call.name.starts_with("rename")) {
      renamed = i;
    } else if (call.name == "close" && on_temporary && temporary_fd >= 0) {
      temporary_close = i;
    } else if (call.name == "close" && fd_of(call) == page_fd) {
      page_fd = -2;  // the number may be given to another file now
    }
  }
  ASSERT_GE(temporary_fd, 0);
  ASSERT_GE(directory_fd, 0) << "the page was not opened in its directory";
  EXPECT_EQ(page_writes, 0) << "the page's descriptor was written";
  EXPECT_GE(first_write, 0);
  if (as_root) {
    EXPECT_GE(owner, 0) << "the copy never took the page's owner";
    EXPECT_LT(owner, first_write) << "written before it had the owner";
  }
  EXPECT_GE(attributes, 0);
  EXPECT_LT(last_write, temporary_sync) << "written after its sync";
  EXPECT_LT(attributes, temporary_sync) << "attributes after the sync";
  EXPECT_GE(page_check, 0) << "page not checked after the sync";
  EXPECT_LT(page_check, renamed) << "page not checked before the rename";
  EXPECT_GE(renamed, 0);
  EXPECT_GT(name_check, renamed) << "name not checked after the rename";
  EXPECT_LT(renamed, directory_sync) << "directory not synced after rename";
  EXPECT_LT(directory_sync, temporary_close) << "closed before it was done";
}

// The page is opened without blocking, in case it is no regular file, and
// read as opened: a read that finds no data ready (EAGAIN, as some file
// systems answer a regular file's read without blocking) is made again
// once the descriptor blocks; one refused so while it blocks fails the
// run with the page kept. A run whose reads are ready changes nothing of
// the descriptor.
TEST_F(PageReplacementTest, ReadsThePageAgainBlockingWhenItWasNotReady) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  struct {
    const char* name;
    const char* injection;
    bool made_blocking;
    bool renews;
  } cases[] = {
      {"every read ready", "trace=all", false, true},
      {"the first read not ready", "inject=read:error=EAGAIN:when=1", true,
       true},
      {"not ready while blocking", "inject=read:error=EAGAIN:when=1..2", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : names_in(dir_)) fs::remove(path(name));
    write_file(path("index.htm"), block_page);
    fs::path trace = scratch("trace");
    LocalDate before = today();
    // Only the page's own calls: the time zone's file is read too.
    RunResult result =
        run_calpage({"index.htm"},
                    {.directory = dir_,
                     .wrapper = under_strace(
                         {"-P", path("index.htm").string(), "-e", c.injection},
                         trace.string())});
    if (c.renews) {
      EXPECT_TRUE(renewed_alone(result, "", before));
    } else {
      EXPECT_EQ(result.output, "Cannot read input file index.htm\n");
      EXPECT_EQ(read_file(path("index.htm")), block_page);
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{"index.htm"});
    }
    std::ptrdiff_t refused = -1, made_blocking = -1, read_after = -1;
    std::vector<Call> calls = calls_in(trace);
    for (std::ptrdiff_t i = 0; i < std::ssize(calls); ++i) {
      const Call& call = calls[static_cast<std::size_t>(i)];
      if (call.name == "read" && call.result < 0 && refused < 0) refused = i;
      if (call.name.starts_with("fcntl") &&
          call.arguments.find("F_SETFL") != std::string::npos &&
          call.arguments.find("O_NONBLOCK") == std::string::npos)
        made_blocking = i;
      if (call.name == "read" && made_blocking >= 0 && read_after < 0)
        read_after = i;
    }
    EXPECT_EQ(made_blocking >= 0, c.made_blocking);
    if (c.made_blocking) {
      EXPECT_LT(refused, made_blocking) << "made blocking before it was read";
      EXPECT_GT(read_after, made_blocking) << "not read again";
    }
  }
}

// In a folder the runner may write but not read (0300), which it can
// open only as a bare handle that cannot be synced, the rename is made
// durable all the same (Linux: the file system synced) before the run
// says the page is renewed; where that sync fails too, the run says so.
TEST_F(PageReplacementTest, RenewsDurablyInAFolderItMayNotRead) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP()
      << "the portable build enters a folder by opening it, without O_PATH";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  bool root = geteuid() == 0;
  if (std::string why = cannot_act_as(65534, root_); root && !why.empty())
    GTEST_SKIP() << why;
  fs::path site = path("site");
  struct {
    const char* name;
    std::string injection;
    int status;
    std::string output;
  } cases[] = {
      {"the folder's sync refused", "trace=fsync,syncfs,renameat2", 0, ""},
      {"the file system's sync failing too", "inject=syncfs:error=EIO", 1,
       // The C library's text (glibc's and musl's differ).
       std::string("Cannot write output file index.tmp: ") +
           std::strerror(EIO) + "\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(site);
    fs::create_directory(site);
    write_file(site / "index.htm", block_page);
    if (root) {
      ASSERT_EQ(chown(site.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown((site / "index.htm").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(site.c_str(), 0300), 0);
    const fs::path trace = scratch("trace");
    write_file(trace, "");
    if (root) {
      ASSERT_EQ(chown(trace.c_str(), 65534, 65534), 0);
    }
    LocalDate before = today();
    RunResult result = run_calpage(
        {"--distinct-status", "index.htm"},
        {.directory = site,
         .wrapper = under_strace({"-e", c.injection}, trace.string()),
         .output = scratch("stdout"),
         .user = root ? 65534 : -1,
         .binary = root ? binary_for_every_user() : fs::path()});
    ASSERT_EQ(chmod(site.c_str(), 0700), 0);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.output, c.output) << c.name;
    EXPECT_TRUE(renewed(site / "index.htm", before)) << c.name;
    if (c.status != 0) continue;
    // What follows the last rename: a sync that succeeded.
    std::vector<Call> calls = calls_in(trace);
    auto last_rename = std::find_if(calls.rbegin(), calls.rend(), [](auto& x) {
      return x.name.starts_with("rename") && x.result == 0;
    });
    ASSERT_NE(last_rename, calls.rend()) << c.name;
    bool synced = std::any_of(calls.rbegin(), last_rename, [](auto& x) {
      return (x.name == "fsync" || x.name == "syncfs") && x.result == 0;
    });
    EXPECT_TRUE(synced) << "reported renewed with the rename not on disk";
  }
}

// The page's size for the fault tests: a block, then enough text for seven
// reads of 512 bytes, the last a short one.
std::string seven_read_page() {
  std::string page = block_page;
  page.append(6 * 512 + 100 - page.size() - 1, 'r');
  return page + "\n";
}

// strace makes one step of the run fail, the way a disk, a file system or
// a busy page can: every failure is reported, and the page is kept. Paths
// are given whole, so that strace's -P can pick the calls on each file.
TEST_F(PageReplacementTest, ReportsEveryFailedStepAndKeepsThePage) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const std::string page = path("index.htm").string();
  const std::string temporary = path("index.tmp").string();
  struct {
    const char* name;
    std::vector<std::string> strace;
    std::string message;
    bool replaced;           // the failure comes after the rename
    bool copy_left = false;  // the copy stays at the temporary name
  } cases[] = {
      {"first read",
       {"-P", page, "-e", "inject=read:error=EIO:when=1"},
       "Cannot read input file " + page,
       false},
      {"a middle read",
       {"-P", page, "-e", "inject=read:error=EIO:when=4"},
       "Cannot read input file " + page,
       false},
      {"last read",
       {"-P", page, "-e", "inject=read:error=EIO:when=7"},
       "Cannot read input file " + page,
       false},
      {"the first write",
       {"-P", temporary, "-e", "inject=write:error=ENOSPC:when=1"},
       "Cannot write output file " + temporary,
       false},
      {"a write",
       {"-P", temporary, "-e", "inject=write:error=ENOSPC:when=2"},
       "Cannot write output file " + temporary,
       false},
      {"a read that a signal interrupts, made again",
       {"-P", page, "-e", "inject=read:error=EINTR:when=2"},
       "",
       true},
      {"a write that a signal interrupts, made again",
       {"-P", temporary, "-e", "inject=write:error=EINTR:when=1"},
       "",
       true},
      {"the list of the page's attributes",
       {"-e", "inject=flistxattr:error=EIO:when=1"},
       "Cannot write output file " + temporary,
       false},
      {"the list of the copy's attributes",
       {"-e", "inject=flistxattr:error=EIO:when=2"},
       "Cannot write output file " + temporary,
       false},
      {"the permission bits",
       {"-e", "inject=fchmod:error=EPERM"},
       "Cannot write output file " + temporary,
       false},
      {"the sync",
       {"-e", "inject=fsync:error=EIO:when=1"},
       "Cannot write output file " + temporary,
       false},
      {"the rename",
       {"-e", "inject=rename,renameat,renameat2:error=EBUSY"},
       "Cannot rename output file " + temporary + " to " + page,
       false,
       true},
      // After the rename the temporary file's descriptor names the page;
      // it is closed before the page's own.
      {"the close of the temporary file",
       {"-P", page, "-e", "inject=close:error=EIO:when=1"},
       "Cannot write output file " + temporary,
       true},
      // The directory's descriptor is the only one strace -P gives for it
      // that is synced.
      {"the sync of the directory",
       {"-P", dir_.string(), "-e", "inject=fsync:error=EIO"},
       "Cannot write output file " + temporary,
       true},
      // A file system that cannot sync a directory fails no run.
      {"a directory sync the file system cannot do",
       {"-P", dir_.string(), "-e", "inject=fsync:error=EINVAL"},
       "",
       true},
  };
  for (const auto& c : cases) {
    write_file(path("index.htm"), seven_read_page());
    fs::remove(path("index.tmp"));
    LocalDate before = today();
    RunResult result = run_calpage(
        {page}, {.directory = dir_, .wrapper = under_strace(c.strace)});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, c.message.empty() ? "" : c.message + "\n")
        << c.name;
    if (c.replaced) {
      std::string renewed_page = read_file(path("index.htm"));
      EXPECT_NE(renewed_page, seven_read_page()) << c.name;
      EXPECT_TRUE(renewed_page.find(table_for(before)) != std::string::npos ||
                  renewed_page.find(table_for(today())) != std::string::npos)
          << c.name;
    } else {
      EXPECT_EQ(read_file(path("index.htm")), seven_read_page()) << c.name;
    }
    EXPECT_EQ(fs::exists(path("index.tmp")), c.copy_left) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1 + c.copy_left)
        << c.name << ": a file left beside the page";
  }

  // A run that keeps the page checks the close of its copy as well.
  write_file(path("index.htm"), plain_page);
  fs::remove(path("index.tmp"));
  RunResult kept = run_calpage(
      {page}, {.directory = dir_,
               .wrapper = under_strace(
                   {"-P", temporary, "-e", "inject=close:error=EIO:when=1"})});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.output, "Cannot write output file " + temporary + "\n");
  EXPECT_EQ(read_file(path("index.htm")), plain_page);
  EXPECT_FALSE(fs::exists(path("index.tmp")));
}

// Under --distinct-status a failure's line ends with the system's reason
// for it, where a scheduler's log shows it; the plain lines stay as they
// are.
TEST_F(PageReplacementTest, DistinctStatusGivesTheSystemsReason) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  // Which open creates the copy: strace's -P sees no name relative to a
  // folder's descriptor.
  write_file(path("index.htm"), block_page);
  const fs::path trace = scratch("trace");
  run_calpage({"index.htm"}, {.directory = dir_,
                              .wrapper = under_strace({"-e", "trace=openat"},
                                                      trace.string())});
  std::vector<Call> opens = calls_in(trace);
  auto creation = std::find_if(opens.begin(), opens.end(), [](const Call& c) {
    return c.arguments.find("O_EXCL") != std::string::npos;
  });
  ASSERT_NE(creation, opens.end());
  std::string when = ":when=" + std::to_string(creation - opens.begin() + 1);
  struct {
    const char* error;
    std::vector<std::string> strace;
    std::string message;
  } cases[] = {
      {"EACCES",
       {"-e", "inject=openat:error=EACCES" + when},
       "Cannot open output file index.tmp: Permission denied"},
      {"EROFS",
       {"-e", "inject=openat:error=EROFS" + when},
       "Cannot open output file index.tmp: Read-only file system"},
      {"ENOSPC",
       {"-P", path("index.tmp").string(), "-e",
        "inject=write:error=ENOSPC:when=1"},
       "Cannot write output file index.tmp: No space left on device"},
  };
  for (const auto& c : cases) {
    for (bool distinct : {true, false}) {
      write_file(path("index.htm"), block_page);
      std::vector<std::string> args = {"index.htm"};
      if (distinct) args.insert(args.begin(), "--distinct-status");
      RunResult result = run_calpage(
          args, {.directory = dir_, .wrapper = under_strace(c.strace)});
      std::string expected = c.message;
      if (!distinct) expected.resize(expected.find(':'));
      EXPECT_EQ(result.status, 1) << c.error;
      EXPECT_EQ(result.output, expected + "\n") << c.error;
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.error;
      EXPECT_FALSE(fs::exists(path("index.tmp"))) << c.error;
    }
  }
}

// Systems differ in what opening a link as a folder, without following
// it, gives: Linux ELOOP or ENOTDIR, FreeBSD EMLINK, NetBSD EFTYPE (strace
// puts another in the place of Linux's). Whatever the error, a link on the
// page's path is followed.
TEST_F(PageReplacementTest, FollowsALinkWhateverErrorItsOpenGives) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  fs::create_directory(path("site"));
  fs::create_symlink("site", path("L"));
  write_file(path("site/index.htm"), block_page);
  const fs::path trace = scratch("trace");
  ASSERT_EQ(run_calpage({"L/index.htm"},
                        {.directory = dir_,
                         .wrapper = under_strace({"-e", "trace=openat"},
                                                 trace.string())})
                .status,
            1);
  std::vector<Call> opens = calls_in(trace);
  auto link_open = std::find_if(opens.begin(), opens.end(), [](const Call& c) {
    return c.arguments.find("\"L\"") != std::string::npos && c.result < 0;
  });
  ASSERT_NE(link_open, opens.end()) << "the link was never opened as a folder";
  std::string when = std::to_string(link_open - opens.begin() + 1);
  for (const char* error : {"EMLINK", "EINVAL", "ENXIO"}) {
    write_file(path("site/index.htm"), block_page);
    LocalDate before = today();
    RunResult result = run_calpage(
        {"L/index.htm"},
        {.directory = dir_,
         .wrapper = under_strace({"-e", std::string("inject=openat:error=") +
                                            error + ":when=" + when})});
    EXPECT_EQ(result.status, 1) << error;
    EXPECT_EQ(result.output, "") << error;
    EXPECT_TRUE(renewed(path("site/index.htm"), before)) << error;
    EXPECT_TRUE(fs::is_symlink(path("L"))) << error;
  }
}

// Where the file system refuses flock, the copy is held by a lock of the
// other kind; where it gives no lock at all, the run says so and leaves
// nothing behind.
TEST_F(PageReplacementTest, LocksWhereTheFileSystemRefusesFlock) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build has no open-file-description locks";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const std::string temporary = path("index.tmp").string();
  struct {
    const char* name;
    std::vector<std::string> strace;
    std::string message;
  } cases[] = {
      {"flock refused", {"-e", "inject=flock:error=ENOLCK"}, ""},
      {"flock unsupported", {"-e", "inject=flock:error=EOPNOTSUPP"}, ""},
      {"no lock of either kind",
       {"-P", temporary, "-e", "inject=flock:error=ENOLCK", "-e",
        "inject=fcntl,?fcntl64:error=ENOLCK:when=1"},
       "Cannot lock output file index.tmp\n"},
  };
  for (const auto& c : cases) {
    write_file(path("index.htm"), block_page);
    LocalDate before = today();
    RunResult result = run_calpage(
        {"index.htm"}, {.directory = dir_, .wrapper = under_strace(c.strace)});
    if (c.message.empty()) {
      EXPECT_TRUE(renewed_alone(result, "", before)) << c.name;
    } else {
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(result.output, c.message) << c.name;
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{"index.htm"})
          << c.name;
    }
  }
}

// Kills the run with SIGKILL at each of its calls on the page, the
// temporary file and their directory, one run per call: after every kill
// the page exists and is the old page or the complete new one, and the
// next run renews it and leaves nothing else beside it.
TEST_F(PageReplacementTest, LeavesTheOldOrTheNewPageWhenKilledAtAnyCall) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  std::string old_page;
  for (char letter = 'a'; letter < 'g'; ++letter)
    old_page +=
        start + "old\n" + end + "<p>" + std::string(400, letter) + "</p>\n";
  auto new_page = [&](const LocalDate& date) {
    std::string page;
    for (char letter = 'a'; letter < 'g'; ++letter)
      page += start + table_for(date) + end + "<p>" + std::string(400, letter) +
              "</p>\n";
    return page;
  };
  // strace follows the calls on the page, its temporary file and their
  // folder, each kill's in a folder of its own, named alike.
  auto page_in = [](const fs::path& folder) {
    return (folder / "index.htm").string();
  };
  auto paths_in = [&](const fs::path& folder) {
    return std::vector<std::string>{"-P", page_in(folder),
                                    "-P", (folder / "index.tmp").string(),
                                    "-P", folder.string()};
  };
  struct Kill {
    bool held;
    std::string call;
    int n;
  };
  std::vector<Kill> kills;

  // With the temporary name free, and held by a folder, which no run
  // removes: the copy then has a private name from its creation.
  for (bool held : {false, true}) {
    const fs::path folder = path(held ? "count-1" : "count-0");
    fs::create_directory(folder);
    if (held) fs::create_directory(folder / "index.tmp");
    write_file(folder / "index.htm", old_page);
    std::vector<std::string> trace_options = paths_in(folder);
    trace_options.insert(trace_options.end(), {"-e", "signal=none"});
    const fs::path trace = scratch(held ? "trace-1" : "trace-0");
    fs::remove(trace);
    ASSERT_EQ(
        run_calpage({page_in(folder)},
                    {.directory = folder,
                     .wrapper = under_strace(trace_options, trace.string())})
            .status,
        1);
    std::map<std::string, int> counts;
    for (const Call& call : calls_in(trace)) ++counts[call.name];
    ASSERT_GT(counts["renameat2"] + counts["renameat"] + counts["rename"], 0);
    for (const auto& [name, count] : counts)
      for (int n = 1; n <= count; ++n) kills.push_back({held, name, n});
  }

  // The kills side by side, each in its folder.
  side_by_side(kills.size(), [&](std::size_t number) {
    const Kill& k = kills[number];
    const std::string at = k.call + " #" + std::to_string(k.n) +
                           (k.held ? ", the temporary name held" : "");
    // Named as long as the folders counted in.
    char name[16];
    std::snprintf(name, sizeof name, "kill%03zu", number);
    const fs::path own = path(name);
    fs::create_directory(own);
    if (k.held) fs::create_directory(own / "index.tmp");
    const std::vector<std::string> expected_names =
        k.held ? std::vector<std::string>{"index.htm", "index.tmp"}
               : std::vector<std::string>{"index.htm"};
    write_file(own / "index.htm", old_page);
    LocalDate before = today();
    std::vector<std::string> options = paths_in(own);
    options.insert(options.end(),
                   {"-e", "inject=" + k.call +
                              ":signal=SIGKILL:when=" + std::to_string(k.n)});
    RunResult killed = run_calpage(
        {page_in(own)},
        {.directory = own,
         .wrapper = under_strace(options),
         .output = scratch("stdout-killed-" + std::to_string(number))});
    EXPECT_NE(killed.status, 0) << at;
    ASSERT_TRUE(fs::exists(own / "index.htm")) << "page missing after " << at;
    std::string left = read_file(own / "index.htm");
    EXPECT_TRUE(left == old_page || left == new_page(before) ||
                left == new_page(today()))
        << "torn page after a kill at " << at;
    RunResult next = run_calpage(
        {"index.htm"},
        {.directory = own,
         .output = scratch("stdout-next-" + std::to_string(number))});
    EXPECT_EQ(next.status, 1) << "after " << at;
    EXPECT_EQ(next.output, "") << "after " << at;
    EXPECT_TRUE(read_file(own / "index.htm") == new_page(before) ||
                read_file(own / "index.htm") == new_page(today()))
        << "after " << at;
    // One more run leaves the renewed page and nothing else.
    EXPECT_EQ(names_in(own), expected_names) << "after " << at;
  });
  std::printf("killed at each of %zu calls\n", kills.size());
}

// Runs that meet at every call of a commit that takes a lock or changes a
// name: one run is stopped just after such a call (strace, at each call of
// a lone run's trace in turn), and then a second run of the same page, one
// of a page that shares its temporary name (index.php), both of them, or
// an editor's save by rename comes; the first run is let go once the
// others have ended or are seen waiting (stopped at their first pause),
// and they are let go once it has ended. Every run ends renewed, none
// fails, the save is kept, and nothing is left beside the pages.
TEST_F(PageReplacementTest, RunsMeetingAtEveryLockAndRenameAllRenew) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const std::vector<std::string> traced = {
      "-e",
      "trace=flock,fcntl,openat,rename,renameat,renameat2,unlink,unlinkat,"
      "linkat",
      "-e", "signal=none"};
  write_file(path("index.htm"), block_page);
  fs::remove(scratch("trace"));
  ASSERT_EQ(run_calpage({"index.htm"}, {.directory = dir_,
                                        .wrapper = under_strace(
                                            traced, scratch("trace").string())})
                .status,
            1);
  // Each call that takes a lock or changes a name, by its number among the
  // calls of its name.
  std::vector<std::pair<std::string, int>> holds;
  std::map<std::string, int> counts;
  for (const Call& call : calls_in(scratch("trace"))) {
    int n = ++counts[call.name];
    bool locks = (call.name == "flock" &&
                  call.arguments.find("LOCK_UN") == std::string::npos) ||
                 (call.name == "fcntl" &&
                  call.arguments.find("F_OFD_SETLK") != std::string::npos);
    bool names = call.name.starts_with("rename") ||
                 call.name.starts_with("unlink") || call.name == "linkat" ||
                 (call.name == "openat" &&
                  call.arguments.find("O_CREAT") != std::string::npos);
    if (locks || names) holds.emplace_back(call.name, n);
  }
  ASSERT_GE(holds.size(), 4u) << read_file(scratch("trace"));
  struct Others {
    const char* name;
    std::vector<std::string> pages;  // the other runs'
    bool save;                       // an editor's save instead
  };
  const Others all_others[] = {
      {"the same page", {"index.htm"}, false},
      {"index.php", {"index.php"}, false},
      {"the same page and index.php", {"index.htm", "index.php"}, false},
      {"a save", {}, true},
  };
  const std::string head = "<p>saved meanwhile</p>\n";
  // Every meeting side by side with the others, each in a folder of its
  // own.
  std::vector<std::pair<std::size_t, const Others*>> meetings;
  for (std::size_t h = 0; h < holds.size(); ++h)
    for (const Others& others : all_others) meetings.emplace_back(h, &others);
  side_by_side(meetings.size(), [&](std::size_t number) {
    const auto& [name, n] = holds[meetings[number].first];
    const Others& others = *meetings[number].second;
    const std::string tag = std::to_string(number);
    const fs::path folder = path("meeting-" + tag);
    std::string at = name + " #" + std::to_string(n) + ", " + others.name;
    fs::create_directory(folder);
    write_file(folder / "index.htm", block_page);
    write_file(folder / "index.php", block_page);
    LocalDate before = today();
    HeldRun first = start_held(
        {"index.htm"},
        {"-e", "inject=" + name + ":signal=SIGSTOP:when=" + std::to_string(n)},
        "first-" + tag, {}, folder);
    ASSERT_GT(first.stopped, 0) << at << ": the first run was not held";
    std::vector<HeldRun> started;
    std::vector<int> stopped;
    if (others.save) {
      write_file(folder / "saved", head + block_page);
      fs::rename(folder / "saved", folder / "index.htm");
    }
    auto other_trace = [&](std::size_t i) {
      return scratch("trace-other-" + tag + "-" + std::to_string(i));
    };
    for (std::size_t i = 0; i < others.pages.size(); ++i) {
      fs::remove(other_trace(i));
      started.push_back(HeldRun{
          -1,
          -1,
          {.directory = folder,
           .wrapper = under_strace(
               {"-e", "inject=nanosleep,clock_nanosleep:signal=SIGSTOP:when=1"},
               other_trace(i).string()),
           .output =
               scratch("stdout-other-" + tag + "-" + std::to_string(i))}});
      started.back().strace =
          start_calpage({others.pages[i]}, started.back().options);
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
      int seen = 0;
      stopped.push_back(next_stop(other_trace(i), started[i].strace, seen));
      ASSERT_GE(stopped.back(), 0) << at << ": another run hangs";
    }
    kill(first.stopped, SIGCONT);
    std::optional<RunResult> first_result = finish_calpage_within(
        first.strace, first.options, std::chrono::seconds(60));
    ASSERT_TRUE(first_result) << at << ": the first run hangs";
    EXPECT_EQ(first_result->status, 1) << at << ": the first run";
    EXPECT_EQ(first_result->output, "") << at << ": the first run";
    for (int pid : stopped)
      if (pid > 0) kill(pid, SIGCONT);
    for (std::size_t i = 0; i < started.size(); ++i) {
      std::optional<RunResult> result = finish_calpage_within(
          started[i].strace, started[i].options, std::chrono::seconds(60));
      ASSERT_TRUE(result) << at << ": another run hangs";
      EXPECT_EQ(result->status, 1) << at << ": " << others.pages[i];
      EXPECT_EQ(result->output, "") << at << ": " << others.pages[i];
    }
    std::string page = read_file(folder / "index.htm");
    if (others.save) {
      EXPECT_TRUE(page == head + block_page || is_renewed(page, head, before))
          << at << ": " << page;
    } else {
      EXPECT_TRUE(is_renewed(page, "", before)) << at << ": " << page;
    }
    bool php_run = std::find(others.pages.begin(), others.pages.end(),
                             "index.php") != others.pages.end();
    if (php_run) {
      EXPECT_TRUE(renewed(folder / "index.php", before)) << at;
    }
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"index.htm", "index.php"}))
        << at;
  });
}

// Three runs of one page, each stopped by strace where the one before
// waits: the first holds its copy, written (stopped at its sync), while
// the second waits for it (stopped at its first pause); once the first has
// ended, the third takes the folder's lock (stopped just after), and the
// second, let go, waits again. A waiter holds no lock while it waits, so
// the third, let go, finds nothing of the page held: all renew, and
// neither of the last two waits its deadline (what a run waited is read
// from the pauses it asked for).
TEST_F(PageReplacementTest, NoWaiterHoldsALockAnotherRunWaitsFor) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), block_page);
  // Which of a lone run's flock calls takes the folder's lock.
  fs::remove(scratch("trace-lone"));
  ASSERT_EQ(run_calpage({"index.htm"}, {.directory = dir_,
                                        .wrapper = under_strace(
                                            {"-y", "-e", "trace=flock"},
                                            scratch("trace-lone").string())})
                .status,
            1);
  int folder_flock = 0;
  int flocks = 0;
  std::string folder = "<";
  folder += fs::canonical(dir_).string();
  folder += ">";
  for (const Call& call : calls_in(scratch("trace-lone"))) {
    if (call.name != "flock") continue;
    ++flocks;
    if (folder_flock == 0 && call.arguments.find(folder) != std::string::npos)
      folder_flock = flocks;
  }
  ASSERT_GT(folder_flock, 0) << read_file(scratch("trace-lone"));

  write_file(path("index.htm"), block_page);
  LocalDate before = today();
  HeldRun first = start_held_at_copy_sync({"index.htm"}, "first");
  ASSERT_GT(first.stopped, 0) << "the first run was not held at its sync";
  HeldRun second = start_held(
      {"index.htm"}, "inject=nanosleep,clock_nanosleep:signal=SIGSTOP:when=1+",
      "second");
  ASSERT_GT(second.stopped, 0) << "the second run never waited";
  kill(first.stopped, SIGCONT);
  std::optional<RunResult> first_result = finish_calpage_within(
      first.strace, first.options, std::chrono::seconds(60));
  ASSERT_TRUE(first_result) << "the first run hangs";
  HeldRun third = start_held(
      {"index.htm"},
      "inject=flock:signal=SIGSTOP:when=" + std::to_string(folder_flock),
      "third");
  ASSERT_GT(third.stopped, 0) << "the third run never took the folder's lock";
  int seen = 1;
  kill(second.stopped, SIGCONT);
  int stopped = next_stop(scratch("trace-second"), second.strace, seen);
  ASSERT_GE(stopped, 0) << "the second run hangs";
  kill(third.stopped, SIGCONT);
  while (stopped > 0) {
    kill(stopped, SIGCONT);
    stopped = next_stop(scratch("trace-second"), second.strace, seen);
  }
  std::optional<RunResult> second_result = finish_calpage_within(
      second.strace, second.options, std::chrono::seconds(60));
  std::optional<RunResult> third_result = finish_calpage_within(
      third.strace, third.options, std::chrono::seconds(60));
  ASSERT_TRUE(second_result && third_result) << "a run hangs";
  for (const RunResult& result :
       {*first_result, *second_result, *third_result}) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
  }
  for (const char* name : {"second", "third"}) {
    long paused = 0;
    for (const Call& call : calls_in(scratch(std::string("trace-") + name)))
      paused += std::max(pause_of(call), 0L);
    EXPECT_LT(paused, 9000) << "the " << name << " run waited its deadline";
  }
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"index.htm"});
}

// While the copy is written (strace holds the run after its first write) no
// one but its owner may read it, whatever the page allows.
TEST_F(PageReplacementTest, TheTemporaryFileIsOwnerOnlyWhileWritten) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), block_page);
  fs::permissions(path("index.htm"), fs::perms::all);
  const fs::path trace = scratch("trace");
  RunOptions options{
      .directory = dir_,
      .wrapper = under_strace({"-P", path("index.tmp").string(), "-e",
                               "inject=write:signal=SIGSTOP:when=1"},
                              trace.string()),
      .output = scratch("stdout")};
  pid_t pid = start_calpage({path("index.htm").string()}, options);
  pid_t held = held_run(trace);
  ASSERT_GT(held, 0) << "the run was not held at its first write";
  struct stat status {};
  bool seen = stat(path("index.tmp").c_str(), &status) == 0;
  kill(held, SIGCONT);
  RunResult result = finish_calpage(pid, options);
  ASSERT_TRUE(seen);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(fs::status(path("index.htm")).permissions(), fs::perms::all);
}

// Two saves by rename around the run's exchange with the page: one just
// before the exchange, one just before the run gives the first its name
// back (strace stops the run after it moved its copy to a private name,
// and again after the exchange). The newest save has the page's name and
// is renewed.
TEST_F(PageReplacementTest, KeepsTheNewestOfTwoSavesAroundTheExchange) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  write_file(path("index.htm"), block_page);
  auto save = [this](const std::string& text) {
    write_file(path("saved"), text + block_page);
    fs::rename(path("saved"), path("index.htm"));
  };
  HeldRun run =
      start_held({"index.htm"}, "inject=renameat2:signal=SIGSTOP:when=1..2");
  const fs::path trace = scratch("trace-held");
  int seen = 0;
  int stopped = next_stop(trace, run.strace, seen);
  ASSERT_GT(stopped, 0) << "the copy never moved to a private name";
  save("<p>first save</p>\n");
  kill(stopped, SIGCONT);
  stopped = next_stop(trace, run.strace, seen);
  ASSERT_GT(stopped, 0) << "the copy was never exchanged with the page";
  save("<p>second save</p>\n");
  kill(stopped, SIGCONT);
  LocalDate before = today();
  RunResult result = finish_calpage(run.strace, run.options);
  // The first save is the one the second replaced, as it would have been
  // without a run: nothing is left beside the page.
  EXPECT_TRUE(renewed_alone(result, "<p>second save</p>\n", before));
}

// A page saved again and again while a run is at work is read again after
// pauses that grow, not in a busy loop. strace stops the run at each sync
// of its copy, and an editor saves the page (by rename, as editors save)
// while it is stopped, at each of the first dozen syncs: every attempt
// finds the page changed. The run reads the page once more for each save,
// pauses before every new read, longer as the page keeps changing, and
// then renews the last save.
TEST_F(PageReplacementTest, ReadsAChangingPageAgainAfterGrowingPauses) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  constexpr int saves = 12;
  write_file(path("index.htm"), block_page);
  auto saved = [](int n) { return "<p>save " + std::to_string(n) + "</p>\n"; };
  HeldRun run = start_held({"index.htm"}, "inject=fsync:signal=SIGSTOP:when=1+",
                           "editor");
  const fs::path trace = scratch("trace-editor");
  LocalDate before = today();
  int made = 0;
  int seen = 0;
  for (int stopped; (stopped = next_stop(trace, run.strace, seen)) > 0;) {
    if (made < saves) {
      write_file(path("saved"), saved(made) + block_page);
      fs::rename(path("saved"), path("index.htm"));
      ++made;
    }
    kill(stopped, SIGCONT);
  }
  RunResult result = finish_calpage(run.strace, run.options);
  EXPECT_EQ(made, saves);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  std::string page = read_file(path("index.htm"));
  EXPECT_TRUE(is_renewed(page, saved(saves - 1), before)) << page;
  // The pauses after each read of the page, before the next, in ms.
  std::vector<std::vector<long>> pauses;
  for (const Call& call : calls_in(trace)) {
    if (call.name == "openat" &&
        call.arguments.find("\"index.htm\"") != std::string::npos)
      pauses.emplace_back();
    if (pause_of(call) >= 0 && !pauses.empty())
      pauses.back().push_back(pause_of(call));
  }
  ASSERT_EQ(pauses.size(), std::size_t{saves + 1})
      << "the page was not read once more for each save";
  long first = 0, longest = 0;
  for (std::size_t read = 0; read < saves; ++read) {
    ASSERT_FALSE(pauses[read].empty())
        << "read " << read + 2 << " came without a pause";
    long pause = 0;
    for (long part : pauses[read]) pause += part;
    if (read == 0) first = pause;
    EXPECT_GE(pause, longest)
        << "the pause before read " << read + 2 << " shrank";
    longest = std::max(longest, pause);
  }
  EXPECT_GT(longest, first) << "the pauses never grew";
}

// An editor saves the page, or its owner changes who may read it, while a
// run is between reading it and replacing it: held after its sync, just
// before the exchange of the copy and the page (after every check), or
// just after the exchange, before the look at what it gave back. A write
// into the old page comes through a descriptor the editor opened before
// the run began. The run reads the page again, and the edit survives in
// the renewed page, with the mode, ACL and owner the page then had.
TEST_F(PageReplacementTest, KeepsAnEditMadeDuringARun) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  const std::string edited = "<p>edited meanwhile</p>\n" + block_page;
  enum class Edit {
    saved_by_rename,
    rewritten_in_place,
    written_through_earlier_descriptor,
    made_owner_only,
    given_away,
  };
  // Where strace holds the run: stopped after its sync, just before the
  // exchange of the copy and the page (after every check, once the copy
  // has been moved to the private name), or just after the exchange.
  enum class Hold { after_sync, before_exchange, after_exchange };
  struct {
    const char* name;
    Edit edit;
    Hold hold;
  } cases[] = {
      {"saved by rename", Edit::saved_by_rename, Hold::after_sync},
      {"rewritten in place", Edit::rewritten_in_place, Hold::after_sync},
      {"made owner-only", Edit::made_owner_only, Hold::after_sync},
      {"saved by rename just before the exchange", Edit::saved_by_rename,
       Hold::before_exchange},
      {"rewritten in place just before the exchange", Edit::rewritten_in_place,
       Hold::before_exchange},
      {"made owner-only just before the exchange", Edit::made_owner_only,
       Hold::before_exchange},
      {"given to another owner just before the exchange", Edit::given_away,
       Hold::before_exchange},
      {"written in place just after the exchange",
       Edit::written_through_earlier_descriptor, Hold::after_exchange},
  };
  for (const auto& c : cases) {
    if (c.edit == Edit::given_away && geteuid() != 0) continue;
    write_file(path("index.htm"), block_page);
    fs::permissions(path("index.htm"), fs::perms::owner_all |
                                           fs::perms::group_read |
                                           fs::perms::others_read);
    struct stat read_status;
    ASSERT_EQ(stat(path("index.htm").c_str(), &read_status), 0);
    int earlier = open(path("index.htm").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(earlier, 0);
    LocalDate before = today();
    // Stopped by strace just after the call named (the move of the copy
    // to the private name, the exchange).
    const char* injection = c.hold == Hold::before_exchange
                                ? "inject=renameat2:signal=SIGSTOP:when=1"
                                : "inject=renameat2:signal=SIGSTOP:when=2";
    HeldRun held = c.hold == Hold::after_sync
                       ? start_held_at_copy_sync({"index.htm"})
                       : start_held({"index.htm"}, injection);
    ASSERT_GT(held.stopped, 0) << c.name << ": the run was not held";
    std::string acl_before =
        attribute_of(path("index.htm"), "system.posix_acl_access");
    bool edited_text = true;
    switch (c.edit) {
      case Edit::saved_by_rename:
        write_file(path("saved.htm"), edited);
        fs::rename(path("saved.htm"), path("index.htm"));
        break;
      case Edit::rewritten_in_place:
        write_file(path("index.htm"), edited);
        break;
      case Edit::written_through_earlier_descriptor:
        ASSERT_EQ(pwrite(earlier, edited.data(), edited.size(), 0),
                  static_cast<ssize_t>(edited.size()));
        break;
      case Edit::made_owner_only:
        edited_text = false;
        ASSERT_EQ(chmod(path("index.htm").c_str(), 0600), 0);
        break;
      case Edit::given_away:
        edited_text = false;
        ASSERT_EQ(chown(path("index.htm").c_str(), 65534, 65534), 0);
        break;
    }
    close(earlier);
    // What the edit made of the page (the old one, for a write through the
    // earlier descriptor).
    struct stat edited_status = read_status;
    if (c.edit != Edit::written_through_earlier_descriptor) {
      ASSERT_EQ(stat(path("index.htm").c_str(), &edited_status), 0);
    }
    std::string acl_after =
        c.edit == Edit::written_through_earlier_descriptor
            ? acl_before
            : attribute_of(path("index.htm"), "system.posix_acl_access");
    kill(held.stopped, SIGCONT);
    RunResult result = finish_calpage(held.strace, held.options);
    std::string text = edited_text ? "<p>edited meanwhile</p>\n" : "";
    EXPECT_TRUE(renewed_alone(result, text, before)) << c.name;
    struct stat status;
    ASSERT_EQ(stat(path("index.htm").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, edited_status.st_mode & 0777) << c.name;
    EXPECT_EQ(status.st_uid, edited_status.st_uid) << c.name;
    EXPECT_EQ(attribute_of(path("index.htm"), "system.posix_acl_access"),
              acl_after)
        << c.name;
  }
}

// Another process changes what stands at the temporary name in the moment
// between two of the run's steps (strace holds the run there): each check
// of the file's identity on its own keeps the run from writing into, or
// renaming, a file that is not its own. What takes the name is a copy of
// a run that went without the folder's lock, which a run under the lock
// removes as stale, or the page itself, which the run never removes.
TEST_F(PageReplacementTest, ChecksTheTemporaryFileAgainAfterEachStep) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const fs::path temporary = path("index.tmp");
  struct Case {
    const char* name;
    bool stale;  // a stale file stands at the name beforehand
    std::vector<std::string> hold;  // where strace stops the run
    bool page_linked;               // the page takes the name, by a hard link
  };
  const Case cases[] = {
      // The run created its file; another takes the name before the lock.
      {"after creating",
       false,
       {"-P", dir_.string(), "-e", "inject=openat:signal=SIGSTOP:when=1"},
       false},
      // A stale file passed the first look; the page takes its place.
      {"after looking at a stale file",
       true,
       {"-P", dir_.string(), "-e", "inject=%%stat:signal=SIGSTOP:when=1"},
       true},
      // The run locked its copy; another file takes the name.
      {"after locking its copy",
       true,
       {"-P", temporary.string(), "-e", "inject=flock:signal=SIGSTOP:when=1"},
       false},
  };
  for (const Case& c : cases) {
    write_file(path("index.htm"), block_page);
    if (c.stale) write_file(temporary, "stale");
    const fs::path trace = scratch("trace");
    fs::remove(trace);
    RunOptions options{.directory = dir_,
                       .wrapper = under_strace(c.hold, trace.string()),
                       .output = scratch("stdout")};
    LocalDate before = today();
    pid_t pid = start_calpage({"index.htm"}, options);
    pid_t held = held_run(trace);
    ASSERT_GT(held, 0) << c.name << ": the run was not held";
    if (c.page_linked)
      fs::create_hard_link(path("index.htm"), path("planted"));
    else
      write_file(path("planted"), "another run's copy");
    fs::rename(path("planted"), temporary);
    kill(held, SIGCONT);
    RunResult result = finish_calpage(pid, options);
    if (c.page_linked) {
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(result.output, "Cannot open output file index.tmp\n") << c.name;
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
      EXPECT_EQ(fs::hard_link_count(path("index.htm")), 2u) << c.name;
    } else {
      EXPECT_EQ(result.status, 1) << c.name;
      EXPECT_EQ(result.output, "") << c.name;
      EXPECT_TRUE(renewed(path("index.htm"), before)) << c.name;
      EXPECT_FALSE(fs::exists(temporary)) << c.name;
    }
    fs::remove(temporary);
  }
}

// A file renamed onto the temporary name late, after the sync, or after
// the run's last look at its copy's name (strace stops the run there):
// the run finds at its look, or at the private name it moved the file to,
// that the file is not its copy, leaves it at the temporary name, reads
// the page again and renews it; the file there, a writing name's, is
// then taken for a stale copy. (Where no exchange is, the rename puts the
// file in the page's place, the window of that build: the run reads it
// again, and finds no block.)
TEST_F(PageReplacementTest, StartsOverWhenAnotherFileTookTheCopysNameLate) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  struct {
    const char* name;
    std::vector<std::string> hold;
    std::string page;  // what the page holds at the end; empty: renewed
  } cases[] = {
      {"after the sync",
       {"-P", path("index.tmp").string(), "-e",
        "inject=fsync:signal=SIGSTOP:when=1"},
       ""},
  // The last look into the directory before the rename: the private
  // name, the second name, then the page's name (and, where no exchange
  // is, the copy's name: there the file is renamed over the page, and the
  // run reads it again: it has no block).
#ifdef CALPAGE_PORTABLE
      {"just before the rename",
       {"-P", dir_.string(), "-e", "inject=%%stat:signal=SIGSTOP:when=4"},
       "a late file\n"},
#else
      {"just before the rename",
       {"-P", dir_.string(), "-e", "inject=%%stat:signal=SIGSTOP:when=3"},
       ""},
#endif
  };
  for (const auto& c : cases) {
    write_file(path("index.htm"), block_page);
    const fs::path trace = scratch("trace");
    fs::remove(trace);
    RunOptions options{.directory = dir_,
                       .wrapper = under_strace(c.hold, trace.string()),
                       .output = scratch("stdout")};
    LocalDate before = today();
    pid_t pid = start_calpage({"index.htm"}, options);
    pid_t held = held_run(trace);
    ASSERT_GT(held, 0) << c.name << ": the run was not held";
    write_file(path("late.htm"), "a late file\n");
    fs::rename(path("late.htm"), path("index.tmp"));
    kill(held, SIGCONT);
    RunResult result = finish_calpage(pid, options);
    EXPECT_EQ(result.status, c.page.empty() ? 1 : 0) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    if (!c.page.empty()) {
      EXPECT_EQ(read_file(path("index.htm")), c.page) << c.name;
    } else {
      EXPECT_TRUE(renewed(path("index.htm"), before)) << c.name;
      EXPECT_FALSE(fs::exists(path("index.tmp"))) << c.name;
    }
    fs::remove(path("index.tmp"));
  }
}

// Where the file system cannot exchange two names (renameat2 refused with
// EINVAL, as on NFS) the copy is renamed over the page, through the
// descriptor of the folder the run entered, and the page's name is looked
// at after the rename. strace stops the run at its copy's sync while the
// page's folder is renamed and another put in its place: the run renews
// the page in the folder it entered and leaves the other alone. It stops
// the run after the rename while an editor's save takes the page's name:
// the run finds the save there, reads it, and renews it. And where the
// move to the private name is made but the exchange is refused (only the
// second renameat2 fails), the copy is renamed over the page from the
// private name, which is left empty.
TEST_F(PageReplacementTest, WithoutAnExchangeRenamesInItsFolderAndLooksAfter) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const std::vector<std::string> no_exchange = {
      "-e", "inject=renameat2:error=EINVAL"};
  auto with = [&](const std::string& hold) {
    std::vector<std::string> options = no_exchange;
    options.insert(options.end(), {"-e", hold});
    return options;
  };

  fs::create_directory(path("site"));
  write_file(path("site/index.htm"), block_page);
  LocalDate before = today();
  HeldRun moved =
      start_held({"--distinct-status", "site/index.htm"},
                 with("inject=fsync:signal=SIGSTOP:when=1"), "moved");
  ASSERT_GT(moved.stopped, 0) << "the run was not held at its sync";
  fs::rename(path("site"), path("moved"));
  fs::create_directory(path("site"));
  const std::string other = "<p>another folder's page</p>\n" + block_page;
  write_file(path("site/index.htm"), other);
  write_file(path("site/index.tmp"), "another folder's file\n");
  kill(moved.stopped, SIGCONT);
  RunResult result = finish_calpage(moved.strace, moved.options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("moved/index.htm"), before));
  EXPECT_FALSE(fs::exists(path("moved/index.tmp")));
  EXPECT_EQ(read_file(path("site/index.htm")), other);
  EXPECT_EQ(read_file(path("site/index.tmp")), "another folder's file\n");
  fs::remove_all(path("site"));
  fs::remove_all(path("moved"));

  write_file(path("index.htm"), block_page);
  const std::string saved = "<p>saved after the rename</p>\n" + block_page;
  HeldRun late =
      start_held({"--distinct-status", "index.htm"},
                 with("inject=rename,renameat:signal=SIGSTOP:when=1"), "late");
  ASSERT_GT(late.stopped, 0) << "the run was not held after its rename";
  write_file(path("saved"), saved);
  fs::rename(path("saved"), path("index.htm"));
  kill(late.stopped, SIGCONT);
  result = finish_calpage(late.strace, late.options);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(is_renewed(read_file(path("index.htm")),
                         "<p>saved after the rename</p>\n", before))
      << "a save that took the name passed for the run's renewal";

  write_file(path("index.htm"), block_page);
  result = run_calpage({"--distinct-status", "index.htm"},
                       {.directory = dir_,
                        .wrapper = under_strace(
                            {"-e", "inject=renameat2:error=EINVAL:when=2"})});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"index.htm"});
}

// A run that holds the folder's lock and its copy at index.tmp and never
// lets them go (stopped at its sync): two others wait for it up to the
// deadline, 10 seconds from their start, then go round it, each through
// its page's second name, and renew their pages; the held copy is left as
// it is. The second renews index.php, which shares the temporary name:
// both waiters pass the deadline within a few milliseconds, and two runs
// of one page would then both need that page's second name, where the
// later fails while the other's copy stands there (a limit of runs
// without the folder's lock). They wait by trying again after pauses,
// with no timer and no signal handler, so that a waiter whose starter
// blocked SIGALRM (a blocked signal is inherited through exec) ends at
// the deadline as well. The waiters are the shipped program, with its
// full wait: the one test that waits it out.
TEST_F(PageReplacementTest, WaitsForAnotherRunUpToTheDeadline) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), block_page);
  write_file(path("index.php"), block_page);
  HeldRun held = start_held_at_copy_sync({"index.htm"});
  ASSERT_GT(held.stopped, 0) << "the first run was not held at its sync";
  const fs::path trace = scratch("trace-waiter");
  RunOptions traced{
      .directory = dir_,
      .wrapper = under_strace(
          {"-e",
           "trace=setitimer,timer_create,alarm,rt_sigaction,signal,"
           "clock_nanosleep,nanosleep"},
          trace.string()),
      .output = scratch("stdout-traced")};
  RunOptions blocked{.directory = dir_, .output = scratch("stdout-blocked")};
  LocalDate date = today();
  auto began = std::chrono::steady_clock::now();
  pid_t traced_run = start_calpage({"index.htm"}, traced);
  sigset_t alarm, before;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, &before), 0);
  pid_t blocked_run = start_calpage({"index.php"}, blocked);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // A minute bounds a run that hangs; how long a run waited is read from
  // its own pauses, which no load on the machine lengthens.
  std::optional<RunResult> traced_result =
      finish_calpage_within(traced_run, traced, std::chrono::seconds(60));
  std::optional<RunResult> blocked_result =
      finish_calpage_within(blocked_run, blocked, std::chrono::seconds(60));
  auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(traced_result && blocked_result)
      << "a run still waited a minute after its start";
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  for (const RunResult& result : {*traced_result, *blocked_result}) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
  }
  long paused = 0;
  for (const Call& call : calls_in(trace))
    paused += std::max(pause_of(call), 0L);
  EXPECT_GT(paused, 0) << "the waiter never paused";
  EXPECT_LE(paused, 10000) << "the waiter paused past its deadline";
  for (const Call& call : calls_in(trace)) {
    EXPECT_NE(call.name, "setitimer") << "a timer: " << call.arguments;
    EXPECT_NE(call.name, "timer_create") << "a timer: " << call.arguments;
    EXPECT_NE(call.name, "alarm") << "a timer: " << call.arguments;
    EXPECT_EQ(call.arguments.find("SIGALRM"), std::string::npos)
        << call.name << "(" << call.arguments << ")";
  }
  EXPECT_TRUE(renewed(path("index.htm"), date));
  EXPECT_TRUE(renewed(path("index.php"), date));
  EXPECT_TRUE(fs::exists(path("index.tmp"))) << "the held copy was removed";
  kill(held.stopped, SIGKILL);
  finish_calpage(held.strace, held.options);
  EXPECT_TRUE(renewed(path("index.htm"), date));
}

// Where flock is refused and runs hold their files by record locks, two
// runs find one stale copy: the one that removes it is alone in doing so,
// so that neither removes the other's new copy nor renames the other's
// half-written copy over the page. strace stops the second run once it
// holds the stale copy's record lock and is about to remove it; the first
// then starts, finds that lock held and waits; from then on each run goes
// its way. A reader watches: the page is always whole.
TEST_F(PageReplacementTest, OnlyOneRunRemovesAStaleCopyUnderRecordLocks) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build has no open-file-description locks";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), block_page);
  write_file(path("index.tmp"), "left by a run that is over\n");
  LocalDate before = today();
  const fs::path second_trace = scratch("trace-second");
  const fs::path first_trace = scratch("trace-first");
  // A record lock taken or refused, as the trace shows it.
  auto record_locks = [](const fs::path& trace, long result) {
    for (const Call& call : calls_in(trace))
      if (call.name.starts_with("fcntl") &&
          call.arguments.find("F_OFD_SETLK") != std::string::npos &&
          call.result == result)
        return true;
    return false;
  };
  std::atomic<bool> stop = false;
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!stop) {
      std::string page = read_file(path("index.htm"));
      if (page != block_page && !renewed(path("index.htm"), before) &&
          torn.size() < 3)
        torn.push_back(page);
    }
  });
  // Without the folder's lock (flock refused), the second run is stopped
  // once it holds the stale copy's record lock, before it removes it.
  HeldRun second =
      start_held({"index.htm"},
                 std::vector<std::string>{
                     "-P", path("index.tmp").string(), "-P", dir_.string(),
                     "-e", "inject=flock:error=ENOLCK", "-e",
                     "inject=fcntl,?fcntl64:signal=SIGSTOP:when=1"},
                 "second");
  int seen = 1;
  int stopped = second.stopped;
  bool second_holds = stopped > 0 && record_locks(second_trace, 0);
  RunOptions first{.directory = dir_,
                   .wrapper = under_strace({"-e", "inject=flock:error=ENOLCK"},
                                           first_trace.string()),
                   .output = scratch("stdout-first")};
  pid_t first_run = start_calpage({"index.htm"}, first);
  bool first_waits = wait_until([&] { return record_locks(first_trace, -1); });
  while (stopped > 0) {
    kill(stopped, SIGCONT);
    stopped = next_stop(second_trace, second.strace, seen);
  }
  RunResult first_result = finish_calpage(first_run, first);
  RunResult second_result = finish_calpage(second.strace, second.options);
  stop = true;
  reader.join();
  ASSERT_TRUE(second_holds) << "the second run never locked the stale copy";
  EXPECT_TRUE(first_waits) << "the first run never found the lock held";
  bool second_removed = false;
  for (const Call& call : calls_in(second_trace))
    if (call.name == "unlinkat" &&
        call.arguments.find("\"index.tmp\"") != std::string::npos &&
        call.result == 0)
      second_removed = true;
  EXPECT_TRUE(second_removed) << "the stale copy was not the second run's to "
                                 "remove";
  EXPECT_EQ(torn, std::vector<std::string>{});
  EXPECT_EQ(first_result.status, 1);
  EXPECT_EQ(first_result.output, "");
  EXPECT_EQ(second_result.status, 1);
  EXPECT_EQ(second_result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_FALSE(fs::exists(path("index.tmp")));
}

// Without the folder's lock (flock refused: record locks), a run's copy
// is removed by another run, which took it for stale, in the instant
// between its creation and its lock (strace stops the first run there);
// the other run makes its own copy at the name and is stopped once it has
// written its first piece. The first run, let go, takes its lock on a
// file with no name left: it makes its copy anew and waits for the
// other's, rather than write into the removed file and move the other's
// incomplete copy to the private name, where a third run, started then,
// gives it the page's name (the page torn) and removes the page. The page
// stays whole throughout, and all three renew it.
TEST_F(PageReplacementTest,
       MakesItsCopyAnewWhereAnotherRemovedItBeforeItsLock) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build has no open-file-description locks";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const std::vector<std::string> no_folder_lock = {"-e",
                                                   "inject=flock:error=ENOLCK"};
  auto with = [&](std::vector<std::string> holds) {
    holds.insert(holds.begin(), no_folder_lock.begin(), no_folder_lock.end());
    return holds;
  };
  // Which of a lone run's openat calls creates its copy.
  write_file(path("index.htm"), block_page);
  fs::remove(scratch("trace-lone"));
  ASSERT_EQ(run_calpage({"index.htm"}, {.directory = dir_,
                                        .wrapper = under_strace(
                                            with({"-e", "trace=openat"}),
                                            scratch("trace-lone").string())})
                .status,
            1);
  int creation = 0;
  int opens = 0;
  for (const Call& call : calls_in(scratch("trace-lone"))) {
    if (call.name != "openat") continue;
    ++opens;
    if (creation == 0 && call.arguments.find("O_CREAT") != std::string::npos)
      creation = opens;
  }
  ASSERT_GT(creation, 0) << read_file(scratch("trace-lone"));
  write_file(path("index.htm"), block_page);
  LocalDate before = today();
  // Stopped once its copy is created, before its lock; then at its first
  // pause (waiting for the other's copy) or once it has moved what stands
  // at the copy's name to the private name.
  HeldRun first = start_held(
      {"index.htm"},
      with({"-e",
            "inject=openat:signal=SIGSTOP:when=" + std::to_string(creation),
            "-e", "inject=nanosleep,clock_nanosleep:signal=SIGSTOP:when=1",
            "-e", "inject=renameat2:signal=SIGSTOP:when=1"}),
      "first");
  ASSERT_GT(first.stopped, 0) << "the first run never created its copy";
  HeldRun second =
      start_held({"index.htm"},
                 with({"-e", "inject=write:signal=SIGSTOP:when=1"}), "second");
  ASSERT_GT(second.stopped, 0) << "the second run never wrote its copy";
  int first_seen = 1;
  kill(first.stopped, SIGCONT);
  int first_stopped =
      next_stop(scratch("trace-first"), first.strace, first_seen);
  ASSERT_GE(first_stopped, 0) << "the first run hangs";
  HeldRun third = start_held(
      {"index.htm"},
      with({"-e", "inject=nanosleep,clock_nanosleep:signal=SIGSTOP:when=1"}),
      "third");
  std::string page = read_file(path("index.htm"));
  EXPECT_EQ(page, block_page) << "the page, while the other runs are held";
  kill(second.stopped, SIGCONT);
  std::optional<RunResult> second_result = finish_calpage_within(
      second.strace, second.options, std::chrono::seconds(60));
  for (auto [run, stopped, seen] :
       {std::tuple{&first, first_stopped, first_seen},
        std::tuple{&third, third.stopped, 1}}) {
    while (stopped > 0) {
      kill(stopped, SIGCONT);
      stopped =
          next_stop(scratch(run == &first ? "trace-first" : "trace-third"),
                    run->strace, seen);
    }
  }
  std::optional<RunResult> first_result = finish_calpage_within(
      first.strace, first.options, std::chrono::seconds(60));
  std::optional<RunResult> third_result = finish_calpage_within(
      third.strace, third.options, std::chrono::seconds(60));
  ASSERT_TRUE(first_result && second_result && third_result) << "a run hangs";
  for (const RunResult& result :
       {*first_result, *second_result, *third_result}) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
  }
  EXPECT_TRUE(renewed(path("index.htm"), before))
      << read_file(path("index.htm"));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"index.htm"});
}

// Without the folder's lock (refused here, as a file system that locks no
// folder refuses it), runs go by their copies' locks. The run waited for
// renames its copy into its page's place and is stopped before it lets
// the copy go: the temporary name is free then, and the run that was
// waiting, to renew a page that shares it, goes on at once. strace stops
// the waiter at its first pause after a try of the held copy's lock,
// until the copy has lost its name: the waiter then looks at the name and
// goes on, rather than try the lock until the deadline.
TEST_F(PageReplacementTest, GoesOnWhenTheCopyWaitedForIsAlreadyInPlace) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), block_page);
  write_file(path("index.php"), block_page);
  const std::vector<std::string> no_folder_lock = {
      "-e", "inject=flock:error=ENOLCK:when=1"};
  auto with = [&](std::vector<std::string> holds) {
    holds.insert(holds.begin(), no_folder_lock.begin(), no_folder_lock.end());
    return holds;
  };
  // Stopped at the copy's sync, then once its commit is done but for the
  // copy's close: at the directory's sync.
  HeldRun holder{-1,
                 -1,
                 {.directory = dir_,
                  .wrapper = under_strace(
                      with({"-e", "inject=fsync:signal=SIGSTOP:when=1+"}),
                      scratch("trace-holder").string()),
                  .output = scratch("stdout-holder")}};
  holder.strace = start_calpage({"index.htm"}, holder.options);
  holder.stopped = held_run(scratch("trace-holder"));
  ASSERT_GT(holder.stopped, 0) << "the first run was not held at its sync";
  LocalDate before = today();
  HeldRun waiter = start_held(
      {"index.php"},
      with({"-e", "inject=nanosleep,clock_nanosleep:signal=SIGSTOP:when=1"}),
      "waiter");
  ASSERT_GT(waiter.stopped, 0) << "the waiter never paused";
  kill(holder.stopped, SIGCONT);
  int seen = 1;
  int stopped = next_stop(scratch("trace-holder"), holder.strace, seen);
  ASSERT_GT(stopped, 0) << "the first run was not held after its commit";
  ASSERT_FALSE(fs::exists(path("index.tmp")));
  kill(waiter.stopped, SIGCONT);
  // A minute bounds a waiter that hangs; it must end while the first run
  // still holds its copy.
  std::optional<RunResult> went_on = finish_calpage_within(
      waiter.strace, waiter.options, std::chrono::seconds(60));
  kill(stopped, SIGCONT);
  RunResult first = finish_calpage(holder.strace, holder.options);
  ASSERT_TRUE(went_on) << "the waiting run did not go on";
  EXPECT_EQ(went_on->status, 1);
  EXPECT_EQ(went_on->output, "");
  EXPECT_TRUE(renewed(path("index.php"), before));
  int refused_tries = 0;
  for (const Call& call : calls_in(scratch("trace-waiter")))
    if (call.name == "flock" && call.result < 0) ++refused_tries;
  // The folder's lock, refused, and the held copy's, once before the pause
  // and once after it.
  EXPECT_LE(refused_tries, 3) << "the waiter tried the lock of a copy that "
                                 "had lost its name";
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
}

// Runs that overlap, on one page or on two pages that share a temporary
// name, released together from a barrier or staggered over the length of
// one run, while a reader watches the pages: every page seen is its old
// text or one complete new page, and every run waits for the others and
// renews its page.
TEST_F(PageReplacementTest, OverlappingRunsNeverTearThePage) {
  std::string old_page;
  for (int i = 0; i < 200; ++i)
    old_page += start + "old\n" + end +
                std::string(600, static_cast<char>('a' + i % 26)) + "\n";
  const std::string url = "http://example.org/";
  auto new_page = [&](const LocalDate& date, Mode mode) {
    std::string page;
    std::string table = table_for(date, mode, url);
    for (int i = 0; i < 200; ++i)
      page += start + table + end +
              std::string(600, static_cast<char>('a' + i % 26)) + "\n";
    return page;
  };

  struct Case {
    const char* name;
    int runs;
    int rounds;
    bool link_every_other;  // a plain run against a link run
    bool two_pages;         // index.htm and index.php share index.tmp
  };
  // Under the sanitizers every run is slower, and fewer rounds overlap as
  // much.
#ifdef CALPAGE_SANITIZED
  constexpr int fewer = 4;
#else
  constexpr int fewer = 1;
#endif
  const Case cases[] = {
      {"2 runs", 2, 40, false, false},
      {"4 runs", 4, 30, false, false},
      {"8 runs", 8, 20, false, false},
      {"plain and link runs", 2, 40, true, false},
      {"index.htm and index.php", 2, 60, false, true},
  };

  write_file(path("index.htm"), old_page);
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"index.htm"}).status, 1);
  auto one_run = std::chrono::steady_clock::now() - began;

  // Every round of every case side by side with the others, each in a
  // folder of its own.
  std::vector<std::pair<const Case*, int>> rounds;
  for (const Case& c : cases)
    for (int round = 0; round < c.rounds / fewer; ++round)
      rounds.emplace_back(&c, round);
  side_by_side(rounds.size(), [&](std::size_t number) {
    const Case& c = *rounds[number].first;
    const int round = rounds[number].second;
    const std::string tag = std::to_string(number);
    const fs::path folder = path("round-" + tag);
    fs::create_directory(folder);
    std::mt19937 random(20261222 + static_cast<unsigned>(number));
    const std::vector<std::string> pages =
        c.two_pages ? std::vector<std::string>{"index.htm", "index.php"}
                    : std::vector<std::string>{"index.htm"};
    for (const std::string& page : pages) write_file(folder / page, old_page);
    fs::remove(folder / "index.tmp");
    LocalDate before = today();
    const std::string expected[] = {old_page, new_page(before, Mode::highlight),
                                    new_page(before, Mode::link)};
    auto valid = [&](const std::string& text) {
      if (std::find(std::begin(expected), std::end(expected), text) !=
          std::end(expected))
        return true;
      LocalDate now = today();
      return text == new_page(now, Mode::highlight) ||
             text == new_page(now, Mode::link);
    };

    std::atomic<bool> running = true;
    std::atomic<int> torn = 0;
    std::thread reader([&] {
      while (running)
        for (const std::string& page : pages)
          if (!valid(read_file(folder / page))) ++torn;
    });
    std::vector<std::chrono::nanoseconds> offsets;
    std::uniform_int_distribution<long long> spread(
        0,
        std::chrono::duration_cast<std::chrono::nanoseconds>(one_run).count());
    // Every other round the runs wait at a barrier: each reads a line
    // from a FIFO, and the test writes all the lines at once. It holds
    // the FIFO open until the runs are done, so that a run that comes to
    // it late still finds its line.
    bool barrier = round % 2 == 0;
    const fs::path gate = scratch("gate-" + tag);
    int gate_fd = -1;
    if (barrier) {
      fs::remove(gate);
      ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0) << c.name;
      gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(gate_fd, 0) << c.name;
    }
    for (int i = 0; i < c.runs; ++i)
      offsets.emplace_back(barrier ? 0 : spread(random));
    std::sort(offsets.begin(), offsets.end());
    std::vector<std::pair<pid_t, RunOptions>> started;
    auto round_began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::size_t(c.runs); ++i) {
      std::vector<std::string> args = {pages[i % pages.size()]};
      if (c.link_every_other && i % 2 == 1) args.push_back(url);
      std::this_thread::sleep_until(round_began + offsets[i]);
      RunOptions options{
          .directory = folder,
          .output = scratch("stdout-" + tag + "-" + std::to_string(i))};
      if (barrier) {
        options.wrapper = {"/bin/sh", "-c",
                           "read go < \"$1\"; shift; exec \"$@\"", "sh",
                           gate.string()};
      }
      started.emplace_back(start_calpage(args, options), options);
    }
    if (barrier) {
      // Every run waits at the gate before it opens.
      ASSERT_TRUE(wait_until([&] {
        for (const auto& run : started)
          if (!waits_in(run.first, "pipe")) return false;
        return true;
      })) << c.name
          << ": a run never reached the gate";
      std::string lines(static_cast<std::size_t>(c.runs), '\n');
      ASSERT_EQ(write(gate_fd, lines.data(), lines.size()),
                static_cast<ssize_t>(lines.size()));
    }
    // Every run renews its page, unless it waited its whole deadline, 10
    // seconds, for the others: on a loaded machine a queue of runs can
    // take that long, and such a run then says so.
    for (auto& [pid, options] : started) {
      RunResult result = finish_calpage(pid, options);
      EXPECT_EQ(result.status, 1) << c.name << ", round " << round;
      bool past_deadline =
          std::chrono::steady_clock::now() - round_began >=
              std::chrono::seconds(10) &&
          (result.output == "Cannot open output file index.tmp\n" ||
           result.output.ends_with(" changed during the update\n"));
      if (past_deadline) {
        std::printf("%s, round %d: a run waited past its deadline: %s", c.name,
                    round, result.output.c_str());
      } else {
        EXPECT_EQ(result.output, "") << c.name << ", round " << round;
      }
    }
    if (barrier) close(gate_fd);
    running = false;
    reader.join();
    EXPECT_EQ(torn, 0) << c.name << ", round " << round;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      std::string text = read_file(folder / pages[p]);
      EXPECT_TRUE(valid(text)) << c.name << ", round " << round;
      EXPECT_NE(text, old_page)
          << c.name << ", round " << round << ", " << pages[p];
    }
    EXPECT_EQ(names_in(folder), pages) << c.name << ", round " << round;
    fs::remove_all(folder);
  });
}

// 8 and 16 runs of one 2 KB page released together from a barrier, 150
// rounds each, a fresh folder each round: the folder's lock, taken first
// and held to the end of each run, has them take turns, and no run waits
// for a second lock while it holds it: every run renews the page, and
// every round ends long before a run's deadline (10 seconds), which a run
// reaches only where runs wait for one another's locks in turn.
TEST_F(PageReplacementTest, RunsStartedTogetherAllRenewWithinTheDeadline) {
  std::string page = block_page + "<p>" + std::string(2000, 'p') + "</p>\n";
  // A run waits for the folder's lock by pauses of up to 8 ms: a round
  // takes about a tenth of a second. CALPAGE_TOGETHER_ROUNDS sets more rounds
  // (150 for the figure HACKING.md gives).
  int rounds = 15;
  if (const char* more = std::getenv("CALPAGE_TOGETHER_ROUNDS"))
    rounds = std::max(1, std::atoi(more));
  // The rounds side by side, each in a folder of its own.
  side_by_side(2 * std::size_t(rounds), [&](std::size_t number) {
    const int runs = number % 2 == 0 ? 8 : 16;
    const int round = static_cast<int>(number / 2);
    fs::path folder =
        path("round-" + std::to_string(runs) + "-" + std::to_string(round));
    fs::create_directory(folder);
    write_file(folder / "index.htm", page);
    Together together = run_together(folder, runs);
    EXPECT_EQ(together.failed, 0)
        << runs << " runs, round " << round << ": " << together.said;
    EXPECT_LT(together.took, std::chrono::seconds(10))
        << runs << " runs, round " << round << ": a run waited its deadline";
    EXPECT_NE(read_file(folder / "index.htm"), page)
        << runs << " runs, round " << round << ": not renewed";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"index.htm"})
        << runs << " runs, round " << round;
    fs::remove_all(folder);
  });
}

}  // namespace

#endif
