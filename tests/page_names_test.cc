// The real binary replacing real pages in a real directory, and the names
// it meets there: the temporary file's name beside the page, and what
// stands at it already (a stale copy, a file planted by another user, the
// page itself, a link, a directory, a FIFO); pages that are no regular
// files; pages reached by symbolic links, and other hard links to a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "page_test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#endif

namespace {

// The rule names the temporary file from the page's file name alone: a
// short name in a directory, or a path from the root, keeps its directory.
TEST_F(PageReplacementTest, PutsTheTemporaryFileBesideThePage) {
  fs::create_directories(path("docs"));
  fs::create_directories(path("cwd"));
  struct {
    std::string page;       // as given, from dir_/cwd
    std::string temporary;  // where it must appear, under dir_
  } cases[] = {
      {"../docs/faq", "docs/faq.tmp"},
      {"../docs/ab", "docs/ab.tmp"},
      {(dir_ / "abc").string(), "abc.tmp"},
      {"../docs/news.html", "docs/news..tmp"},
  };
  for (const auto& c : cases) {
    fs::path page = path("cwd") / c.page;
    write_file(page, plain_page);
    RunResult result = run_calpage({c.page}, {.directory = path("cwd")});
    EXPECT_EQ(result.status, 0) << c.page;
    EXPECT_EQ(result.output, "") << c.page;
    EXPECT_EQ(read_file(path(c.temporary)), plain_page) << c.page;
    EXPECT_TRUE(fs::is_empty(path("cwd"))) << c.page;
    EXPECT_EQ(temporary_files(), std::vector<fs::path>{path(c.temporary)})
        << c.page;
    fs::remove(path(c.temporary));
  }
}

// What is left at the temporary name by an earlier run, or linked there,
// is never written through: the run makes a file of its own. On POSIX a
// file with a second name there is not taken for calpage's at all: it
// keeps its name, and the run's copy goes round it.
TEST_F(PageReplacementTest, NeverWritesThroughAStaleTemporaryFile) {
  write_file(path("notes.txt"), "my notes\n");
  struct {
    const char* name;
    bool hard_link;
  } cases[] = {{"stale copy", false}, {"hard link to another file", true}};
  for (const auto& c : cases) {
    write_file(path("index.htm"), plain_page);
    if (c.hard_link) {
      fs::create_hard_link(path("notes.txt"), path("index.tmp"));
    } else {
      write_file(path("index.tmp"), std::string(10000, 's'));
      fs::permissions(path("index.tmp"), fs::perms::all);
    }
    RunResult result = run({"index.htm"});
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(read_file(path("notes.txt")), "my notes\n") << c.name;
#ifndef _WIN32
    if (c.hard_link) {
      EXPECT_TRUE(fs::equivalent(path("index.tmp"), path("notes.txt")));
      EXPECT_EQ(names_in(dir_), (std::vector<std::string>{
                                    "index.htm", "index.tmp", "notes.txt"}));
      fs::remove(path("index.tmp"));
      continue;
    }
#endif
    EXPECT_EQ(read_file(path("index.tmp")), plain_page) << c.name;
#ifndef _WIN32
    struct stat status;
    ASSERT_EQ(stat(path("index.tmp").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(status.st_nlink, 1u) << c.name;
#endif
    fs::remove(path("index.tmp"));
  }
}

#ifdef _WIN32
RunResult run_with_deadline(const std::vector<std::string>& args,
                            const RunOptions& options) {
  return run_calpage(args, options);
}
#else
// Runs calpage in the background and ends it, strace and all, if it has not
// ended in time, so that a run that blocks fails the test instead of
// hanging it.
RunResult run_with_deadline(const std::vector<std::string>& args,
                            const RunOptions& options) {
  pid_t pid = start_calpage(args, options);
  std::optional<RunResult> result =
      finish_calpage_within(pid, options, std::chrono::seconds(30));
  if (result) return *result;
  ADD_FAILURE() << "the run still went on after 30 s";
  return {-1, ""};
}

#endif

// Devices are made in the test's own directory where the test may make
// them, so that a run that took one for a page would write nothing beside
// the system's; a file-size limit ends a run that read on and on.
TEST_F(PageReplacementTest, RefusesAPageThatIsNotARegularFile) {
  fs::create_directory(path("pages"));
  std::vector<std::string> pages = {"pages"};
#ifndef _WIN32
  ASSERT_EQ(mkfifo(path("fifo.htm").c_str(), 0600), 0);
  pages.push_back("fifo.htm");
  // On a file system mounted nodev a device is made but opens for no one.
  struct statvfs volume;
  if (statvfs(dir_.c_str(), &volume) == 0 && (volume.f_flag & ST_NODEV)) {
    std::printf("no character device: the temporary folder is mounted nodev\n");
  } else if (mknod(path("zero.htm").c_str(), S_IFCHR | 0600, makedev(1, 5)) ==
             0) {
    pages.push_back("zero.htm");
  } else {
    std::printf("no character device: only root may make one here\n");
  }
  fs::create_symlink("fifo.htm", path("link-to-fifo.htm"));
  pages.push_back("link-to-fifo.htm");
#endif
  for (const std::string& page : pages) {
    auto entries_before = std::distance(fs::directory_iterator(dir_), {});
    RunResult result = run_with_deadline({page}, {.directory = dir_,
                                                  .file_size_limit = 1 << 20,
                                                  .output = scratch("stdout")});
    EXPECT_EQ(result.status, 1) << page;
    EXPECT_EQ(result.output, "Cannot read input file " + page + newline);
    // Under --distinct-status the line says what the page is instead.
    result = run_with_deadline({"--distinct-status", page},
                               {.directory = dir_,
                                .file_size_limit = 1 << 20,
                                .output = scratch("stdout")});
    EXPECT_EQ(result.status, 1) << page;
    EXPECT_EQ(result.output, "Cannot read input file " + page +
                                 (page == "pages" ? ": Is a directory"
                                                  : ": not a regular file") +
                                 newline);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), entries_before)
        << page;
  }
  EXPECT_TRUE(fs::is_directory(path("pages")));
}

#ifndef _WIN32
// What only looks like a page is never opened, not even by --check: a
// device (opening /dev/ptmx makes a terminal) is refused from a look at
// its name, a file of the kernel's (/proc, /sys) from a look at its
// folder's file system, and what strace shows opened is never it.
TEST_F(PageReplacementTest, NeverOpensADeviceOrAKernelFileForAPage) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  for (const char* page : {"/dev/ptmx", "/dev/zero", "/proc/1/status",
                           "/proc/1/pagemap", "/sys/kernel/uevent_seqnum"}) {
    if (!fs::exists(page)) {
      std::printf("%s is not on this machine\n", page);
      continue;
    }
#ifdef CALPAGE_PORTABLE
    // Kernel files are told apart by fstatfs's names, which it lacks.
    if (std::string_view(page).starts_with("/proc/") ||
        std::string_view(page).starts_with("/sys/"))
      continue;
#endif
    const fs::path trace = scratch("trace");
    fs::remove(trace);
    for (const char* option : {"--check", "--distinct-status"}) {
      RunResult result = run_with_deadline(
          {option, page},
          {.directory = dir_,
           .wrapper = under_strace({"-e", "trace=openat,open"}, trace.string()),
           .output = scratch("stdout")});
      EXPECT_EQ(result.status, 1) << page;
      EXPECT_EQ(
          result.output.rfind(std::string("Cannot read input file ") + page, 0),
          0u)
          << page << ": " << result.output;
      std::string name = fs::path(page).filename().string();
      for (const Call& call : calls_in(trace))
        EXPECT_EQ(call.arguments.find('"' + name + '"'), std::string::npos)
            << page << " opened: " << call.arguments;
    }
  }
  EXPECT_TRUE(temporary_files().empty());
}

// A FIFO put in the page's place between the look at the page's name and
// its open (strace stops the run just after the look): the page is opened
// without blocking, so that the open returns at once with no writer at the
// FIFO's other end, and the run refuses what it opened, in bounded time.
TEST_F(PageReplacementTest, RefusesAFifoPutInThePagesPlaceAfterTheLook) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  // Which of the run's looks at a name is the look at the page's.
  write_file(path("index.htm"), block_page);
  const fs::path trace = scratch("trace");
  run_calpage({"index.htm"}, {.directory = dir_,
                              .wrapper = under_strace({"-e", "trace=%%stat"},
                                                      trace.string())});
  std::vector<Call> looks = calls_in(trace);
  auto look = std::find_if(looks.begin(), looks.end(), [](const Call& c) {
    return c.arguments.find("\"index.htm\"") != std::string::npos;
  });
  ASSERT_NE(look, looks.end()) << "the page's name was never looked at";
  // strace counts each system call apart (musl looks with lstat, glibc
  // with newfstatat).
  std::string when =
      std::to_string(std::count_if(looks.begin(), look + 1, [&](const Call& c) {
        return c.name == look->name;
      }));

  write_file(path("index.htm"), block_page);
  HeldRun held = start_held(
      {"index.htm"}, "inject=" + look->name + ":signal=SIGSTOP:when=" + when);
  ASSERT_GT(held.stopped, 0) << "the run was not held after its look";
  fs::rename(path("index.htm"), path("page.htm"));
  ASSERT_EQ(mkfifo(path("index.htm").c_str(), 0600), 0);
  kill(held.stopped, SIGCONT);
  // A bound on a run that hangs in its open, not a measure of speed.
  std::optional<RunResult> result = finish_calpage_within(
      held.strace, held.options, std::chrono::seconds(30));
  ASSERT_TRUE(result) << "the run hung on the FIFO";
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->output, "Cannot read input file index.htm\n");
  EXPECT_EQ(read_file(path("page.htm")), block_page);
  EXPECT_TRUE(temporary_files().empty());
}
#endif

#ifdef _WIN32

// Another run holds its temporary file, shared with no one; a directory
// stands at the temporary name: the run gives up without touching either
// (the short wait's build waits out the hold).
TEST_F(PageReplacementTest, RefusesWhatIsNoStaleFileAtTheTemporaryName) {
  write_file(path("index.htm"), block_page);
  fs::create_directory(path("index.tmp"));
  RunResult refused = run({"index.htm"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, "Cannot open output file index.tmp" + newline);
  EXPECT_TRUE(fs::is_directory(path("index.tmp")));
  fs::remove(path("index.tmp"));

  write_file(path("index.tmp"), "another run's copy");
  HANDLE held =
      CreateFileA(path("index.tmp").string().c_str(), GENERIC_WRITE, 0, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunResult result = run_calpage(
      {"index.htm"}, {.directory = dir_, .binary = short_wait_binary()});
  CloseHandle(held);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot open output file index.tmp" + newline);
  EXPECT_EQ(read_file(path("index.tmp")), "another run's copy");
  EXPECT_EQ(read_file(path("index.htm")), block_page);
}

#else

// What a run may not remove at the temporary name (a link, a directory, a
// FIFO) stays as it is, never written through and never blocking the run:
// the run renews the page through a copy of a private name, and leaves
// nothing else behind. The page itself at that name (a hard link) is
// refused: its name is its own temporary name. A file another run holds
// is waited for, untouched while held.
TEST_F(PageReplacementTest, RefusesWhatIsNoStaleFileAtTheTemporaryName) {
  write_file(path("precious"), "keep me");
  struct {
    const char* name;
    void (*plant)(const fs::path& temporary, const fs::path& page);
    bool renewed;
  } cases[] = {
      {"the page itself",
       [](const fs::path& temporary, const fs::path& page) {
         fs::create_hard_link(page, temporary);
       },
       false},
      {"a symbolic link",
       [](const fs::path& temporary, const fs::path&) {
         fs::create_symlink("precious", temporary);
       },
       true},
      {"a directory",
       [](const fs::path& temporary, const fs::path&) {
         fs::create_directory(temporary);
       },
       true},
      {"a FIFO",
       [](const fs::path& temporary, const fs::path&) {
         ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    write_file(path("index.htm"), block_page);
    c.plant(path("index.tmp"), path("index.htm"));
    auto kind = fs::symlink_status(path("index.tmp")).type();
    LocalDate before = today();
    RunResult result = run_with_deadline(
        {"index.htm"}, {.directory = dir_, .output = scratch("stdout")});
    EXPECT_EQ(result.status, 1) << c.name;
    if (c.renewed) {
      EXPECT_EQ(result.output, "") << c.name;
      EXPECT_TRUE(renewed(path("index.htm"), before)) << c.name;
    } else {
      EXPECT_EQ(result.output, "Cannot open output file index.tmp\n") << c.name;
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
    }
    EXPECT_EQ(fs::symlink_status(path("index.tmp")).type(), kind) << c.name;
    EXPECT_EQ(read_file(path("precious")), "keep me") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 3) << c.name;
    fs::remove_all(path("index.tmp"));
  }

  // A copy at the temporary name that another holds locked without the
  // folder's lock (a run that could not take it): a run under the
  // folder's lock takes it for stale and removes it, writing nothing
  // through it. A run without the folder's lock (refused here, as a file
  // system that locks no folder refuses it) waits for the held copy up to
  // its deadline, then makes its copy at the second name; the held copy
  // stays as it is.
  for (bool folder_locked : {true, false}) {
    if (!folder_locked && !strace_injects()) continue;
    write_file(path("index.htm"), block_page);
    write_file(path("index.tmp"), "another run's copy");
    int held = open(path("index.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunOptions options{.directory = dir_, .output = scratch("stdout")};
    if (!folder_locked) {
      options.wrapper =
          under_strace({"-e", "inject=flock:error=ENOLCK:when=1"});
      options.binary = short_wait_binary();
    }
    LocalDate before = today();
    RunResult result = run_calpage({"index.htm"}, options);
    EXPECT_EQ(result.status, 1) << folder_locked;
    EXPECT_EQ(result.output, "") << folder_locked;
    EXPECT_TRUE(renewed(path("index.htm"), before)) << folder_locked;
    EXPECT_EQ(fs::exists(path("index.tmp")), !folder_locked);
    EXPECT_FALSE(fs::exists(path(".index.htm.calpage-new")));
    std::array<char, 64> text{};
    EXPECT_EQ(pread(held, text.data(), text.size(), 0), 18) << folder_locked;
    EXPECT_EQ(std::string(text.data()), "another run's copy") << folder_locked;
    close(held);
    fs::remove(path("index.tmp"));
  }
}

// A FIFO or a device at the temporary name is refused from a look at the
// name alone: opening one could block, or do what the device does.
TEST_F(PageReplacementTest, NeverOpensAFifoAtTheTemporaryName) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), block_page);
  ASSERT_EQ(mkfifo(path("index.tmp").c_str(), 0600), 0);
  const std::string temporary = '"' + path("index.tmp").string() + '"';
  RunResult result =
      run_with_deadline({path("index.htm").string()},
                        {.directory = dir_,
                         .wrapper = under_strace({"-e", "trace=openat"},
                                                 scratch("trace").string()),
                         .output = scratch("stdout")});
  EXPECT_EQ(result.status, 1);
  for (const Call& call : calls_in(scratch("trace"))) {
    if (call.arguments.find(temporary) != std::string::npos) {
      EXPECT_NE(call.arguments.find("O_EXCL"), std::string::npos)
          << "opened the FIFO: " << call.arguments;
    }
  }
}

// In a sticky, world-writable directory another user makes the temporary
// file first and keeps it open; what they write through it afterwards must
// not reach the page.
TEST_F(PageReplacementTest, APlantedTemporaryFileCannotWriteIntoThePage) {
  if (std::string why = cannot_act_as(65534, root_); !why.empty())
    GTEST_SKIP() << why;
  fs::path shared = path("shared");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  write_file(shared / "page.htm", block_page);
  fs::permissions(shared / "page.htm",
                  fs::perms::owner_read | fs::perms::owner_write);

  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t planter = fork();
  if (planter == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = open((shared / "page.tmp").c_str(), O_WRONLY | O_CREAT, 0666);
    char byte = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
    _exit(write(fd, "EVIL", 4) == 4 ? 0 : 4);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  LocalDate before = today();
  RunResult result = run_calpage({"page.htm"}, {.directory = shared});
  ASSERT_EQ(write(go[1], "w", 1), 1);
  int status;
  ASSERT_EQ(waitpid(planter, &status, 0), planter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(shared / "page.htm", before));
  struct stat page;
  ASSERT_EQ(stat((shared / "page.htm").c_str(), &page), 0);
  EXPECT_EQ(page.st_uid, 0u);
  EXPECT_EQ(page.st_mode & 0777, 0600u);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// A page that is a symbolic link is followed: the file it finally names is
// renewed beside itself, and the link stays a link.
TEST_F(PageReplacementTest, UpdatesTheFileALinkNames) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string> > links;  // name, target
    std::string file;                                         // under dir_
  } cases[] = {
      {"in the same directory", {{"link.htm", "index.htm"}}, "index.htm"},
      {"to another directory",
       {{"site/link.htm", "../real/index.htm"}},
       "real/index.htm"},
      {"a chain",
       {{"a.htm", "site/b.htm"}, {"site/b.htm", "../real/index.htm"}},
       "real/index.htm"},
      {"to an absolute path",
       {{"link.htm", (dir_ / "real" / "index.htm").string()}},
       "real/index.htm"},
  };
  for (const auto& c : cases) {
    fs::create_directories(path("site"));
    fs::create_directories(path("real"));
    write_file(path(c.file), block_page);
    fs::permissions(path(c.file), fs::perms::owner_read |
                                      fs::perms::owner_write |
                                      fs::perms::group_read);
    for (const auto& [name, target] : c.links)
      fs::create_symlink(target, path(name));
    const std::string& page = c.links.front().first;
    LocalDate before = today();
    RunResult result = run({page});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_TRUE(renewed(path(c.file), before)) << c.name;
    EXPECT_EQ(
        fs::status(path(c.file)).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << c.name;
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(path(name))) << c.name;
      EXPECT_EQ(fs::read_symlink(path(name)), target) << c.name;
    }
    EXPECT_TRUE(temporary_files().empty()) << c.name;
    for (const char* d : {"site", "real", "link.htm", "a.htm"})
      fs::remove_all(path(d));
    fs::remove_all(path("index.htm"));
  }

  fs::create_symlink("missing.htm", path("dangling.htm"));
  RunResult dangling = run({"dangling.htm"});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.output, "Cannot open input file dangling.htm\n");
  EXPECT_TRUE(fs::is_symlink(path("dangling.htm")));
  EXPECT_TRUE(temporary_files().empty());
}

// The page is replaced, not rewritten: another hard link to it keeps the
// old text.
TEST_F(PageReplacementTest, LeavesAnotherHardLinkWithTheOldPage) {
  write_file(path("index.htm"), block_page);
  fs::create_hard_link(path("index.htm"), path("other.htm"));
  LocalDate before = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_EQ(read_file(path("other.htm")), block_page);
}

#endif

#ifndef _WIN32
// --check looks where a run makes its copy, as the run would: what stands
// at the temporary name, whether the runner may make files in the folder,
// whether the file system is mounted read-only. Each says why, on a line
// before the verdict; the verdict is 0 only when a run would renew the
// page, and nothing is changed.
TEST_F(PageReplacementTest, CheckTellsWhetherARunCanMakeItsCopy) {
  const std::string block = start + "old\n" + end;
  const std::string blocks =
      "index.htm:1: start marker: a block opens\n"
      "index.htm:3: end marker: closes the block of line 1\n";
  const std::string renews =
      "index.htm: a run renews the page: 1 block closes\n";
  // A case that fails names what stands in the way again in the verdict.
  const std::string fails = "index.htm: a run fails: ";
  bool root = geteuid() == 0;
  int held = -1;
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: this machine cannot make it
    RunOptions options;
    int status;
    std::string says;
  };
  std::vector<Case> cases = {
      {"nothing at the temporary name", [] { return true; }, {}, 0, ""},
      // Whether a run holds it --check, which takes no lock, cannot tell:
      // a run under the folder's lock removes it either way.
      {"a copy at the temporary name, held",
       [&] {
         write_file(path("index.tmp"), "a run's copy");
         held = open(path("index.tmp").c_str(), O_RDONLY | O_CLOEXEC);
         return held >= 0 && flock(held, LOCK_EX) == 0;
       },
       {},
       0,
       "index.htm: beside the page: index.tmp, 12 bytes, a copy a run left "
       "at the temporary name: a run replaces it\n"},
      {"a folder at the temporary name",
       [&] { return fs::create_directory(path("index.tmp")); },
       {},
       0,
       "index.htm: index.tmp is not a copy a run may remove: a run leaves it "
       "and makes its copy under a second name\n"},
      {"another user's file at the private name",
       [&] {
         if (!root) return false;
         write_file(path(".index.htm.calpage"), "another user's");
         return chown(path(".index.htm.calpage").c_str(), 2001, 2001) == 0;
       },
       {},
       1,
       "index.htm: another user's file, or no regular file, stands at a name "
       "a run needs beside the page: a run cannot make its copy\n"
       "index.htm: beside the page: .index.htm.calpage, 14 bytes, a copy a "
       "run left under a private name: not a file a run may remove: a run "
       "leaves it\n" +
           fails + "a name it needs beside the page is taken\n"},
      {"a folder the runner may not write",
       [&] {
         fs::perms closed = fs::perms::owner_read | fs::perms::owner_exec;
         if (root)
           closed |= fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::group_exec | fs::perms::others_read |
                     fs::perms::others_exec;
         fs::permissions(dir_, closed);
         return !root || readable_as(65534, dir_ / "index.htm");
       },
       {.user = root ? 65534 : -1},
       1,
       "index.htm: this user may not make files in the page's folder "
       "(Permission denied): a run cannot make index.tmp\n" +
           fails + "this user may not make files in the page's folder\n"},
      {"a sticky folder, another user's page",
       [&] {
         if (!root) return false;
         fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);
         return chown(path("index.htm").c_str(), 2001, 2001) == 0 &&
                readable_as(2002, dir_ / "index.htm");
       },
       {.user = 2002},
       1,
       "index.htm: the page's folder is sticky and neither it nor the page is "
       "this user's: a run cannot rename index.tmp over the page\n"
       "index.htm: a run as uid 2002 cannot keep the page's owner, uid 2001: "
       "a run refuses the page; uid 2001 or root may run it\n" +
           fails + "it cannot keep the page's owner\n"},
      {"an immutable page",
       [&] {
         return root &&
                std::system(("chattr +i '" + path("index.htm").string() +
                             "' 2> /dev/null")
                                .c_str()) == 0;
       },
       {},
       1,
       "index.htm: the page is immutable (chattr +i): a run cannot rename "
       "index.tmp over it\n" +
           fails + "the page is immutable\n"},
      {"a file system mounted read-only",
       [&] { return root && tool_available("unshare --version"); },
       {.wrapper = {"unshare", "-m", "sh", "-c",
                    "mount --bind \"$0\" \"$0\" && "
                    "mount -o remount,bind,ro \"$0\" \"$0\" && cd \"$0\" && "
                    "exec \"$@\"",
                    dir_.string()}},
       1,
       "index.htm: the page's file system is mounted read-only: a run "
       "cannot make index.tmp\n" +
           fails + "the page's file system is mounted read-only\n"},
  };
  for (Case& c : cases) {
    fs::permissions(dir_, fs::perms::all);
    fs::remove_all(path("index.tmp"));
    fs::remove(path(".index.htm.calpage"));
    fs::remove(path("index.htm"));
    write_file(path("index.htm"), block);
    if (!c.make()) {
      std::printf("%s: not on this machine (needs root)\n", c.name);
      continue;
    }
    c.options.directory = dir_;
    c.options.output = scratch("stdout");
    if (c.options.user >= 0) c.options.binary = binary_for_every_user();
    RunResult result = run_calpage({"--check", "index.htm"}, c.options);
    fs::permissions(dir_, fs::perms::all);
    if (root)
      static_cast<void>(std::system(
          ("chattr -i '" + path("index.htm").string() + "' 2> /dev/null")
              .c_str()));
    if (held >= 0) close(std::exchange(held, -1));
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.output, blocks + c.says + (c.status == 0 ? renews : ""))
        << c.name;
    EXPECT_EQ(read_file(path("index.htm")), block) << c.name;
  }
}

// --check names each file earlier runs left beside the page, with its size
// and what a run does with it: the copy kept at the temporary name, a copy
// left at the second name, what stands at the private name (given the
// page's name when written as late as the page or later, else removed;
// left when it is another user's), and the copies an older version left
// under random names, which runs leave; a name that only looks like one
// (a word of the owner's, ".index.htm.calpage-backup") is no leftover. It
// removes and changes nothing.
TEST_F(PageReplacementTest, CheckListsWhatRunsLeftBesideThePage) {
  write_file(path("index.htm"), start + "old\n" + end);
  write_file(path("index.tmp"), "stale");
  write_file(path(".index.htm.calpage-new"), std::string(1000, 'x'));
  write_file(path(".index.htm.calpage"), "a save");
  write_file(path(".index.htm.calpage-Ab3dE9"), "an older version's");
  write_file(path(".index.htm.calpage-long007"), "not a private name");
  write_file(path(".index.htm.calpage-backup"), "the owner's own");
  write_file(path(".other.htm.calpage-Ab3dE9"), "another page's");
  std::vector<std::string> expected = {
      "index.htm: beside the page: index.tmp, 5 bytes, a copy a run left at "
      "the temporary name: a run replaces it",
      "index.htm: beside the page: .index.htm.calpage-new, 1000 bytes, a "
      "copy a run left under a private name: a run removes it",
      "index.htm: beside the page: .index.htm.calpage, 6 bytes, a copy a run "
      "left under a private name: written as late as the page or later, it "
      "may hold a save: a run gives it the page's name and renews it",
      "index.htm: beside the page: .index.htm.calpage-Ab3dE9, 18 bytes, a "
      "copy an older version of calpage left under a random name: a run "
      "leaves it: remove it by hand while no run is at work",
  };
  RunResult result = run({"--check", "index.htm"});
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> listed;
  std::size_t at = 0;
  for (std::size_t line_end;
       (line_end = result.output.find('\n', at)) != std::string::npos;
       at = line_end + 1) {
    std::string line = result.output.substr(at, line_end - at);
    if (line.find(": beside the page: ") != std::string::npos)
      listed.push_back(line);
  }
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected) << result.output;
  EXPECT_TRUE(result.output.ends_with(
      "index.htm: a run renews the page: 1 block closes\n"));
  EXPECT_EQ(read_file(path(".index.htm.calpage-new")), std::string(1000, 'x'));
  EXPECT_EQ(read_file(path(".index.htm.calpage")), "a save");
  EXPECT_EQ(read_file(path("index.tmp")), "stale");
}

// --check takes no lock and waits for nothing: with the folder's lock
// and a copy at the temporary name held by others, its trace shows no
// lock call and no pause, and it tells what a run would do.
TEST_F(PageReplacementTest, CheckTakesNoLockAndWaitsForNothing) {
  if (!strace_injects()) GTEST_SKIP() << "strace cannot trace here";
  write_file(path("index.htm"), start + "old\n" + end);
  write_file(path("index.tmp"), "a run's copy");
  int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int copy = open(path("index.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(folder >= 0 && copy >= 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  ASSERT_EQ(flock(copy, LOCK_EX), 0);
  fs::remove(scratch("trace-check"));
  RunResult result =
      run_calpage({"--check", "index.htm"},
                  {.directory = dir_,
                   .wrapper = under_strace(
                       {"-e", "trace=flock,fcntl,nanosleep,clock_nanosleep"},
                       scratch("trace-check").string()),
                   .output = scratch("stdout")});
  close(copy);
  close(folder);
  EXPECT_EQ(result.status, 0) << result.output;
  for (const Call& call : calls_in(scratch("trace-check"))) {
    EXPECT_NE(call.name, "flock") << call.arguments;
    EXPECT_EQ(call.arguments.find("F_OFD_SETLK"), std::string::npos);
    EXPECT_EQ(call.name.find("nanosleep"), std::string::npos);
  }
}

// A page missing from /tmp under systemd's PrivateTmp= is missing from
// the unit's own /tmp: the reason says so, where a page missing from the
// system's /tmp gets the system's reason alone. The unit's /tmp is made as
// systemd makes it, a folder "systemd-private-..." mounted on /tmp in a
// mount namespace of the run's own (as root, with unshare).
TEST_F(PageReplacementTest, APageMissingFromAPrivateTmpIsToldSo) {
  if (geteuid() != 0 || !tool_available("unshare --version"))
    GTEST_SKIP() << "needs root and unshare to mount a private /tmp";
  const fs::path own_tmp =
      path("systemd-private-0123-calpage@x.service-AbCd/tmp");
  fs::create_directories(own_tmp);
  const std::string page =
      "/tmp/calpage-missing-" + std::to_string(getpid()) + ".htm";
  // The binary is opened before the mount: a build under /tmp is hidden
  // by it.
  if (!emulator().empty() && (calpage_binary().starts_with("/tmp/") ||
                              emulator()[0].starts_with("/tmp/")))
    GTEST_SKIP() << "the emulated build is under /tmp, which the unit's "
                    "own /tmp hides";
  RunOptions in_unit{
      .directory = dir_,
      .wrapper = {"unshare", "-m", "sh", "-c",
                  "exec 9< \"$1\" && mount --bind \"$0\" /tmp && shift && "
                  "exec /proc/self/fd/9 \"$@\"",
                  own_tmp.string()},
      .output = scratch("stdout")};
  RunResult missing = run_calpage({"--distinct-status", page}, in_unit);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output,
            "Cannot open input file " + page +
                ": No such file or directory in the service's own /tmp "
                "(PrivateTmp=)\n");
  // The default message stays as it is; outside the unit (where the
  // suite itself does not run in one), the system's reason alone.
  EXPECT_EQ(run_calpage({page}, in_unit).output,
            "Cannot open input file " + page + "\n");
  if (read_file("/proc/self/mountinfo").find("/systemd-private-") ==
      std::string::npos) {
    EXPECT_EQ(run_calpage({"--distinct-status", page},
                          {.directory = dir_, .output = scratch("stdout")})
                  .output,
              "Cannot open input file " + page + reason_missing() + "\n");
  }
}

// Sets or clears a file's flag with chattr (+i, -a, ...); false when it
// cannot, as on a file system without such flags or for a user without
// CAP_LINUX_IMMUTABLE.
bool chattr(const std::string& flag, const fs::path& file) {
  return std::system(
             ("chattr " + flag + " '" + file.string() + "' > /dev/null 2>&1")
                 .c_str()) == 0;
}

// --check's verdict is the run's: for each folder and page that stands in
// a run's way, the check says what does, on its line and in its verdict,
// and a run then fails as it says (or renews the page where it says it
// would). The flags need chattr on a file system that takes them, and
// root; other users need root.
TEST_F(PageReplacementTest, CheckVerdictIsTheRunsOutcome) {
  const std::string block = start + "old\n" + end;
  const std::string blocks =
      "index.htm:1: start marker: a block opens\n"
      "index.htm:3: end marker: closes the block of line 1\n";
  const std::string renews =
      "index.htm: a run renews the page: 1 block closes\n";
  const fs::path site = path("site");
  bool root = geteuid() == 0;
  std::string no_flags;
  fs::create_directory(site);
  write_file(site / "probe", "");
  if (!root)
    no_flags = "needs root (CAP_LINUX_IMMUTABLE)";
  else if (!tool_available("command -v chattr") ||
           !chattr("+a", site / "probe"))
    no_flags = "chattr cannot set flags on this file system";
  chattr("-a", site / "probe");
  fs::remove_all(site);
  struct Case {
    const char* name;
    std::function<std::string()> make;  // why it cannot be made, or ""
    std::function<void()> undo;
    RunOptions options;
    std::string says;     // the check's line before its verdict
    std::string verdict;  // "" when a run renews the page
    std::string failure;  // the run's line
  };
  auto flag = [&](const char* on, fs::path file) {
    return [&, on, file] {
      if (!no_flags.empty()) return no_flags;
      return chattr(on, file) ? std::string() : "chattr " + std::string(on);
    };
  };
  auto unflag = [](const char* off, fs::path file) {
    return [off, file] { chattr(off, file); };
  };
  std::vector<Case> cases = {
      {"nothing in the way",
       [] { return std::string(); },
       [] {},
       {},
       "",
       "",
       ""},
      {"a folder at the temporary name",
       [&] {
         fs::create_directory(site / "index.tmp");
         return std::string();
       },
       [] {},
       {},
       "index.htm: index.tmp is not a copy a run may remove: a run leaves it "
       "and makes its copy under a second name\n",
       "",
       ""},
      {"an append-only folder",
       flag("+a", site),
       unflag("-a", site),
       {},
       "index.htm: the page's folder is append-only (chattr +a): a run makes "
       "index.tmp but can neither rename it over the page nor remove it\n",
       "the page's folder is append-only",
       "Cannot rename output file index.tmp to index.htm: Operation not "
       "permitted\n"},
      // The copy an earlier run left there cannot be removed either: the
      // run says so at once, without waiting for its deadline.
      {"an append-only folder with a copy an earlier run left",
       [&, append = flag("+a", site)] {
         write_file(site / "index.tmp", "an earlier run's copy\n");
         return append();
       },
       unflag("-a", site),
       {},
       "index.htm: the page's folder is append-only (chattr +a): a run makes "
       "index.tmp but can neither rename it over the page nor remove it\n",
       "the page's folder is append-only",
       "Cannot open output file index.tmp: Operation not permitted\n"},
      // Another name of the page at the temporary name is the page: no
      // run writes it, and the check says what it is.
      {"a hard link of the page at the temporary name",
       [&] {
         fs::create_hard_link(site / "index.htm", site / "index.tmp");
         return std::string();
       },
       [] {},
       {},
       "index.htm: index.tmp is another name of the page, a hard link: a run "
       "cannot make its copy\n"
       "index.htm: the page has 1 other name (a hard link): a run renews it "
       "at this name only, and the other keeps the old page\n",
       "the temporary name is a hard link to the page",
       "Cannot open output file index.tmp: the temporary name is another name "
       "of the page, a hard link\n"},
      {"a page with two other names",
       [&] {
         fs::create_hard_link(site / "index.htm", site / "old.htm");
         fs::create_hard_link(site / "index.htm", site / "also.htm");
         return std::string();
       },
       [] {},
       {},
       "index.htm: the page has 2 other names (hard links): a run renews it "
       "at this name only, and the others keep the old page\n",
       "",
       ""},
      {"an immutable folder",
       flag("+i", site),
       unflag("-i", site),
       {},
       "index.htm: the page's folder is immutable (chattr +i): a run cannot "
       "make index.tmp\n",
       "the page's folder is immutable",
       "Cannot open output file index.tmp: Operation not permitted\n"},
      {"an immutable page",
       flag("+i", site / "index.htm"),
       unflag("-i", site / "index.htm"),
       {},
       "index.htm: the page is immutable (chattr +i): a run cannot rename "
       "index.tmp over it\n",
       "the page is immutable",
       "Cannot rename output file index.tmp to index.htm: Operation not "
       "permitted\n"},
      {"an append-only page",
       flag("+a", site / "index.htm"),
       unflag("-a", site / "index.htm"),
       {},
       "index.htm: the page is append-only (chattr +a): a run cannot rename "
       "index.tmp over it\n",
       "the page is append-only",
       "Cannot rename output file index.tmp to index.htm: Operation not "
       "permitted\n"},
      {"another user's page in a sticky folder",
       [&] {
         if (!root) return std::string("needs root");
         fs::permissions(site, fs::perms::all | fs::perms::sticky_bit);
         fs::permissions(site / "index.htm", fs::perms::owner_read |
                                                 fs::perms::owner_write |
                                                 fs::perms::others_read);
         if (chown((site / "index.htm").c_str(), 2001, 2001) != 0 ||
             !readable_as(2002, site / "index.htm"))
           return std::string("user 2002 cannot read the page here");
         return std::string();
       },
       [] {},
       {.user = 2002},
       "index.htm: the page's folder is sticky and neither it nor the page is "
       "this user's: a run cannot rename index.tmp over the page\n"
       "index.htm: a run as uid 2002 cannot keep the page's owner, uid 2001: "
       "a run refuses the page; uid 2001 or root may run it\n",
       "it cannot keep the page's owner",
       "Cannot keep the owner of index.htm: Operation not permitted\n"},
      {"a folder the runner may not write",
       [&] {
         fs::permissions(site, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::others_read |
                                   fs::perms::others_exec);
         return !root || readable_as(65534, site / "index.htm")
                    ? std::string()
                    : std::string("user 65534 cannot read the page here");
       },
       [] {},
       {.user = root ? 65534 : -1},
       "index.htm: this user may not make files in the page's folder "
       "(Permission denied): a run cannot make index.tmp\n",
       "this user may not make files in the page's folder",
       "Cannot open output file index.tmp: Permission denied\n"},
      {"a file system mounted read-only",
       [&] {
         return root && tool_available("unshare --version")
                    ? std::string()
                    : std::string("needs root and unshare");
       },
       [] {},
       {.wrapper = {"unshare", "-m", "sh", "-c",
                    "mount --bind \"$0\" \"$0\" && "
                    "mount -o remount,bind,ro \"$0\" \"$0\" && cd \"$0\" && "
                    "exec \"$@\"",
                    site.string()}},
       "index.htm: the page's file system is mounted read-only: a run cannot "
       "make index.tmp\n",
       "the page's file system is mounted read-only",
       "Cannot open output file index.tmp: Read-only file system\n"},
      // As a systemd unit runs it: the reason names the unit's setting.
      {"a file system mounted read-only, under a systemd service",
       [&] {
         return root && tool_available("unshare --version")
                    ? std::string()
                    : std::string("needs root and unshare");
       },
       [] {},
       {.wrapper = {"unshare", "-m", "sh", "-c",
                    "mount --bind \"$0\" \"$0\" && "
                    "mount -o remount,bind,ro \"$0\" \"$0\" && cd \"$0\" && "
                    "INVOCATION_ID=0 exec \"$@\"",
                    site.string()}},
       "index.htm: the page's file system is mounted read-only: a run cannot "
       "make index.tmp\n",
       "the page's file system is mounted read-only",
       "Cannot open output file index.tmp: Read-only file system (a systemd "
       "unit writes only under its ReadWritePaths=)\n"},
  };
  for (Case& c : cases) {
    fs::remove_all(site);
    fs::create_directory(site);
    write_file(site / "index.htm", block);
    if (std::string why = c.make(); !why.empty()) {
      std::printf("%s: left out: %s\n", c.name, why.c_str());
      continue;
    }
    c.options.directory = site;
    c.options.output = scratch("stdout");
    if (c.options.user >= 0) c.options.binary = binary_for_every_user();
    RunResult checked = run_calpage({"--check", "index.htm"}, c.options);
    RunResult ran = run_calpage({"--distinct-status", "index.htm"}, c.options);
    std::string after = read_file(site / "index.htm");
    c.undo();
    fs::permissions(site, fs::perms::owner_all);
    bool renewed = c.verdict.empty();
    EXPECT_EQ(
        checked.output,
        blocks + c.says +
            (renewed ? renews : "index.htm: a run fails: " + c.verdict + "\n"))
        << c.name;
    EXPECT_EQ(checked.status, renewed ? 0 : 1) << c.name;
    EXPECT_EQ(ran.status, renewed ? 0 : 1) << c.name;
    EXPECT_EQ(ran.output, c.failure) << c.name;
    EXPECT_EQ(after != block, renewed) << c.name;
  }
  fs::remove_all(site);
}
#endif

}  // namespace
