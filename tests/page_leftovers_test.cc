// Nothing accumulates beside a page: a run removes what it made (the copy
// kept at the temporary name aside), the next run clears what a kill left
// under the page's private names, and no run removes another live run's
// files, whatever step each is at.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "page_test_support.h"

namespace {

// The names a run may leave: the page, and what holds the temporary name
// when the test made it a folder.
std::vector<std::string> page_and(bool temporary_name_held) {
  return temporary_name_held
             ? std::vector<std::string>{"index.htm", "index.tmp"}
             : std::vector<std::string>{"index.htm"};
}

// A folder at the temporary name, which no run may remove: every copy
// then takes a private name. Where no block closes, the only copy a run
// keeps for the next one is the one at the temporary name; one of a
// private name is removed at the end of the run. Three runs leave nothing
// hidden, and a run that renews the page leaves nothing either.
TEST_F(PageReplacementTest, LeavesNoHiddenCopyWhereTheTemporaryNameIsHeld) {
  fs::create_directory(path("index.tmp"));
  for (const std::string& page : {start + "never closed\n", plain_page}) {
    write_file(path("index.htm"), page);
    for (int run_number = 1; run_number <= 3; ++run_number) {
      RunResult result = run({"index.htm"});
      EXPECT_EQ(result.status, 0) << "run " << run_number;
      EXPECT_EQ(result.output, "") << "run " << run_number;
      EXPECT_EQ(read_file(path("index.htm")), page);
      EXPECT_EQ(names_in(dir_), page_and(true)) << "after run " << run_number;
    }
  }
  write_file(path("index.htm"), block_page);
  LocalDate before = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_EQ(names_in(dir_), page_and(true));
}

// What a run killed at a rename, or before it removed the old page, left
// beside the page: the copy under its private name, or the old page there.
// The next run renews the page and clears it, with the temporary name
// free or held. (The portable build has one rename, of its copy over the
// page, and no old page to remove.)
TEST_F(PageReplacementTest, TheNextRunClearsWhatAKilledRunLeft) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const struct {
    const char* name;
    const char* kill;
    bool temporary_name_held;
  } cases[] = {
#ifdef CALPAGE_PORTABLE
      {"the rename", "inject=renameat:signal=SIGKILL:when=1", false},
      {"the rename of a private copy", "inject=renameat:signal=SIGKILL:when=1",
       true},
#else
      {"the first rename", "inject=renameat2:signal=SIGKILL:when=1", false},
      {"the second rename", "inject=renameat2:signal=SIGKILL:when=2", false},
      {"the old page's removal", "inject=unlinkat:signal=SIGKILL:when=1",
       false},
      {"the exchange of a private copy",
       "inject=renameat2:signal=SIGKILL:when=1", true},
      {"the old page's removal, beside a held name",
       "inject=unlinkat:signal=SIGKILL:when=1", true},
#endif
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir_))
      fs::remove_all(entry.path());
    if (c.temporary_name_held) fs::create_directory(path("index.tmp"));
    write_file(path("index.htm"), block_page);
    RunResult killed = run_calpage(
        {"index.htm"},
        {.directory = dir_, .wrapper = under_strace({"-e", c.kill})});
    EXPECT_NE(killed.status, 0) << c.name;
    EXPECT_GT(names_in(dir_).size(), page_and(c.temporary_name_held).size())
        << c.name << ": the kill left nothing to clear";
    LocalDate before = today();
    RunResult next = run({"index.htm"});
    EXPECT_EQ(next.status, 1) << c.name;
    EXPECT_EQ(next.output, "") << c.name;
    EXPECT_TRUE(renewed(path("index.htm"), before)) << c.name;
    EXPECT_EQ(names_in(dir_), page_and(c.temporary_name_held)) << c.name;
  }
}

// Only calpage's leftovers of this page are cleared: a regular file under
// the page's private pattern, of the runner, that no one holds. A file
// held locked (a live run's), another page's private name, a name that
// only looks like one, a folder or a link under the pattern stay.
TEST_F(PageReplacementTest, ClearsOnlyTheLeftoversOfThePage) {
  write_file(path("index.htm"), block_page);
  write_file(path(".index.htm.calpage-AAAAAA"), "left by a run killed\n");
  write_file(path(".index.htm.calpage-HeLd42"), "a live run's copy\n");
  write_file(path(".other.htm.calpage-AAAAAA"), "another page's\n");
  write_file(path(".index.htm.calpage-AAAAAAA"), "not the pattern\n");
  write_file(path(".index.htm.calpage-AA-AAA"), "not the pattern\n");
  fs::create_directory(path(".index.htm.calpage-Folder"));
  fs::create_symlink("index.htm", path(".index.htm.calpage-LinkAA"));
  int held =
      open(path(".index.htm.calpage-HeLd42").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  LocalDate before = today();
  RunResult result = run({"index.htm"});
  close(held);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{
                ".index.htm.calpage-AA-AAA", ".index.htm.calpage-AAAAAAA",
                ".index.htm.calpage-Folder", ".index.htm.calpage-HeLd42",
                ".index.htm.calpage-LinkAA", ".other.htm.calpage-AAAAAA",
                "index.htm"}));
  // A run that keeps the page clears them as well, once no one holds them.
  write_file(path("index.htm"), plain_page);
  EXPECT_EQ(run({"index.htm"}).status, 0);
  EXPECT_FALSE(fs::exists(path(".index.htm.calpage-HeLd42")));
  EXPECT_TRUE(fs::exists(path("index.tmp")));
}

// Another user's file under the page's private pattern is not calpage's
// to remove (as root: the page is root's, the file another user's).
TEST_F(PageReplacementTest, KeepsAnotherUsersFileUnderThePrivatePattern) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make another's file";
  write_file(path("index.htm"), block_page);
  write_file(path(".index.htm.calpage-Others"), "another user's\n");
  ASSERT_EQ(chown(path(".index.htm.calpage-Others").c_str(), 2001, 2001), 0);
  EXPECT_EQ(run({"index.htm"}).status, 1);
  EXPECT_TRUE(fs::exists(path(".index.htm.calpage-Others")));
}

// Two runs of one page overlap, the first held (strace stops it) at each
// step of its copy's life under a private name (the temporary name is
// held): between its creation and its lock, after it is written, and
// after the exchange, when the old page has the private name. The second
// run renews the page meanwhile, and removes none of the first run's
// files while the first may still need them: a file created but not yet
// locked may go, and the first run then makes another. Both renew the
// page, and nothing is left beside it. (Held after its exchange, the first
// run holds the folder's lock: the second, of the short wait's build,
// waits for it to its deadline.)
TEST_F(PageReplacementTest, NoRunRemovesAnotherLiveRunsFiles) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  // strace stops the run just after the call named; the calls in the
  // folder are its page's open, the try at the temporary name and the
  // private copy's creation.
  const struct {
    const char* name;
    std::vector<std::string> hold;
  } steps[] = {
      {"between its copy's creation and its lock",
       {"-P", dir_.string(), "-e", "inject=openat:signal=SIGSTOP:when=3"}},
      {"after its copy is written",
       {"-e", "inject=fsync:signal=SIGSTOP:when=1"}},
#ifndef CALPAGE_PORTABLE
      // The portable build renames its copy over the page: no exchange.
      {"after its exchange", {"-e", "inject=renameat2:signal=SIGSTOP:when=1"}},
#endif
  };
  for (const auto& step : steps) {
    for (const auto& entry : fs::directory_iterator(dir_))
      fs::remove_all(entry.path());
    fs::create_directory(path("index.tmp"));
    write_file(path("index.htm"), block_page);
    LocalDate before = today();
    HeldRun first{
        -1,
        -1,
        {.directory = dir_,
         .wrapper = under_strace(step.hold, scratch("trace-first").string()),
         .output = scratch("stdout-first")}};
    fs::remove(scratch("trace-first"));
    first.strace = start_calpage({"index.htm"}, first.options);
    first.stopped = held_run(scratch("trace-first"));
    ASSERT_GT(first.stopped, 0) << step.name << ": the first run was not held";
    // The first run's files that it holds locked.
    std::vector<std::string> held_names;
    for (const std::string& name : names_in(dir_)) {
      int fd = open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) held_names.push_back(name);
      close(fd);
    }
    if (&step != &steps[0]) {
      EXPECT_FALSE(held_names.empty()) << step.name << ": nothing held";
    }
    RunResult second = run_calpage(
        {"index.htm"}, {.directory = dir_, .binary = short_wait_binary()});
    EXPECT_EQ(second.status, 1) << step.name;
    EXPECT_EQ(second.output, "") << step.name;
    for (const std::string& name : held_names)
      EXPECT_TRUE(fs::exists(path(name))) << step.name << ": " << name;
    kill(first.stopped, SIGCONT);
    RunResult first_result = finish_calpage(first.strace, first.options);
    EXPECT_EQ(first_result.status, 1) << step.name;
    EXPECT_EQ(first_result.output, "") << step.name;
    EXPECT_TRUE(renewed(path("index.htm"), before)) << step.name;
    EXPECT_EQ(names_in(dir_), page_and(true)) << step.name;
  }
}

}  // namespace

#endif
