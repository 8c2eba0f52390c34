// The real binary on real files in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>

namespace {

// Messages go to standard output as text, in the platform's line ends.
#ifdef _WIN32
const std::string newline = "\r\n";
#else
const std::string newline = "\n";
#endif

const std::string start = "<!-- Insert Calender Below -->\n";
const std::string end = "<!-- Insert Calender Above -->\n";

bool same_day(const LocalDate& a, const LocalDate& b) {
  return a.day == b.day && a.month == b.month &&
         a.year_since_1900 == b.year_since_1900;
}

class CalpageTest : public TempDirTest {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return run_calpage(args, {dir_, {}, -1, {}});
  }

  // Runs calpage on a page and returns the result together with the table
  // of the day the run saw, read on both sides of it so that a midnight
  // passing cannot go unnoticed.
  struct TodayRun {
    RunResult result;
    LocalDate date;
  };
  TodayRun run_today(const std::string& page_name, const std::string& page,
                     const std::vector<std::string>& args) {
    for (;;) {
      write_file(path(page_name), page);
      LocalDate before = today();
      RunResult result = run(args);
      LocalDate after = today();
      if (same_day(before, after)) return {result, before};
    }
  }

  bool exists(std::string_view name) { return fs::exists(path(name)); }
};

TEST_F(CalpageTest, WithoutArgumentsShowsUsageUnderItsOwnName) {
  for (std::string name : {"calpage", "./tools/calpage-daily"}) {
    RunResult result = run_calpage({}, {dir_, {}, -1, {}}, name);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "Usage is " + name + " [HTML-file] {URL}" + newline);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CalpageTest, ReportsAMissingPage) {
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot open input file index.htm" + newline);
  EXPECT_TRUE(fs::is_empty(dir_));
}

#ifndef _WIN32
// A Windows command line, at most 32767 UTF-16 code units, cannot carry a
// name longer than the longest path.
TEST_F(CalpageTest, RefusesANameTooLong) {
  std::string name(5000, 'n');
  RunResult result = run({name});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Name of input file too long: " + name + newline);
  EXPECT_TRUE(fs::is_empty(dir_));
}
#endif

TEST_F(CalpageTest, LeavesACopyBesideAPageWithoutBlocks) {
  struct {
    std::string page;
    std::string temporary;
  } cases[] = {{"index.htm", "index.tmp"},
               {"index.html", "index..tmp"},
               {"index", "i.tmp"},
               {"ab", "ab.tmp"}};
  const std::string page = "<html>\r\n" + end + "a\0b\x1a\n" + "\rlast";
  for (const auto& c : cases) {
    write_file(path(c.page), page);
    // A stale, longer temporary file is emptied first.
    write_file(path(c.temporary), std::string(10000, 's'));
    RunResult result = run({c.page});
    EXPECT_EQ(result.status, 0) << c.page;
    EXPECT_EQ(result.output, "") << c.page;
    EXPECT_EQ(read_file(path(c.page)), page) << c.page;
    EXPECT_EQ(read_file(path(c.temporary)), page) << c.page;
  }
}

TEST_F(CalpageTest, ReplacesAPageWithABlock) {
  const std::string page = "<p>\n" + start + "old\n" + end + "</p>";
  TodayRun run = run_today("index.htm", page, {"index.htm"});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(read_file(path("index.htm")),
            "<p>\n" + start + table_for(run.date) + end + "</p>");
  EXPECT_FALSE(exists("index.tmp"));
}

TEST_F(CalpageTest, CopiesEveryByteOutsideBlocks) {
  const std::string before = std::string("\xef\xbb\xbfhead\r\n\0nul\r\n", 14) +
                             "\x1a" + "after ctrl-z\rlone cr\r\n" +
                             std::string(5000, 'L') + "\r\n";
  const std::string start_crlf = "<!-- insert calender below -->\r\n";
  const std::string end_crlf = "<!-- INSERT CALENDER ABOVE -->\r\n";
  const std::string after = "tail\r\n\x1a\0";
  TodayRun run =
      run_today("page.htm", before + start_crlf + "old\r\n" + end_crlf + after,
                {"page.htm"});
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(read_file(path("page.htm")),
            before + start_crlf +
                table_for(run.date, Mode::highlight, "", LineEnd::crlf) +
                end_crlf + after);
}

TEST_F(CalpageTest, LinksTodayWithASecondArgument) {
  struct {
    std::vector<std::string> args;
    std::string url;
  } cases[] = {
      {{"index.htm", "http://example.org/diary?d=1&m=2"},
       "http://example.org/diary?d=1&m=2"},
      {{"index.htm", ""}, ""},
      {{"index.htm", "http://example.org/", "ignored", "too"},
       "http://example.org/"},
  };
  for (const auto& c : cases) {
    TodayRun run = run_today("index.htm", start + end, c.args);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(read_file(path("index.htm")),
              start + table_for(run.date, Mode::link, c.url) + end);
  }
}

TEST_F(CalpageTest, KeepsThePageWhenABlockNeverCloses) {
  const std::string page = start + "x\n" + end + start + "unclosed\nrest\n";
  write_file(path("index.htm"), page);
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(path("index.htm")), page);
  EXPECT_TRUE(exists("index.tmp"));
}

// The local date, not the UTC one, picks today: 26 hours apart, the two
// zones never share a date.
TEST_F(CalpageTest, UsesTheLocalDate) {
  std::vector<LocalDate> dates;
  for (const char* zone : {"XST-14", "YST+12"}) {
    set_time_zone(zone);
    TodayRun run = run_today("index.htm", start + end, {"index.htm"});
    EXPECT_EQ(run.result.status, 1) << zone;
    EXPECT_EQ(read_file(path("index.htm")), start + table_for(run.date) + end)
        << zone;
    dates.push_back(run.date);
  }
  unset_time_zone();
  EXPECT_FALSE(same_day(dates[0], dates[1]));
}

TEST_F(CalpageTest, NeverOpensThePageForWriting) {
  write_file(path("x.tmp"), start + end);
  RunResult named = run({"x.tmp"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.output, "Cannot open output file x.tmp" + newline);
  EXPECT_EQ(read_file(path("x.tmp")), start + end);
}

#ifdef _WIN32

// Windows file names ignore case: the temporary name of INDEX.TMP, which
// is INDEX.tmp, names the page itself.
TEST_F(CalpageTest, NeverOpensAPageWhoseNameDiffersOnlyInCase) {
  for (std::string name : {"INDEX.TMP", "x.Tmp"}) {
    write_file(path(name), start + "old\n" + end);
    RunResult result = run({name});
    std::string temporary = name.substr(0, name.size() - 4) + ".tmp";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Cannot open output file " + temporary + newline);
    EXPECT_EQ(read_file(path(name)), start + "old\n" + end);
  }
}

// Another process holds the page open without letting it be deleted.
TEST_F(CalpageTest, ReportsAFailedRenameOfAPageHeldOpen) {
  const std::string page = start + "old\n" + end;
  write_file(path("index.htm"), page);
  HANDLE held = CreateFileA(path("index.htm").string().c_str(), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunResult result = run({"index.htm"});
  CloseHandle(held);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output,
            "Cannot rename output file index.tmp to index.htm" + newline);
  EXPECT_EQ(read_file(path("index.htm")), page);
  EXPECT_TRUE(exists("index.tmp"));
}

#else

TEST_F(CalpageTest, KeepsThePermissionBits) {
  for (unsigned mode : {0640u, 0604u, 0444u, 0755u}) {
    write_file(path("index.htm"), start + end);
    ASSERT_EQ(chmod(path("index.htm").c_str(), mode), 0);
    RunResult result = run({"index.htm"});
    EXPECT_EQ(result.status, 1);
    struct stat status;
    ASSERT_EQ(stat(path("index.htm").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    chmod(path("index.htm").c_str(), 0644);
  }
}

// strace makes a system call fail, the way a sync or a rename can on a
// failing disk, a busy page or a file system that refuses.
TEST_F(CalpageTest, ReportsAFailedSyncOrRename) {
  if (std::system("strace -V > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  struct {
    const char* injection;
    std::string message;
  } cases[] = {
      {"inject=fsync,fdatasync:error=EIO",
       "Cannot write output file index.tmp"},
      {"inject=rename,renameat,renameat2:error=EBUSY",
       "Cannot rename output file index.tmp to index.htm"},
  };
  for (const auto& c : cases) {
    const std::string page = start + "old\n" + end;
    write_file(path("index.htm"), page);
    // LeakSanitizer, where it is built in, cannot run under a tracer.
    RunResult result = run_calpage(
        {"index.htm"}, {dir_,
                        {"strace", "-f", "-o", "/dev/null", "-E",
                         "ASAN_OPTIONS=detect_leaks=0", "-e", c.injection},
                        -1,
                        {}});
    EXPECT_EQ(result.status, 1) << c.injection;
    EXPECT_EQ(result.output, c.message + newline) << c.injection;
    EXPECT_EQ(read_file(path("index.htm")), page) << c.injection;
    EXPECT_TRUE(exists("index.tmp")) << c.injection;
  }
}

// Kills calpage at moments spread over a run on a large page, and densely
// near its end, where the page is replaced: the page name must exist at
// every moment, and the page must always be the old one or a complete new
// one.
TEST_F(CalpageTest, LeavesTheOldOrTheNewPageWhenKilledAtAnyMoment) {
  using std::chrono::steady_clock;
  std::vector<std::string> parts;
  std::string filler;
  for (int i = 0; i < 2000; ++i)
    filler += "<p>Line " + std::to_string(i) + " of a long page.</p>\n";
  for (int i = 0; i < 400; ++i) parts.push_back(filler);
  auto page_with = [&](const std::string& content) {
    std::string page;
    for (const std::string& part : parts) page += start + content + end + part;
    return page;
  };
  const std::string old_page = page_with("old\n");
  auto new_page = [&](const LocalDate& date) {
    return page_with(table_for(date));
  };

  write_file(path("index.htm"), old_page);
  auto began = steady_clock::now();
  RunResult full = run({"index.htm"});
  auto duration = steady_clock::now() - began;
  ASSERT_EQ(full.status, 1);

  std::vector<double> moments;  // as fractions of a whole run
  for (int i = 0; i < 40; ++i) moments.push_back(1.2 * i / 40);
  for (int i = 0; i < 40; ++i) moments.push_back(0.8 + 0.3 * i / 40);
  // Late enough to see complete runs on a machine slower than it was.
  for (double late : {1.5, 2.0, 3.0}) moments.push_back(late);
  int old_seen = 0;
  int new_seen = 0;
  for (double moment : moments) {
    write_file(path("index.htm"), old_page);
    fs::remove(path("index.tmp"));
    auto kill_at =
        steady_clock::now() +
        std::chrono::duration_cast<steady_clock::duration>(duration * moment);
    LocalDate before = today();
    pid_t pid =
        start_calpage({"index.htm"}, {dir_, {}, -1, scratch("killed-run")});
    bool always_there = true;
    while (steady_clock::now() < kill_at)
      always_there = always_there && fs::exists(path("index.htm"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    LocalDate after = today();
    EXPECT_TRUE(always_there) << "page missing before " << moment;
    ASSERT_TRUE(exists("index.htm")) << "page missing at " << moment;
    std::string page = read_file(path("index.htm"));
    if (page == old_page) {
      ++old_seen;
    } else {
      EXPECT_TRUE(page == new_page(before) || page == new_page(after))
          << "torn page when killed at " << moment << " of a run";
      ++new_seen;
    }
  }
  std::printf("%zu kill points over %.0f ms runs: %d old pages, %d new\n",
              moments.size(),
              std::chrono::duration<double, std::milli>(duration).count(),
              old_seen, new_seen);
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

#endif

}  // namespace
