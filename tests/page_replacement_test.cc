// The real binary replacing real pages in a real directory, on the page's
// worst day: other runs at the same moment, files planted at the temporary
// name, links, access control lists, edits during a run, limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <sstream>
#include <thread>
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
// is never written through: the run makes a file of its own.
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
    EXPECT_EQ(read_file(path("index.tmp")), plain_page) << c.name;
    EXPECT_EQ(read_file(path("notes.txt")), "my notes\n") << c.name;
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
// Runs calpage in the background and kills it if it has not ended in time,
// so that a run that blocks fails the test instead of hanging it.
RunResult run_with_deadline(const std::vector<std::string>& args,
                            const RunOptions& options) {
  pid_t pid = start_calpage(args, options);
  int status = 0;
  if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    std::string output = read_file(options.output);
    fs::remove(options.output);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }
  kill(pid, SIGKILL);
  return finish_calpage(pid, options);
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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), entries_before)
        << page;
  }
  EXPECT_TRUE(fs::is_directory(path("pages")));
}

#ifdef _WIN32

// Another run holds its temporary file, shared with no one; a directory
// stands at the temporary name: the run gives up without touching either.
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
  RunResult result = run({"index.htm"});
  CloseHandle(held);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot open output file index.tmp" + newline);
  EXPECT_EQ(read_file(path("index.tmp")), "another run's copy");
  EXPECT_EQ(read_file(path("index.htm")), block_page);
}

#else

// The page itself, a link, a directory or a FIFO at the temporary name: the
// run gives up without changing anything there and without blocking. A file
// another run holds is waited for, untouched while held.
TEST_F(PageReplacementTest, RefusesWhatIsNoStaleFileAtTheTemporaryName) {
  write_file(path("precious"), "keep me");
  struct {
    const char* name;
    void (*plant)(const fs::path& temporary, const fs::path& page);
  } cases[] = {
      {"the page itself",
       [](const fs::path& temporary, const fs::path& page) {
         fs::create_hard_link(page, temporary);
       }},
      {"a symbolic link",
       [](const fs::path& temporary, const fs::path&) {
         fs::create_symlink("precious", temporary);
       }},
      {"a directory", [](const fs::path& temporary,
                         const fs::path&) { fs::create_directory(temporary); }},
      {"a FIFO",
       [](const fs::path& temporary, const fs::path&) {
         ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    write_file(path("index.htm"), block_page);
    c.plant(path("index.tmp"), path("index.htm"));
    auto kind = fs::symlink_status(path("index.tmp")).type();
    RunResult result = run_with_deadline(
        {"index.htm"}, {.directory = dir_, .output = scratch("stdout")});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "Cannot open output file index.tmp\n") << c.name;
    EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
    EXPECT_EQ(fs::symlink_status(path("index.tmp")).type(), kind) << c.name;
    EXPECT_EQ(read_file(path("precious")), "keep me") << c.name;
    fs::remove_all(path("index.tmp"));
  }

  // Another run at work holds its temporary file locked, then lets go.
  write_file(path("index.htm"), block_page);
  write_file(path("index.tmp"), "another run's copy");
  int held = open(path("index.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  RunOptions options{.directory = dir_, .output = scratch("stdout")};
  LocalDate before = today();
  pid_t pid = start_calpage({"index.htm"}, options);
  usleep(300000);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "did not wait";
  EXPECT_EQ(read_file(path("index.tmp")), "another run's copy");
  EXPECT_EQ(read_file(path("index.htm")), block_page);
  close(held);
  RunResult result = finish_calpage(pid, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_FALSE(fs::exists(path("index.tmp")));
}

// In a sticky, world-writable directory another user makes the temporary
// file first and keeps it open; what they write through it afterwards must
// not reach the page.
TEST_F(PageReplacementTest, APlantedTemporaryFileCannotWriteIntoThePage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!readable_as(65534, root_))
    GTEST_SKIP() << "nobody cannot reach the temporary folder " << root_;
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

// The web server reads the page only through an ACL entry of its own; a
// user attribute travels with the page too.
TEST_F(PageReplacementTest, KeepsTheAccessControlListAndAttributes) {
  write_file(path("index.htm"), block_page);
  fs::permissions(path("index.htm"),
                  fs::perms::owner_read | fs::perms::owner_write);
  if (setxattr(path("index.htm").c_str(), "user.origin", "editor", 6, 0) != 0)
    GTEST_SKIP() << "the file system refuses user attributes";
  std::string command =
      "setfacl -m u:nobody:r,g::- " + path("index.htm").string();
  if (std::system(command.c_str()) != 0) {
    if (std::getenv("CALPAGE_REQUIRE_ALL_TESTS"))
      FAIL() << "setfacl (Debian's acl package) is needed";
    GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
  }
  std::string acl = attribute_of(path("index.htm"), "system.posix_acl_access");
  auto mode = fs::status(path("index.htm")).permissions();

  LocalDate before = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_EQ(attribute_of(path("index.htm"), "system.posix_acl_access"), acl);
  EXPECT_EQ(attribute_of(path("index.htm"), "user.origin"), "editor");
  EXPECT_EQ(fs::status(path("index.htm")).permissions(), mode);
  if (geteuid() == 0 && readable_as(65534, root_)) {
    EXPECT_TRUE(readable_as(65534, path("index.htm")));
  }
}

// A limit on the size of written files makes the write fail, and the run
// says so, whatever the caller did with the signal.
TEST_F(PageReplacementTest, ReportsAFileSizeLimit) {
  std::string page = block_page;
  for (int i = 0; i < 4000; ++i) page += "line " + std::to_string(i) + "\n";
  write_file(path("index.htm"), page);
  RunResult result =
      run_calpage({"index.htm"}, {.directory = dir_, .file_size_limit = 8192});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot write output file index.tmp\n");
  EXPECT_EQ(read_file(path("index.htm")), page);
}

// An editor saves the page, or its owner closes it to others, while a run
// is between reading it and replacing it (strace holds the run at its
// sync): the run reads the page again, and the edit survives in the
// renewed page.
TEST_F(PageReplacementTest, KeepsAnEditMadeDuringARun) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
  const std::string edited = "<p>edited meanwhile</p>\n" + block_page;
  enum class Edit { saved_by_rename, rewritten_in_place, made_owner_only };
  struct {
    const char* name;
    Edit edit;
  } cases[] = {{"saved by rename", Edit::saved_by_rename},
               {"rewritten in place", Edit::rewritten_in_place},
               {"made owner-only", Edit::made_owner_only}};
  for (const auto& c : cases) {
    write_file(path("index.htm"), block_page);
    fs::permissions(path("index.htm"), fs::perms::owner_all |
                                           fs::perms::group_read |
                                           fs::perms::others_read);
    const fs::path trace = scratch("trace");
    fs::remove(trace);
    RunOptions options{
        .directory = dir_,
        .wrapper = under_strace({"-e", "inject=fsync:signal=SIGSTOP:when=1"},
                                trace.string()),
        .output = scratch("stdout")};
    LocalDate before = today();
    pid_t pid = start_calpage({"index.htm"}, options);
    pid_t held = held_run(trace);
    ASSERT_GT(held, 0) << c.name << ": the run was not held at its sync";
    switch (c.edit) {
      case Edit::saved_by_rename:
        write_file(path("saved.htm"), edited);
        fs::rename(path("saved.htm"), path("index.htm"));
        break;
      case Edit::rewritten_in_place:
        write_file(path("index.htm"), edited);
        break;
      case Edit::made_owner_only:
        ASSERT_EQ(chmod(path("index.htm").c_str(), 0600), 0);
        break;
    }
    struct stat edited_status;
    ASSERT_EQ(stat(path("index.htm").c_str(), &edited_status), 0);
    kill(held, SIGCONT);
    RunResult result = finish_calpage(pid, options);
    std::string text =
        c.edit == Edit::made_owner_only ? "" : "<p>edited meanwhile</p>\n";
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    std::string page = read_file(path("index.htm"));
    EXPECT_TRUE(page == text + block_page_for(before) ||
                page == text + block_page_for(today()))
        << c.name << ": " << page;
    struct stat status;
    ASSERT_EQ(stat(path("index.htm").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, edited_status.st_mode & 0777) << c.name;
    EXPECT_FALSE(fs::exists(path("index.tmp"))) << c.name;
  }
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

  std::mt19937 random(20261222);
  for (const Case& c : cases) {
    const std::vector<std::string> pages =
        c.two_pages ? std::vector<std::string>{"index.htm", "index.php"}
                    : std::vector<std::string>{"index.htm"};
    for (int round = 0; round < c.rounds / fewer; ++round) {
      for (const std::string& page : pages) write_file(path(page), old_page);
      fs::remove(path("index.tmp"));
      LocalDate before = today();
      const std::string expected[] = {old_page,
                                      new_page(before, Mode::highlight),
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
            if (!valid(read_file(path(page)))) ++torn;
      });
      std::vector<std::chrono::nanoseconds> offsets;
      std::uniform_int_distribution<long long> spread(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(one_run)
                 .count());
      // Every other round the runs wait at a barrier, a FIFO that lets
      // them all go at once when the test closes its end.
      bool barrier = round % 2 == 0;
      const fs::path gate = scratch("gate");
      int gate_fd = -1;
      if (barrier) {
        fs::remove(gate);
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(gate_fd, 0);
      }
      for (int i = 0; i < c.runs; ++i)
        offsets.emplace_back(barrier ? 0 : spread(random));
      std::sort(offsets.begin(), offsets.end());
      std::vector<std::pair<pid_t, RunOptions> > started;
      auto round_began = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < std::size_t(c.runs); ++i) {
        std::vector<std::string> args = {pages[i % pages.size()]};
        if (c.link_every_other && i % 2 == 1) args.push_back(url);
        std::this_thread::sleep_until(round_began + offsets[i]);
        RunOptions options{.directory = dir_,
                           .output = scratch("stdout-" + std::to_string(i))};
        if (barrier) {
          options.wrapper = {"/bin/sh", "-c",
                             "read go < \"$1\"; shift; exec \"$@\"", "sh",
                             gate.string()};
        }
        started.emplace_back(start_calpage(args, options), options);
      }
      if (barrier) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(gate_fd);
      }
      for (auto& [pid, options] : started) {
        RunResult result = finish_calpage(pid, options);
        EXPECT_EQ(result.status, 1) << c.name << ", round " << round;
        EXPECT_EQ(result.output, "") << c.name << ", round " << round;
      }
      running = false;
      reader.join();
      EXPECT_EQ(torn, 0) << c.name << ", round " << round;
      for (std::size_t p = 0; p < pages.size(); ++p) {
        std::string text = read_file(path(pages[p]));
        EXPECT_TRUE(valid(text)) << c.name << ", round " << round;
        EXPECT_NE(text, old_page)
            << c.name << ", round " << round << ", " << pages[p];
      }
      EXPECT_TRUE(temporary_files().empty()) << c.name << ", round " << round;
      if (HasFailure()) return;
    }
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
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
  const std::string page = path("index.htm").string();
  const std::string temporary = path("index.tmp").string();
  struct {
    const char* name;
    std::vector<std::string> strace;
    std::string message;
    bool replaced;  // the failure comes after the rename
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
      {"a write",
       {"-P", temporary, "-e", "inject=write:error=ENOSPC:when=2"},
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
       false},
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
}

// Run as root on a page of another user: the new page is still theirs.
TEST_F(PageReplacementTest, KeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a page away";
  write_file(path("index.htm"), block_page);
  ASSERT_EQ(chown(path("index.htm").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("index.htm").c_str(), 0640), 0);
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  struct stat status;
  ASSERT_EQ(stat(path("index.htm").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// While the copy is written (strace holds the run after its first write) no
// one but its owner may read it, whatever the page allows.
TEST_F(PageReplacementTest, TheTemporaryFileIsOwnerOnlyWhileWritten) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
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

// Another process changes what stands at the temporary name in the moment
// between two of the run's steps (strace holds the run there): each check
// of the file's identity on its own keeps the run from removing or renaming
// a file that is not its own. What takes the name is another run's copy,
// held as a run holds it, or the page itself: the run waits for the copy
// to be let go and then renews the page, and never removes the page.
TEST_F(PageReplacementTest, ChecksTheTemporaryFileAgainAfterEachStep) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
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
      // The run holds the stale file; another file takes the name.
      {"after locking a stale file",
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
    const std::string copy = "another run's copy";
    int lock = -1;
    if (c.page_linked) {
      fs::create_hard_link(path("index.htm"), path("planted"));
    } else {
      write_file(path("planted"), copy);
      lock = open(path("planted").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    fs::rename(path("planted"), temporary);
    kill(held, SIGCONT);
    if (lock >= 0) {
      // Past the hold the run waits for the copy it found.
      usleep(300000);
      EXPECT_EQ(read_file(temporary), copy) << c.name;
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
      close(lock);
    }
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

// The order that makes the replacement atomic and durable, read from the
// system calls of a run: the copy has the page's owner before anything is
// written to it; it is complete, has the page's attributes and is on disk
// before it is renamed; the page is checked just before, through its
// directory, and the name is checked again after; the directory is synced
// after the rename, and the copy stays open, and so locked, until then. The
// page's descriptor is only ever read.
TEST_F(PageReplacementTest, ReplacesInTheOrderThatMakesItAtomicAndDurable) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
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
               fd_of(call) == directory_fd && names(call, "index.htm")) {
      if (renamed < 0 && temporary_sync >= 0) page_check = i;
      if (renamed >= 0 && name_check < 0) name_check = i;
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

// A FIFO or a device at the temporary name is refused from a look at the
// name alone: opening one could block, or do what the device does.
TEST_F(PageReplacementTest, NeverOpensAFifoAtTheTemporaryName) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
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

// A user who may not give the new page the old one's group does not hand
// the group's rights to a group of their own: those bits are dropped.
TEST_F(PageReplacementTest, DropsTheGroupBitsOfAGroupItCannotKeep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!readable_as(65534, root_))
    GTEST_SKIP() << "nobody cannot reach the temporary folder " << root_;
  fs::path site = path("site");
  fs::create_directory(site);
  ASSERT_EQ(chown(site.c_str(), 65534, 65534), 0);
  write_file(site / "index.htm", block_page);
  ASSERT_EQ(chown((site / "index.htm").c_str(), 65534, 0), 0);
  ASSERT_EQ(chmod((site / "index.htm").c_str(), 0640), 0);
  RunOptions as_nobody{.directory = site,
                       .output = scratch("stdout"),
                       .user = 65534,
                       .binary = binary_for_every_user()};
  RunResult result = run_calpage({"index.htm"}, as_nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  struct stat status;
  ASSERT_EQ(stat((site / "index.htm").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Kills the run with SIGKILL at each of its calls on the page, the
// temporary file and their directory, one run per call: after every kill
// the page exists and is the old page or the complete new one, and the
// next run renews it.
TEST_F(PageReplacementTest, LeavesTheOldOrTheNewPageWhenKilledAtAnyCall) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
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
  const std::string page = path("index.htm").string();
  const std::vector<std::string> paths = {
      "-P", page, "-P", path("index.tmp").string(), "-P", dir_.string()};

  write_file(path("index.htm"), old_page);
  std::vector<std::string> trace_options = paths;
  trace_options.insert(trace_options.end(), {"-e", "signal=none"});
  ASSERT_EQ(run_calpage({page}, {.directory = dir_,
                                 .wrapper = under_strace(
                                     trace_options, scratch("trace").string())})
                .status,
            1);
  std::map<std::string, int> counts;
  for (const Call& call : calls_in(scratch("trace"))) ++counts[call.name];
  ASSERT_GT(counts["renameat"] + counts["rename"], 0);

  int kills = 0;
  for (const auto& [name, count] : counts) {
    for (int n = 1; n <= count; ++n) {
      write_file(path("index.htm"), old_page);
      LocalDate before = today();
      std::vector<std::string> options = paths;
      options.insert(options.end(),
                     {"-e", "inject=" + name +
                                ":signal=SIGKILL:when=" + std::to_string(n)});
      RunResult killed = run_calpage(
          {page}, {.directory = dir_, .wrapper = under_strace(options)});
      ++kills;
      std::string at = name + " #" + std::to_string(n);
      EXPECT_NE(killed.status, 0) << at;
      ASSERT_TRUE(fs::exists(path("index.htm"))) << "page missing after " << at;
      std::string left = read_file(path("index.htm"));
      EXPECT_TRUE(left == old_page || left == new_page(before) ||
                  left == new_page(today()))
          << "torn page after a kill at " << at;
      RunResult next = run({"index.htm"});
      EXPECT_EQ(next.status, 1) << "after " << at;
      EXPECT_EQ(next.output, "") << "after " << at;
      EXPECT_TRUE(read_file(path("index.htm")) == new_page(before) ||
                  read_file(path("index.htm")) == new_page(today()))
          << "after " << at;
      EXPECT_FALSE(fs::exists(path("index.tmp"))) << "after " << at;
      if (HasFailure()) return;
    }
  }
  std::printf("killed at each of %d calls\n", kills);
}

// A file renamed onto the temporary name after the run's last look at it
// (strace holds the run after its sync) becomes the page; the run checks
// the page's name after the rename, and says so.
TEST_F(PageReplacementTest, SaysSoWhenAnotherFileTookTheCopysNameLate) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
  write_file(path("index.htm"), block_page);
  const fs::path trace = scratch("trace");
  RunOptions options{
      .directory = dir_,
      .wrapper = under_strace({"-P", path("index.tmp").string(), "-e",
                               "inject=fsync:signal=SIGSTOP:when=1"},
                              trace.string()),
      .output = scratch("stdout")};
  pid_t pid = start_calpage({"index.htm"}, options);
  pid_t held = held_run(trace);
  ASSERT_GT(held, 0) << "the run was not held at its sync";
  write_file(path("late.htm"), "a late file\n");
  fs::rename(path("late.htm"), path("index.tmp"));
  kill(held, SIGCONT);
  RunResult result = finish_calpage(pid, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Input file index.htm changed during the update\n");
}

// Where the file system refuses flock, the copy is held by a lock of the
// other kind; where it gives no lock at all, the run says so and leaves
// nothing behind.
TEST_F(PageReplacementTest, LocksWhereTheFileSystemRefusesFlock) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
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
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, c.message) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(renewed(path("index.htm"), before)) << c.name;
    } else {
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
    }
    EXPECT_FALSE(fs::exists(path("index.tmp"))) << c.name;
  }
}

// Times far from now compare exactly: a page last written in 2300 is
// renewed (the sanitizer build catches an overflow of the time).
TEST_F(PageReplacementTest, RenewsAPageWrittenFarInTheFuture) {
  write_file(path("index.htm"), block_page);
  struct timespec times[2] = {{10413792000, 0}, {10413792000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("index.htm").c_str(), times, 0), 0);
  LocalDate before = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
}

// The time-zone rules are read before any file is opened: with few
// descriptors left a run shows the local day or fails, never the day in
// UTC as a success. Two zones far from UTC, on either side of it.
TEST_F(PageReplacementTest, ShowsTheLocalDayWithFewDescriptorsLeft) {
#ifdef CALPAGE_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    if (!fs::exists(fs::path("/usr/share/zoneinfo") / zone)) {
      if (std::getenv("CALPAGE_REQUIRE_ALL_TESTS"))
        FAIL() << "the time-zone data (Debian's tzdata) is needed";
      GTEST_SKIP() << "no time-zone data for " << zone;
    }
    set_time_zone(zone);
    for (int limit : {5, 6, 7}) {
      write_file(path("index.htm"), block_page);
      LocalDate before = today();
      // Descriptors the test inherited are closed first.
      std::string ulimit =
          "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; "
          "ulimit -n " +
          std::to_string(limit) + " && exec \"$@\"";
      RunResult result = run_calpage(
          {"index.htm"},
          {.directory = dir_, .wrapper = {"/bin/sh", "-c", ulimit, "sh"}});
      std::string at = std::string(zone) + ", " + std::to_string(limit);
      EXPECT_EQ(result.status, 1) << at;
      if (result.output.empty()) {
        EXPECT_TRUE(renewed(path("index.htm"), before)) << at;
      } else {
        EXPECT_EQ(read_file(path("index.htm")), block_page) << at;
      }
      if (limit == 7) {
        EXPECT_EQ(result.output, "") << at;
      }
    }
    unset_time_zone();
  }
}

// A run that holds the copy and never lets it go (stopped at its sync):
// another run waits for it up to the deadline, 10 seconds from its start,
// then says why, and the page is whole.
TEST_F(PageReplacementTest, WaitsForAnotherRunUpToTheDeadline) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
  write_file(path("index.htm"), block_page);
  const fs::path trace = scratch("trace");
  RunOptions held{
      .directory = dir_,
      .wrapper = under_strace({"-P", path("index.tmp").string(), "-e",
                               "inject=fsync:signal=SIGSTOP:when=1"},
                              trace.string()),
      .output = scratch("stdout-held")};
  pid_t holder = start_calpage({"index.htm"}, held);
  pid_t stopped = held_run(trace);
  ASSERT_GT(stopped, 0) << "the first run was not held at its sync";
  auto began = std::chrono::steady_clock::now();
  RunResult waiting = run({"index.htm"});
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(waiting.status, 1);
  EXPECT_EQ(waiting.output, "Cannot open output file index.tmp\n");
  EXPECT_EQ(read_file(path("index.htm")), block_page);
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(15));
  kill(stopped, SIGKILL);
  finish_calpage(holder, held);
  EXPECT_EQ(read_file(path("index.htm")), block_page);
}

// The deadline holds whatever signals the one who started the run blocks
// (a blocked SIGALRM is inherited through exec): a run waiting for a copy
// held forever still ends at it, and says why.
TEST_F(PageReplacementTest, WaitsNoLongerThanTheDeadlineWithTheAlarmBlocked) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
  write_file(path("index.htm"), block_page);
  const fs::path trace = scratch("trace");
  RunOptions held{
      .directory = dir_,
      .wrapper = under_strace({"-P", path("index.tmp").string(), "-e",
                               "inject=fsync:signal=SIGSTOP:when=1"},
                              trace.string()),
      .output = scratch("stdout-held")};
  pid_t holder = start_calpage({"index.htm"}, held);
  wait_until(
      [&] { return read_file(trace).find("SIGSTOP") != std::string::npos; });
  sigset_t alarm, before;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, &before), 0);
  RunOptions options{.directory = dir_, .output = scratch("stdout")};
  pid_t waiting = start_calpage({"index.htm"}, options);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  bool ended = wait_until(
      [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(waiting), &info,
                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == waiting;
      },
      std::chrono::seconds(15));
  if (!ended) kill(waiting, SIGKILL);
  RunResult result = finish_calpage(waiting, options);
  EXPECT_TRUE(ended) << "the run still waited 15 s after its start";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot open output file index.tmp\n");
  std::string children =
      read_file("/proc/" + std::to_string(holder) + "/task/" +
                std::to_string(holder) + "/children");
  pid_t stopped = static_cast<pid_t>(std::atoi(children.c_str()));
  ASSERT_GT(stopped, 0);
  kill(stopped, SIGKILL);
  finish_calpage(holder, held);
  EXPECT_EQ(read_file(path("index.htm")), block_page);
}

// Where flock is refused and runs hold their files by record locks, two
// runs find one stale copy: the one that removes it is alone in doing so
// (strace holds the second just before its removal), so that neither
// removes the other's new copy nor renames the other's half-written copy
// over the page. A reader watches: the page is always whole.
TEST_F(PageReplacementTest, OnlyOneRunRemovesAStaleCopyUnderRecordLocks) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
  write_file(path("index.htm"), block_page);
  write_file(path("index.tmp"), "left by a run that is over\n");
  LocalDate before = today();
  RunOptions second{.directory = dir_,
                    .wrapper = under_strace(
                        {"-e", "inject=flock:error=ENOLCK", "-e",
                         "inject=unlinkat:delay_enter=1000000:when=1", "-e",
                         "inject=write:delay_enter=3000000:when=1"}),
                    .output = scratch("stdout-second")};
  RunOptions first{
      .directory = dir_,
      .wrapper = under_strace({"-e", "inject=flock:error=ENOLCK", "-e",
                               "inject=fsync:delay_enter=2000000:when=1"}),
      .output = scratch("stdout-first")};
  std::atomic<bool> stop = false;
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!stop) {
      std::string page = read_file(path("index.htm"));
      if (page != block_page && !renewed(path("index.htm"), before) &&
          torn.size() < 3)
        torn.push_back(page);
      usleep(5000);
    }
  });
  pid_t second_run = start_calpage({"index.htm"}, second);
  usleep(300000);
  pid_t first_run = start_calpage({"index.htm"}, first);
  RunResult first_result = finish_calpage(first_run, first);
  RunResult second_result = finish_calpage(second_run, second);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, std::vector<std::string>{});
  EXPECT_EQ(first_result.status, 1);
  EXPECT_EQ(first_result.output, "");
  EXPECT_EQ(second_result.status, 1);
  EXPECT_EQ(second_result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_FALSE(fs::exists(path("index.tmp")));
}

// The run waited for renames its copy into its page's place and is
// stopped before it lets the copy go: the temporary name is free then, and
// the run that was waiting, to renew a page that shares it, goes on.
TEST_F(PageReplacementTest, GoesOnWhenTheCopyWaitedForIsAlreadyInPlace) {
  if (!tool_available("strace -V")) GTEST_SKIP() << "strace is not installed";
  write_file(path("index.htm"), block_page);
  write_file(path("index.php"), block_page);
  const fs::path trace = scratch("trace");
  // Stopped at both syncs: the copy's, then the directory's.
  RunOptions held{
      .directory = dir_,
      .wrapper = under_strace({"-e", "inject=fsync:signal=SIGSTOP:when=1+"},
                              trace.string()),
      .output = scratch("stdout-held")};
  pid_t holder = start_calpage({"index.htm"}, held);
  pid_t stopped = held_run(trace);
  ASSERT_GT(stopped, 0) << "the first run was not held at its sync";
  LocalDate before = today();
  RunOptions waiting{.directory = dir_, .output = scratch("stdout-waiting")};
  pid_t waiter = start_calpage({"index.php"}, waiting);
  usleep(200000);
  kill(stopped, SIGCONT);
  auto stops = [&] {
    std::string text = read_file(trace);
    std::size_t count = 0;
    for (std::size_t at = text.find("stopped by SIGSTOP");
         at != std::string::npos; at = text.find("stopped by SIGSTOP", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return stops() >= 2; }))
      << "the first run was not held at its directory sync";
  int status = 0;
  bool went_on =
      wait_until([&] { return waitpid(waiter, &status, WNOHANG) == waiter; },
                 std::chrono::seconds(3));
  kill(stopped, SIGCONT);
  RunResult first = finish_calpage(holder, held);
  if (!went_on) {
    RunResult late = finish_calpage(waiter, waiting);
    FAIL() << "the waiting run did not go on: " << late.output;
  }
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(scratch("stdout-waiting")), "");
  EXPECT_TRUE(renewed(path("index.php"), before));
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
}

#endif

}  // namespace
