// Nothing accumulates beside a page: a run removes what it made (the copy
// kept at the temporary name aside), the next run clears what a kill left
// at the page's fixed names, by name, and gives a save a kill left at the
// private name the page's name back.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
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
// then takes the second name. Where no block closes, the only copy a run
// keeps for the next one is the one at the temporary name; one at the
// second name is removed at the end of the run. Three runs leave nothing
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
    empty_folder(dir_);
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

// Only calpage's names of this page are cleared, found by name: a copy
// left at the second name, and at the private name a file written before
// the page (an old page a kill left there). Copies an older version left
// under random names, a file of the owner's named like them
// (".index.htm.calpage-backup"), another page's names and names that only
// look like calpage's stay.
TEST_F(PageReplacementTest, ClearsOnlyTheLeftoversOfThePage) {
  write_file(path(".index.htm.calpage"), "an old page a kill left\n");
  fs::last_write_time(path(".index.htm.calpage"),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(path("index.htm"), block_page);
  write_file(path(".index.htm.calpage-new"), "a copy a kill left\n");
  const std::vector<std::string> kept = {
      ".index.htm.calpage-AAAAAA", ".index.htm.calpage-AAAAAAA",
      ".index.htm.calpage-backup", ".index.htm.calpage-ne",
      ".other.htm.calpage",        ".other.htm.calpage-new"};
  for (const std::string& name : kept) write_file(path(name), name);
  LocalDate before = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
  std::vector<std::string> expected = kept;
  expected.push_back("index.htm");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_), expected);
  for (const std::string& name : kept) EXPECT_EQ(read_file(path(name)), name);
}

// What calpage did not make at the private name (a link, a folder,
// another user's file, a file with a second name) stops every run of the
// page: the run says which name, and --check that a run fails; nothing
// there is moved or removed. A hard link there to a file of the owner's
// written after the page (which another user may make in a sticky
// folder) is not taken for a save: the page keeps its name and its text.
// Where the temporary name is taken, the same holds at the second name.
TEST_F(PageReplacementTest, StopsAtAFileItDidNotMakeAtItsNames) {
  struct {
    const char* name;
    const char* at;
    bool temporary_name_held;
    bool needs_root;
  } cases[] = {
      {"a link at the private name", ".index.htm.calpage", false, false},
      {"a folder at the private name", ".index.htm.calpage", false, false},
      {"another user's file at the private name", ".index.htm.calpage", false,
       true},
      {"another user's file at the second name", ".index.htm.calpage-new", true,
       true},
      {"a hard link to a newer file at the second name",
       ".index.htm.calpage-new", true, false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    empty_folder(dir_);
    write_file(path("index.htm"), block_page);
    if (c.temporary_name_held) fs::create_directory(path("index.tmp"));
    std::string what = c.name;
    if (what.starts_with("a link")) {
      fs::create_symlink("index.htm", path(c.at));
    } else if (what.starts_with("a folder")) {
      fs::create_directory(path(c.at));
    } else if (what.starts_with("a hard link")) {
      write_file(path("draft.txt"), "<p>a draft of the owner's</p>\n");
      fs::create_hard_link(path("draft.txt"), path(c.at));
    } else {
      write_file(path(c.at), "another user's\n");
      ASSERT_EQ(chown(path(c.at).c_str(), 2001, 2001), 0);
    }
    std::vector<std::string> names = names_in(dir_);
    RunResult check = run({"--check", "index.htm"});
    EXPECT_EQ(check.status, 1) << c.name;
    EXPECT_TRUE(check.output.ends_with(
        "index.htm: a run fails: a name it needs beside the page is taken\n"))
        << c.name << ": " << check.output;
    RunResult result = run({"--distinct-status", "index.htm"});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "Cannot open output file " + std::string(c.at) +
                                 reason_exists() + "\n")
        << c.name;
    EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
    EXPECT_EQ(names_in(dir_), names) << c.name;
  }
}

// A file of the owner's with another name, at the private name: a hard
// link made there to a newer draft (in a sticky folder anyone may make
// one), or a hard-linked page's old page that a run killed after its
// exchange left there (strace stops the run after each rename). Neither is
// given the page's name; the name is removed, which loses nothing, the
// text staying under the file's other name; the page is renewed.
TEST_F(PageReplacementTest, RemovesAnotherNameOfAFileAtThePrivateName) {
  const std::string draft = "<p>a draft of the owner's</p>\n";
  struct {
    const char* name;
    const char* other;        // the file's other name
    std::string other_holds;  // what it holds after the next run
  } cases[] = {
      {"a hard link to a newer draft", "draft.txt", draft},
      {"a hard-linked page's old page after a kill", "other.htm", block_page},
  };
  for (const auto& c : cases) {
    empty_folder(dir_);
    write_file(path("index.htm"), block_page);
    if (c.other_holds == draft) {
      write_file(path(c.other), draft);
      fs::create_hard_link(path(c.other), path(".index.htm.calpage"));
    } else {
      if (std::string why = cannot_hold_a_commit(); !why.empty())
        GTEST_SKIP() << why;
      fs::create_hard_link(path("index.htm"), path(c.other));
      HeldRun held =
          start_held({"index.htm"}, "inject=renameat2:signal=SIGSTOP:when=1+");
      ASSERT_GT(held.stopped, 0) << c.name << ": the run was not held";
      int seen = 1;
      kill(held.stopped, SIGCONT);
      int stopped = next_stop(scratch("trace-held"), held.strace, seen);
      ASSERT_GT(stopped, 0) << c.name << ": the run was not held again";
      kill(stopped, SIGKILL);
      finish_calpage(held.strace, held.options);
      ASSERT_TRUE(fs::exists(path(".index.htm.calpage"))) << c.name;
    }
    RunResult check = run({"--check", "index.htm"});
    EXPECT_NE(check.output.find(".index.htm.calpage, "), std::string::npos)
        << c.name << ": " << check.output;
    EXPECT_NE(check.output.find("a run removes it\nindex.htm: a run renews "
                                "the page"),
              std::string::npos)
        << c.name << ": " << check.output;
    LocalDate before = today();
    RunResult result = run({"--distinct-status", "index.htm"});
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.output;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_TRUE(renewed(path("index.htm"), before)) << c.name;
    EXPECT_EQ(read_file(path(c.other)), c.other_holds) << c.name;
    std::vector<std::string> left{"index.htm", c.other};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir_), left) << c.name;
  }
}

// A run killed between its exchange and its give-back, with an editor's
// save that landed just before the exchange: the save stands at the
// private name, written later than the run's copy at the page's name. The
// next run gives it the page's name back, removes the copy, and renews the
// save. Killed between the copy's move to the private name and the
// exchange, the complete copy stands there, later than the page: the next
// run gives it the page's name, and renews the page. (strace stops the
// run after each rename, and the test saves or kills it there.)
TEST_F(PageReplacementTest, TheNextRunGivesBackASaveAKilledRunLeft) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  const std::string head = "<p>saved just before the exchange</p>\n";
  struct {
    const char* name;
    bool saved;     // at the first stop, after the move to the private name
    int killed_at;  // the stop the run is killed at
  } cases[] = {
      {"a save, killed after the exchange", true, 2},
      {"killed before the exchange", false, 1},
  };
  for (const auto& c : cases) {
    empty_folder(dir_);
    write_file(path("index.htm"), block_page);
    HeldRun held =
        start_held({"index.htm"}, "inject=renameat2:signal=SIGSTOP:when=1+");
    ASSERT_GT(held.stopped, 0) << c.name << ": the run was not held";
    int stopped = held.stopped;
    int seen = 1;
    if (c.saved) {
      write_file(path("saved"), head + block_page);
      fs::rename(path("saved"), path("index.htm"));
    }
    for (int stop = 1; stop < c.killed_at; ++stop) {
      kill(stopped, SIGCONT);
      stopped = next_stop(scratch("trace-held"), held.strace, seen);
      ASSERT_GT(stopped, 0) << c.name << ": the run was not held again";
    }
    kill(stopped, SIGKILL);
    finish_calpage(held.strace, held.options);
    ASSERT_GT(names_in(dir_).size(), 1u) << c.name << ": the kill left nothing";
    LocalDate before = today();
    EXPECT_TRUE(renewed_alone(run({"index.htm"}), c.saved ? head : "", before))
        << c.name;
  }
}

// A save by rename that lands while the run copies the page, its file
// written before the run's copy (its time an hour back), and a kill just
// after the run's exchange (strace stops the run after the copy's sync,
// where the save lands, and at its second rename): the check before the
// copy's move finds the page changed and the run reads the save, so that
// the exchange gives the private name only what the run read, and the
// next run renews the save. Exchanged with the save instead, the run
// would leave it at the private name older than its copy, and the next
// run would remove it as an old page.
TEST_F(PageReplacementTest, KeepsASaveThatLandedDuringTheCopyThroughAKill) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  write_file(path("index.htm"), block_page);
  const std::string head = "<p>saved while the page was copied</p>\n";
  write_file(path("saved"), head + block_page);
  struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("saved").c_str(), times, 0), 0);
  HeldRun held = start_held(
      {"index.htm"},
      std::vector<std::string>{"-e", "inject=fsync:signal=SIGSTOP:when=1", "-e",
                               "inject=renameat2:signal=SIGSTOP:when=2"},
      "held");
  ASSERT_GT(held.stopped, 0) << "the run was not held at its copy's sync";
  fs::rename(path("saved"), path("index.htm"));
  int seen = 1;
  kill(held.stopped, SIGCONT);
  int stopped = next_stop(scratch("trace-held"), held.strace, seen);
  ASSERT_GT(stopped, 0) << "the run was not held at its exchange";
  kill(stopped, SIGKILL);
  finish_calpage(held.strace, held.options);
  LocalDate before = today();
  EXPECT_TRUE(renewed_alone(run({"index.htm"}), head, before));
}

// A save a kill left at the private name, and a newer one that lands at
// the page's name just as the next run gives the first the page's name
// back (strace stops the run at its look at the page's name, between its
// look at the private name and the exchange): the exchange then brings
// the newer save to the private name, which the run looks at in turn and
// gives the page's name; the first, older, goes. The newest save is
// renewed, and so it is where its file was written before the first (and
// renamed after it): it left the page's name last.
TEST_F(PageReplacementTest, GivesBackTheNewestOfSavesLandingAsItGivesOneBack) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build renames over the page: no exchange";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  auto leave_a_save = [&] {
    empty_folder(dir_);
    write_file(path("index.htm"), block_page);
    write_file(path(".index.htm.calpage"), "<p>left</p>\n" + block_page);
  };
  // Which of a run's looks is the one at the page's name, after the one at
  // the private name: its call, and how many of that call come up to it
  // (strace counts each call of a class apart: a C library may look with
  // fstat and lstat beside newfstatat).
  leave_a_save();
  fs::remove(scratch("trace-dry"));
  ASSERT_EQ(run_calpage({"index.htm"}, {.directory = dir_,
                                        .wrapper = under_strace(
                                            {"-e", "trace=%%stat"},
                                            scratch("trace-dry").string())})
                .status,
            1);
  int look = 0;
  std::string look_call;
  std::map<std::string, int> looks;
  bool private_seen = false;
  for (const Call& call : calls_in(scratch("trace-dry"))) {
    int made = ++looks[call.name];
    if (call.arguments.find("\".index.htm.calpage\"") != std::string::npos) {
      private_seen = true;
    } else if (private_seen && look == 0 &&
               call.arguments.find("\"index.htm\"") != std::string::npos) {
      look = made;
      look_call = call.name;
    }
  }
  ASSERT_GT(look, 0) << read_file(scratch("trace-dry"));

  for (bool written_before : {false, true}) {
    leave_a_save();
    HeldRun held = start_held(
        {"index.htm"},
        "inject=" + look_call + ":signal=SIGSTOP:when=" + std::to_string(look),
        "held");
    ASSERT_GT(held.stopped, 0) << "the run was not held";
    const std::string head = "<p>saved as it was given back</p>\n";
    write_file(path("saved"), head + block_page);
    if (written_before) {
      struct stat left {};
      ASSERT_EQ(stat(path(".index.htm.calpage").c_str(), &left), 0);
      struct timespec times[2] = {left.st_mtim, left.st_mtim};
      times[1].tv_sec -= 5;
      ASSERT_EQ(utimensat(AT_FDCWD, path("saved").c_str(), times, 0), 0);
    }
    fs::rename(path("saved"), path("index.htm"));
    kill(held.stopped, SIGCONT);
    LocalDate before = today();
    EXPECT_TRUE(
        renewed_alone(finish_calpage(held.strace, held.options), head, before))
        << (written_before ? "written before the first" : "written after it");
  }
}

// Another holds the folder's lock past the run's deadline (any user who
// may read the folder can): the run (of the short wait's build) goes on
// under its copy's lock, removes a stale copy at the temporary name that
// no one holds, and renews the page. A run held there after its
// exchange, with an editor's save that came just before it at the private
// name, and another run meanwhile: the other gives the save the page's
// name back and renews it; the first then finds the private name cleared
// and ends; the save is renewed and nothing is left beside the page. The
// lone run, in a folder of its own, waits out its deadline beside the
// held one.
TEST_F(PageReplacementTest, RenewsBesideAFolderLockHeldPastTheDeadline) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const fs::path alone = scratch("alone");
  fs::create_directory(alone);
  int folders[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    folders[i] = open((i == 0 ? dir_ : alone).c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folders[i], 0);
    ASSERT_EQ(flock(folders[i], LOCK_EX), 0);
  }
  write_file(alone / "index.htm", block_page);
  write_file(alone / "index.tmp", "a copy a kill left\n");
  LocalDate before = today();
  RunOptions lone{.directory = alone,
                  .output = scratch("stdout-alone"),
                  .binary = short_wait_binary()};
  int lone_run = start_calpage({"index.htm"}, lone);
#ifndef CALPAGE_PORTABLE
  write_file(path("index.htm"), block_page);
  HeldRun first{-1,
                -1,
                {.directory = dir_,
                 .wrapper = under_strace(
                     {"-e", "inject=renameat2:signal=SIGSTOP:when=1+"},
                     scratch("trace-first").string()),
                 .output = scratch("stdout-first"),
                 .binary = short_wait_binary()}};
  fs::remove(scratch("trace-first"));
  first.strace = start_calpage({"index.htm"}, first.options);
  int seen = 0;
  int stopped = next_stop(scratch("trace-first"), first.strace, seen);
  ASSERT_GT(stopped, 0) << "the first run never moved its copy";
  const std::string head = "<p>saved before the exchange</p>\n";
  write_file(path("saved"), head + block_page);
  fs::rename(path("saved"), path("index.htm"));
  kill(stopped, SIGCONT);
  stopped = next_stop(scratch("trace-first"), first.strace, seen);
  ASSERT_GT(stopped, 0) << "the first run never exchanged";
  ASSERT_EQ(read_file(path(".index.htm.calpage")), head + block_page);
  LocalDate held_before = today();
  RunResult other = run_calpage({"index.htm"}, {.directory = dir_,
                                                .output = scratch("stdout"),
                                                .binary = short_wait_binary()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.output, "");
  while (stopped > 0) {
    kill(stopped, SIGCONT);
    stopped = next_stop(scratch("trace-first"), first.strace, seen);
  }
  EXPECT_TRUE(renewed_alone(finish_calpage(first.strace, first.options), head,
                            held_before));
#endif
  EXPECT_TRUE(renewed_alone(finish_calpage(lone_run, lone), "", before, alone))
      << "the lone run";
  for (int folder : folders) close(folder);
}

// Saves that land faster than a run can give them back: a save a kill
// left at the private name, and at each of the run's looks at the page's
// name just after one at the private name (strace stops it at every
// look), a newer save by rename. At its deadline (the short wait's
// build), the run ends with status 1 and names the private name, which
// holds the newest save; the next run gives it the page's name and
// renews it.
TEST_F(PageReplacementTest, NamesTheNewestSaveWhereSavesComeFasterThanItGives) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build renames over the page: no exchange";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), block_page);
  write_file(path(".index.htm.calpage"), "<p>save 0</p>\n" + block_page);
  HeldRun held{
      -1,
      -1,
      {.directory = dir_,
       .wrapper = under_strace({"-e", "inject=%%stat:signal=SIGSTOP:when=1+"},
                               scratch("trace-held").string()),
       .output = scratch("stdout-held"),
       .binary = short_wait_binary()}};
  fs::remove(scratch("trace-held"));
  held.strace = start_calpage({"index.htm"}, held.options);
  int seen = 0;
  int saves = 0;
  std::string head;
  bool after_private = false;
  for (int stopped;
       (stopped = next_stop(scratch("trace-held"), held.strace, seen)) > 0;) {
    std::vector<Call> calls = calls_in(scratch("trace-held"));
    const std::string& last = calls.empty() ? "" : calls.back().arguments;
    if (last.find("\".index.htm.calpage\"") != std::string::npos) {
      after_private = true;
    } else if (after_private &&
               last.find("\"index.htm\"") != std::string::npos) {
      head = "<p>save " + std::to_string(++saves) + "</p>\n";
      write_file(path("saved"), head + block_page);
      fs::rename(path("saved"), path("index.htm"));
      after_private = false;
    }
    kill(stopped, SIGCONT);
  }
  RunResult result = finish_calpage(held.strace, held.options);
  ASSERT_GT(saves, 1);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot open output file .index.htm.calpage\n");
  EXPECT_EQ(read_file(path(".index.htm.calpage")), head + block_page)
      << "the newest save is not at the private name";
  LocalDate before = today();
  EXPECT_TRUE(renewed_alone(run({"index.htm"}), head, before));
}

// Two runs without the folder's lock (flock refused, as on a file system
// that locks no folder): the first is stopped at the directory's sync,
// after its exchange and the removal of its old page, which the look
// after the exchange found as read; the second moves its copy to the
// private name and is stopped; an editor saves by rename; the second
// exchanges, so that the save stands at the private name, and is stopped
// again. The first then ends, and leaves the save; the second gives the
// save the page's name back and renews it.
TEST_F(PageReplacementTest, KeepsASaveAnotherRunPutAtThePrivateName) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  write_file(path("index.htm"), block_page);
  // The first fsync is the copy's, the second the directory's.
  HeldRun first = start_held(
      {"index.htm"},
      std::vector<std::string>{"-e", "inject=flock:error=ENOLCK", "-e",
                               "inject=fsync:signal=SIGSTOP:when=2"},
      "first");
  ASSERT_GT(first.stopped, 0) << "the first run was not held";
  ASSERT_TRUE(fs::exists(path("index.htm")));
  ASSERT_FALSE(fs::exists(path(".index.htm.calpage")))
      << "the old page was not removed before the directory's sync";
  HeldRun second = start_held(
      {"index.htm"},
      std::vector<std::string>{"-e", "inject=flock:error=ENOLCK", "-e",
                               "inject=renameat2:signal=SIGSTOP:when=1+"},
      "second");
  ASSERT_GT(second.stopped, 0) << "the second run was not held";
  int seen = 1;
  const std::string head = "<p>saved while two runs were at work</p>\n";
  write_file(path("saved"), head + block_page);
  fs::rename(path("saved"), path("index.htm"));
  kill(second.stopped, SIGCONT);
  int stopped = next_stop(scratch("trace-second"), second.strace, seen);
  ASSERT_GT(stopped, 0) << "the second run never exchanged";
  ASSERT_EQ(read_file(path(".index.htm.calpage")), head + block_page);
  kill(first.stopped, SIGCONT);
  RunResult ended = finish_calpage(first.strace, first.options);
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.output, "");
  EXPECT_EQ(read_file(path(".index.htm.calpage")), head + block_page)
      << "the first run removed the save";
  LocalDate before = today();
  while (stopped > 0) {
    kill(stopped, SIGCONT);
    stopped = next_stop(scratch("trace-second"), second.strace, seen);
  }
  EXPECT_TRUE(renewed_alone(finish_calpage(second.strace, second.options), head,
                            before));
}

// A save by rename just after the copy's move to the private name (strace
// stops the run there) is given the page's name back; where the
// directory's sync after that fails (injected), the run fails with the
// reason rather than read the page again unsynced: the save stands at
// the page's name, as saved, and nothing else is left.
TEST_F(PageReplacementTest, FailsWhereASaveGivenBackCannotBeMadeDurable) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  write_file(path("index.htm"), block_page);
  // strace's -P gives the directory's calls alone: its renames and its
  // sync, the first of which comes after the give-back.
  HeldRun held = start_held(
      {"--distinct-status", "index.htm"},
      std::vector<std::string>{"-P", dir_.string(), "-e",
                               "inject=renameat2:signal=SIGSTOP:when=1", "-e",
                               "inject=fsync:error=EIO:when=1"},
      "unsynced");
  ASSERT_GT(held.stopped, 0) << "the run was not held";
  const std::string saved = "<p>saved as the copy moved</p>\n" + block_page;
  write_file(path("saved"), saved);
  fs::rename(path("saved"), path("index.htm"));
  kill(held.stopped, SIGCONT);
  RunResult result = finish_calpage(held.strace, held.options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, std::string("Cannot write output file index.tmp: ") +
                               std::strerror(EIO) + "\n");
  EXPECT_EQ(read_file(path("index.htm")), saved);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"index.htm"});
}

// A save by rename at each of 101 renames a run makes (strace stops it
// after each): the run gives each save it took the page's name from back,
// reads the page again, and renews the newest save at last; nothing else
// is left beside it. The pauses the run makes before it reads a changed
// page again end at once (strace returns them): each save has landed by
// the time the run goes on.
TEST_F(PageReplacementTest, KeepsTheNewestOfManySavesDuringOneRun) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  write_file(path("index.htm"), block_page);
  HeldRun held = start_held(
      {"index.htm"},
      std::vector<std::string>{
          "-e", "inject=renameat2:signal=SIGSTOP:when=1+", "-e",
          "inject=nanosleep,clock_nanosleep,?clock_nanosleep_time64:retval=0"},
      "held");
  ASSERT_GT(held.stopped, 0) << "the run was not held";
  int stopped = held.stopped;
  int seen = 1;
  std::string head;
  for (int save = 1; save <= 101 && stopped > 0; ++save) {
    head = "<p>save " + std::to_string(save) + "</p>\n";
    write_file(path("saved"), head + block_page);
    fs::rename(path("saved"), path("index.htm"));
    kill(stopped, SIGCONT);
    stopped = next_stop(scratch("trace-held"), held.strace, seen);
    ASSERT_GE(stopped, 0) << "the run hangs";
  }
  // Let go: no save comes any more.
  while (stopped > 0) {
    kill(stopped, SIGCONT);
    stopped = next_stop(scratch("trace-held"), held.strace, seen);
  }
  LocalDate before = today();
  RunResult result = finish_calpage(held.strace, held.options);
  EXPECT_GT(seen, 101) << "the run ended before 101 saves";
  EXPECT_TRUE(renewed_alone(result, head, before));
}

// Three saves by rename, one at each of a run's first three renames
// (strace stops it after each): the move to the private name, the
// exchange, which takes the first save there, and the give-back, which
// gives it the page's name and takes the second there. The third lands at
// the page's name then, with a time of writing that tells nothing of the
// order: the second's (two saves in one tick of the file system's clock,
// a few milliseconds on Linux, two seconds on FAT) or older (a file
// written before and renamed after). It came last, and it is renewed;
// nothing else is left.
TEST_F(PageReplacementTest, KeepsTheSaveThatLandedLastWhateverItsTime) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  const struct {
    const char* name;
    int seconds;  // the third save's time of writing, from the second's
  } cases[] = {
      {"written in the second save's tick", 0},
      {"written before the second save", -5},
  };
  for (const auto& c : cases) {
    empty_folder(dir_);
    write_file(path("index.htm"), block_page);
    HeldRun held =
        start_held({"index.htm"}, "inject=renameat2:signal=SIGSTOP:when=1+");
    ASSERT_GT(held.stopped, 0) << c.name << ": the run was not held";
    int stopped = held.stopped;
    int seen = 1;
    auto save = [&](int number) {
      return "<p>save " + std::to_string(number) + "</p>\n" + block_page;
    };
    for (int number = 1; number <= 3; ++number) {
      write_file(path("saved"), save(number));
      if (number == 3) {
        struct stat second {};
        ASSERT_EQ(stat(path(".index.htm.calpage").c_str(), &second), 0);
        struct timespec times[2] = {second.st_mtim, second.st_mtim};
        times[1].tv_sec += c.seconds;
        ASSERT_EQ(utimensat(AT_FDCWD, path("saved").c_str(), times, 0), 0);
      }
      fs::rename(path("saved"), path("index.htm"));
      kill(stopped, SIGCONT);
      stopped = next_stop(scratch("trace-held"), held.strace, seen);
      ASSERT_GE(stopped, 0) << c.name << ": the run hangs";
      if (number < 3) {
        ASSERT_EQ(read_file(path(".index.htm.calpage")), save(number))
            << c.name << ": the run was not held after its "
            << (number == 1 ? "exchange" : "give-back");
      }
    }
    while (stopped > 0) {
      kill(stopped, SIGCONT);
      stopped = next_stop(scratch("trace-held"), held.strace, seen);
    }
    LocalDate before = today();
    EXPECT_TRUE(renewed_alone(finish_calpage(held.strace, held.options),
                              "<p>save 3</p>\n", before))
        << c.name;
  }
}

// Without the folder's lock (flock refused: the copies take record
// locks), a stale copy at the temporary name is removed once the run
// holds its lock; a file is renamed onto that name just after the lock
// (strace stops the run there). The run looks again before it removes.
// The owner's notes stay: the run goes round them and renews the page.
// An empty file, as a copy is that another run has just created and not
// yet locked, is looked at anew, as any copy at work: the run takes the
// temporary name after all, and nothing else is left.
TEST_F(PageReplacementTest, RemovesNoFileRenamedOntoAStaleCopyItLocked) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build has no open-file-description locks";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  for (const std::string renamed : {"my notes\n", ""}) {
    empty_folder(dir_);
    write_file(path("index.htm"), block_page);
    write_file(path("index.tmp"), "a copy a kill left\n");
    write_file(path("renamed"), renamed);
    LocalDate before = today();
    HeldRun run =
        start_held({"index.htm"},
                   {"-P", path("index.tmp").string(), "-P", dir_.string(), "-e",
                    "inject=flock:error=ENOLCK", "-e",
                    "inject=fcntl,?fcntl64:signal=SIGSTOP:when=1"},
                   "clearing");
    ASSERT_GT(run.stopped, 0) << "the run never locked the stale copy";
    fs::rename(path("renamed"), path("index.tmp"));
    kill(run.stopped, SIGCONT);
    RunResult result = finish_calpage(run.strace, run.options);
    EXPECT_EQ(result.status, 1) << renamed;
    EXPECT_EQ(result.output, "") << renamed;
    EXPECT_TRUE(renewed(path("index.htm"), before))
        << read_file(path("index.htm"));
    EXPECT_EQ(names_in(dir_), page_and(!renamed.empty())) << renamed;
    if (!renamed.empty()) {
      EXPECT_EQ(read_file(path("index.tmp")), renamed) << "the notes changed";
    }
  }
}

}  // namespace

#endif
