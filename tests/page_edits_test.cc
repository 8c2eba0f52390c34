// What the page's owner does while runs are at work is kept: two runs and
// an editor's save interleaved at each instant of a commit (strace holds
// the first run there), a page rewritten while it is read, and busy
// editors of every kind against several runners at once.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "page_test_support.h"

namespace {

// The page as an editor saves it: its own line, then a block to renew.
std::string saved_page(const std::string& line) {
  return "<p>" + line + "</p>\n" + block_page;
}

// Two runs of one page and an editor's save by rename, interleaved at each
// instant of a commit: strace stops the first run just after the call
// named, the second starts then and is seen waiting for it (or done), the
// save lands, and the first is let go. Whatever the order, the save keeps
// the page's name and is renewed, both runs end as renewals, and nothing
// is left beside the page.
TEST_F(PageReplacementTest, TwoRunsAndASaveInterleavedKeepTheSave) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  // The run takes the folder's lock, then its copy's; it syncs the copy,
  // checks the page (just after the sync), and renames: the copy to the
  // private name, then the exchange; then it syncs the folder and removes
  // the old page.
  const struct {
    const char* name;
    const char* hold;
  } instants[] = {
      {"after the copy's sync", "inject=fsync:signal=SIGSTOP:when=1"},
      {"before the exchange", "inject=renameat2:signal=SIGSTOP:when=1"},
      {"after the exchange", "inject=renameat2:signal=SIGSTOP:when=2"},
      {"before the old page's removal", "inject=fsync:signal=SIGSTOP:when=2"},
      {"after the old page's removal", "inject=unlinkat:signal=SIGSTOP:when=1"},
  };
  const fs::path second_trace = scratch("trace-second");
  for (const auto& instant : instants) {
    for (const auto& entry : fs::directory_iterator(dir_))
      fs::remove(entry.path());
    write_file(path("index.htm"), block_page);
    LocalDate before = today();
    HeldRun first = start_held({"index.htm"}, instant.hold, "first");
    ASSERT_GT(first.stopped, 0)
        << instant.name << ": the first run was not held";
    HeldRun second = start_held({"index.htm"}, "trace=all", "second");
    // The second refused a lock the first holds, so waits for it, or is
    // done.
    ASSERT_TRUE(wait_until([&] {
      bool ended = run_ended(second.strace);
      std::string trace = read_file(second_trace);
      return ended || trace.find(" EWOULDBLOCK ") != std::string::npos ||
             trace.find(" EAGAIN ") != std::string::npos;
    })) << instant.name
        << ": the second run neither waited nor ended";
    write_file(path("saved.htm"), saved_page("saved meanwhile"));
    fs::rename(path("saved.htm"), path("index.htm"));
    kill(first.stopped, SIGCONT);
    RunResult first_result = finish_calpage(first.strace, first.options);
    EXPECT_EQ(first_result.status, 1) << instant.name;
    EXPECT_EQ(first_result.output, "") << instant.name;
    EXPECT_TRUE(renewed_alone(finish_calpage(second.strace, second.options),
                              "<p>saved meanwhile</p>\n", before))
        << instant.name;
  }
}

// A save by rename lands while a run is held before its exchange, and
// another save is written in place into what then has the page's name
// (the run's copy) before the run gives the first save its name back
// (strace stops the run after each rename before those). The run's copy
// then holds the newest save: it keeps the page's name and is renewed,
// and the older save is gone.
TEST_F(PageReplacementTest, KeepsASaveWrittenIntoTheCopyBeforeItIsGivenBack) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  write_file(path("index.htm"), block_page);
  LocalDate before = today();
  // Its renames: the copy to a private name, the exchange, the give-back;
  // strace stops it after the first two.
  HeldRun run =
      start_held({"index.htm"}, "inject=renameat2:signal=SIGSTOP:when=1..2",
                 "giving back");
  const fs::path trace = scratch("trace-giving back");
  int seen = 0;
  int stopped = next_stop(trace, run.strace, seen);
  ASSERT_GT(stopped, 0) << "the run never moved its copy";
  write_file(path("saved.htm"), saved_page("saved by rename"));
  fs::rename(path("saved.htm"), path("index.htm"));
  kill(stopped, SIGCONT);
  stopped = next_stop(trace, run.strace, seen);
  ASSERT_GT(stopped, 0) << "the run never exchanged";
  const std::string in_place = saved_page("saved in place");
  int fd = open(path("index.htm").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, in_place.data(), in_place.size(), 0),
            static_cast<ssize_t>(in_place.size()));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(in_place.size())), 0);
  close(fd);
  kill(stopped, SIGCONT);
  RunResult result = finish_calpage(run.strace, run.options);
  EXPECT_TRUE(renewed_alone(result, "<p>saved in place</p>\n", before));
}

// An editor rewrites the page with O_TRUNC while a run reads it (strace
// stops the run after its first read): the part the run read holds no
// closed block, but the page does. The run reads it again and renews it,
// rather than end as a run that closed no block. Two moments: the run
// has read the start of the old page (its block lies past the first
// 512 bytes), or it has read the page emptied by the truncation, and
// found its end, before the editor writes.
TEST_F(PageReplacementTest, ReadsAgainAPageRewrittenWhileItIsRead) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  struct Case {
    const char* moment;
    std::string old_page;
  };
  const Case cases[] = {
      {"the old page half read",
       "<p>" + std::string(600, 'o') + "</p>\n" + block_page},
      {"the emptied page read to its end", ""},
  };
  const std::string edited = saved_page("rewritten");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    write_file(path("index.htm"), c.old_page);
    LocalDate before = today();
    HeldRun run = start_held({"--distinct-status", path("index.htm").string()},
                             {"-P", path("index.htm").string(), "-e",
                              "inject=read:signal=SIGSTOP:when=1"},
                             "reading");
    ASSERT_GT(run.stopped, 0) << "the run was not held after its first read";
    int fd = open(path("index.htm").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, edited.data(), 40), 40);
    ASSERT_EQ(write(fd, edited.data() + 40, edited.size() - 40),
              static_cast<ssize_t>(edited.size() - 40));
    close(fd);
    kill(run.stopped, SIGCONT);
    RunResult result = finish_calpage(run.strace, run.options);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
    std::string page = read_file(path("index.htm"));
    EXPECT_TRUE(is_renewed(page, "<p>rewritten</p>\n", before)) << page;
    EXPECT_FALSE(fs::exists(path("index.tmp")));
  }
}

// The number of the save a page holds, or -1.
long save_number(const std::string& page) {
  std::size_t at = page.find("<p>save ");
  return at == std::string::npos
             ? -1
             : std::strtol(page.c_str() + at + 8, nullptr, 10);
}

// The page's text, read while no run commits: a run takes the folder's
// lock for its whole commit, and gives the newest save the page's name
// back before it lets that lock go.
std::string read_between_commits(const fs::path& folder, const fs::path& page) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "cannot open " << folder;
  EXPECT_EQ(flock(fd, LOCK_EX), 0) << "cannot lock " << folder;
  std::string text = read_file(page);
  close(fd);
  return text;
}

// Busy editors: three that save by rename, three that write the page in
// place and three that rewrite it with O_TRUNC, each every 20 to 50 ms
// (one save at a time), while four runners renew the page again and
// again. Before each save the page must hold the last save or a renewal
// of it: a run that put an older text in its place lost that save (an
// older text seen while a run commits is looked at again once no run
// does). A save written in place into an old page that had lost its name
// by the time the write was done is in the window the protocol leaves (a
// write through a descriptor opened before the exchange, later than the
// run's last look): it is counted apart, not as lost. No run ends as one
// that closed no block (every save has one), but one that read the page
// while an O_TRUNC rewrite had emptied it and not yet written it again
// (the page had no block then: that run says so truthfully, and is
// counted apart); the page is never torn;
// nothing is left beside it. CALPAGE_BUSY_SECONDS sets how long they work
// (3 s unless set).
TEST_F(PageReplacementTest, BusyEditorsOfEveryKindLoseNoSave) {
  double seconds = 3;
  if (const char* text = std::getenv("CALPAGE_BUSY_SECONDS"))
    seconds = std::atof(text);
  write_file(path("index.htm"), saved_page("save 0"));
  enum class Kind { by_rename, in_place, truncated };
  std::mutex saving;
  long last = 0;
  Kind last_kind = Kind::by_rename;
  bool last_unnamed = false;  // the last save went into a file without name
  std::array<std::atomic<long>, 3> lost_of_kind{};
  std::atomic<long> lost = 0, saves = 0, runs = 0, unclosed = 0, torn = 0,
                    seen_older = 0, into_old_page = 0, read_emptied = 0;
  // O_TRUNC rewrites begun and done; one at a time, as every save.
  std::atomic<long> truncations_begun = 0, truncations_done = 0;
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::atomic<bool> stop = false;
  // Saves; true when the save went into a file that no longer had the
  // page's name by the time it was written.
  auto save = [&](Kind kind, long number, int editor) {
    std::string text = saved_page("save " + std::to_string(number));
    if (kind == Kind::by_rename) {
      fs::path staged = path("staged-" + std::to_string(editor));
      write_file(staged, text);
      fs::rename(staged, path("index.htm"));
      return false;
    }
    if (kind == Kind::truncated) ++truncations_begun;
    int fd =
        open(path("index.htm").c_str(),
             O_WRONLY | O_CLOEXEC | (kind == Kind::truncated ? O_TRUNC : 0));
    if (fd < 0) {
      if (kind == Kind::truncated) ++truncations_done;
      return false;
    }
    if (kind == Kind::truncated) {
      static_cast<void>(write(fd, text.data(), text.size()));
      ++truncations_done;
    } else {
      static_cast<void>(pwrite(fd, text.data(), text.size(), 0));
      static_cast<void>(ftruncate(fd, static_cast<off_t>(text.size())));
    }
    // Written into the old page once the exchange had moved it from the
    // page's name (the window a rename-based tool cannot close), or once
    // it had lost every name.
    struct stat written {};
    struct stat named {};
    bool unnamed =
        fstat(fd, &written) == 0 &&
        (written.st_nlink == 0 ||
         stat(path("index.htm").c_str(), &named) != 0 ||
         named.st_ino != written.st_ino || named.st_dev != written.st_dev);
    close(fd);
    return unnamed;
  };
  std::vector<std::thread> threads;
  for (int editor = 0; editor < 9; ++editor) {
    threads.emplace_back([&, editor] {
      Kind kind = static_cast<Kind>(editor % 3);
      std::mt19937 random(static_cast<unsigned>(editor));
      std::uniform_int_distribution<int> pause(20000, 50000);
      while (!stop) {
        usleep(static_cast<useconds_t>(pause(random)));
        std::lock_guard<std::mutex> hold(saving);
        long held = save_number(read_file(path("index.htm")));
        if (held < 0) ++torn;
        // An older text seen for the moment a run takes to give a save
        // its name back is looked at again once no run commits.
        if (held >= 0 && held < last) {
          held = save_number(read_between_commits(dir_, path("index.htm")));
          if (held >= last)
            ++seen_older;
          else if (last_unnamed)
            ++into_old_page;
          else {
            ++lost;
            ++lost_of_kind[static_cast<std::size_t>(last_kind)];
          }
        }
        last_unnamed = save(kind, ++last, editor);
        last_kind = kind;
        ++saves;
      }
    });
  }
  for (int runner = 0; runner < 4; ++runner) {
    threads.emplace_back([&, runner] {
      RunOptions options{.directory = dir_,
                         .output = scratch("stdout-" + std::to_string(runner))};
      while (!stop) {
        long done_before = truncations_done;
        RunResult result =
            run_calpage({"--distinct-status", "index.htm"}, options);
        ++runs;
        // Some O_TRUNC rewrite was under way at a moment of the run: one
        // begun before it ended had not been done before it started.
        bool beside_a_truncation = truncations_begun > done_before;
        if (result.status == 2)
          ++(beside_a_truncation ? read_emptied : unclosed);
        // A page that kept changing, or a queue that kept the copy's name
        // taken, past the deadline is a failure that says so; any other is
        // not.
        if (result.status == 1 &&
            result.output.find("changed during the update") ==
                std::string::npos &&
            result.output.find("Cannot open output file index.tmp") ==
                std::string::npos) {
          std::lock_guard<std::mutex> hold(failures_lock);
          if (failures.size() < 5) failures.push_back(result.output);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  RunResult last_run = run({"index.htm"});
  EXPECT_EQ(last_run.status, 1);
  long kept = save_number(read_file(path("index.htm")));
  if (last_unnamed)
    EXPECT_GE(kept, 0) << "the page is torn";
  else
    EXPECT_EQ(kept, last) << "the last save is lost";
  std::printf(
      "%ld saves, %ld runs: %ld saves lost (by rename %ld, in place %ld, "
      "O_TRUNC %ld), %ld seen older for a moment, %ld written into an old "
      "page after it lost the page's name, %ld read while an O_TRUNC "
      "rewrite had emptied it\n",
      saves.load(), runs.load(), lost.load(), lost_of_kind[0].load(),
      lost_of_kind[1].load(), lost_of_kind[2].load(), seen_older.load(),
      into_old_page.load() + (last_unnamed && kept != last ? 1 : 0),
      read_emptied.load());
#ifndef CALPAGE_PORTABLE
  // The portable build renames over the page: no exchange keeps a save
  // made during a run; the rest holds there too.
  EXPECT_EQ(lost, 0) << "of " << saves << " saves, during " << runs << " runs";
#endif
  EXPECT_EQ(unclosed, 0) << "runs that found no closed block";
  EXPECT_EQ(torn, 0) << "pages seen without their save's line";
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.path().filename() != "index.htm")
      left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "files left beside the page";
}

}  // namespace

#endif
