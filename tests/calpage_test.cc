// The real binary on real files in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

bool same_day(const LocalDate& a, const LocalDate& b) {
  return a.day == b.day && a.month == b.month &&
         a.year_since_1900 == b.year_since_1900;
}

class CalpageTest : public TempDirTest {
 protected:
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
    RunResult result = run_calpage({}, {.directory = dir_}, name);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "Usage is " + name + " [HTML-file] {URL}" + newline);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// As the only argument, --help (or -h) and --version are options; with
// anything after them, or written as a path, they name a page.
TEST_F(CalpageTest, TellsItsUsageAndVersionWhenAsked) {
  RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(
      help.output.starts_with("Usage is calpage [HTML-file] {URL}" + newline))
      << help.output;
  EXPECT_NE(help.output.find("Exit status"), std::string::npos);
  RunResult short_help = run({"-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.output, help.output);
  RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "calpage " CALPAGE_VERSION + newline);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help", "http://example.org/"},
        std::vector<std::string>{"-h", "http://example.org/"},
        std::vector<std::string>{"./-h"},
        std::vector<std::string>{"./--version"}}) {
    RunResult page = run(args);
    EXPECT_EQ(page.status, 1);
    EXPECT_EQ(page.output, "Cannot open input file " + args[0] + newline);
  }
  write_file(path("--help"), start + end);
  EXPECT_EQ(run({"./--help"}).status, 1);
  EXPECT_NE(read_file(path("--help")), start + end);
  EXPECT_FALSE(fs::exists(path("--h.tmp")));
}

#ifndef _WIN32
// Output that cannot be written is a failure, as it is for cat: the help,
// the version and a message, each to a full disk.
TEST_F(CalpageTest, FailsWhenItsOutputCannotBeWritten) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "the system has no /dev/full";
  write_file(path("index.htm"), start + end);
  const std::vector<std::string> to_full = {"/bin/sh", "-c",
                                            "exec \"$@\" > /dev/full", "sh"};
  struct {
    std::vector<std::string> args;
    int status;  // with output that can be written
  } cases[] = {{{"--help"}, 0}, {{"--version"}, 0}, {{"missing.htm"}, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args).status, c.status) << c.args[0];
    RunResult full =
        run_calpage(c.args, {.directory = dir_, .wrapper = to_full});
    EXPECT_EQ(full.status, 1) << c.args[0];
  }
}
#endif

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

// A page whose name fits, but not the names a run makes beside it (the
// second writing name is 13 bytes longer), is refused at once, with the
// system's reason, and --check says so; one byte shorter, the page is renewed.
// The test makes and reaches the page one folder at a time: the whole path,
// from the test's folder, is longer than the system takes.
TEST_F(CalpageTest, RefusesAtOnceAPageWhoseNamesWouldNotFit) {
  const std::string page_text =
      "<p>\n<!-- Insert Calender Below -->\nold\n"
      "<!-- Insert Calender Above -->\n</p>\n";
  const std::string folder_name(200, 'd');
  struct {
    std::size_t length;  // of the page's name, as given
    bool renewed;
  } cases[] = {{4082, true}, {4083, false}, {4090, false}};
  const fs::path started = fs::current_path();
  for (const auto& c : cases) {
    // Folders of 200 bytes, then the page's own file name for the rest.
    fs::current_path(dir_);
    std::string name;
    int depth = 0;
    for (; c.length - name.size() > 250; ++depth) {
      name += folder_name + "/";
      ASSERT_TRUE(fs::create_directory(folder_name));
      fs::current_path(folder_name);
    }
    std::string file(c.length - name.size() - 4, 'p');
    file += ".htm";
    name += file;
    ASSERT_EQ(name.size(), c.length);
    write_file(file, page_text);
    RunResult check = run({"--check", name});
    RunResult result = run({"--distinct-status", name});
    const std::string refused = "Name of input file too long: " + name;
    const std::string reason = std::strerror(ENAMETOOLONG);
    if (c.renewed) {
      EXPECT_EQ(check.status, 0) << c.length;
      EXPECT_EQ(result.status, 0) << c.length;
      EXPECT_TRUE(result.output.empty()) << c.length;
      EXPECT_NE(read_file(file), page_text) << c.length;
    } else {
      EXPECT_EQ(check.status, 1) << c.length;
      EXPECT_TRUE(check.output == refused + ": " + reason + newline + name +
                                      ": a run fails: the page's name is too "
                                      "long (" +
                                      reason + ")" + newline)
          << c.length << ": --check says " << check.output.substr(0, 60);
      EXPECT_EQ(result.status, 1) << c.length;
      EXPECT_TRUE(result.output == refused + ": " + reason + newline)
          << c.length << ": the run says " << result.output.substr(0, 60);
      EXPECT_EQ(read_file(file), page_text) << c.length;
    }
    // Nothing but the page is left in its folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("."))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{file}) << c.length;
    for (const auto& entry : fs::directory_iterator("."))
      fs::remove(entry.path().filename());
    for (; depth > 0; --depth) {
      fs::current_path("..");
      fs::remove(folder_name);
    }
  }
  fs::current_path(started);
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

#ifndef _WIN32
// The local date, not the UTC one, picks today: 26 hours apart, the two
// zones never share a date. (Windows takes its own time zone, whatever TZ
// says: WindowsClock.MarksWindowsLocalDayWhateverTZSays.)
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
#endif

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

// Every snapshot of the files under a directory, by path, with contents.
std::map<fs::path, std::string> files_under(const fs::path& directory) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory))
    if (entry.is_regular_file()) files[entry.path()] = read_file(entry.path());
  return files;
}

// Names the command line carries as UTF-16, as a Windows shell passes
// them: the page they name is updated, no other file, and no look-alike
// in the system's code page.
TEST_F(CalpageTest, UpdatesThePageOfAnyNameWindowsAllows) {
  struct {
    const char* name;
    std::string page;       // as given, UTF-8, from dir_
    std::string temporary;  // where its copy goes
  } cases[] = {
      {"ASCII", "index.htm", "index.tmp"},
      {"Latin-1", "caf\xc3\xa9.htm", "caf\xc3\xa9.tmp"},
      {"Latin Extended beside its look-alike",
       "\xc5\x81\xc3\xb3"
       "d\xc5\xba.htm",
       "\xc5\x81\xc3\xb3"
       "d\xc5\xba.tmp"},
      {"CJK", "\xe6\x97\xa5\xe8\xa8\x98.htm", "\xe6\x97\xa5\xe8\xa8\x98.tmp"},
      {"outside the BMP", "emoji\xf0\x9f\x98\x80.htm",
       "emoji\xf0\x9f\x98\x80.tmp"},
      {"a directory with spaces and non-ASCII", "my pages \xc3\xbc\\index.htm",
       "my pages \xc3\xbc\\index.tmp"},
      {"slash separators", "my pages \xc3\xbc/news.htm",
       "my pages \xc3\xbc/news.tmp"},
      // Two UTF-16 code units of the emoji count as two characters.
      {"a short name in a subdirectory", "sub\\\xf0\x9f\x98\x80",
       "sub\\\xf0\x9f\x98\x80.tmp"},
      {"a drive-relative short name", "sub\\ab", "sub\\ab.tmp"},
  };
  fs::create_directories(path("my pages \xc3\xbc"));
  fs::create_directories(path("sub"));
  write_file(path("L\xc3\xb3"
                  "dz.htm"),
             start + "look-alike\n" + end);
  for (const auto& c : cases) {
    write_file(path(c.page), start + "old\n" + end);
    auto before = files_under(dir_);
    LocalDate date = today();
    RunResult result = run({c.page});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    auto after = files_under(dir_);
    std::string page = read_file(path(c.page));
    EXPECT_TRUE(page == start + table_for(date) + end ||
                page == start + table_for(today()) + end)
        << c.name;
    after.erase(path(c.page).lexically_normal());
    before.erase(path(c.page).lexically_normal());
    after.erase(path(c.page));
    before.erase(path(c.page));
    EXPECT_EQ(after, before) << c.name << ": another file changed";
    EXPECT_FALSE(fs::exists(path(c.temporary))) << c.name;
  }
}

// Output to a file is in the code page its reader decodes it with: the
// console's, or the OEM code page without a console (cmd's type and
// PowerShell read it so); what that code page lacks becomes "?".
TEST_F(CalpageTest, NamesAMissingPageInTheReadersCodePage) {
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  auto encoded = [code_page](const std::string& utf8) {
    std::wstring wide =
        fs::path(std::u8string(utf8.begin(), utf8.end())).wstring();
    std::string bytes(4 * wide.size() + 1, '\0');
    int size = WideCharToMultiByte(
        code_page, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(),
        static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
  };
  for (std::string name :
       {"\xe6\x97\xa5\xe8\xa8\x98 caf\xc3\xa9.htm", "\xc3\xbc\xc3\xa9.htm"}) {
    RunResult result = run({name});
    EXPECT_EQ(result.status, 1) << name;
    EXPECT_EQ(result.output, encoded("Cannot open input file " + name) + "\r\n")
        << name;
    EXPECT_NE(result.output.find(encoded(name)), std::string::npos) << name;
  }
  RunResult usage = run_calpage({}, {.directory = dir_}, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(usage.output,
            encoded("Usage is \xc3\xa9t\xc3\xa9 [HTML-file] {URL}") + "\r\n");
  if (code_page != CP_UTF8) {
    EXPECT_EQ(usage.output.find("\xc3\xa9"), std::string::npos)
        << "UTF-8 where the reader decodes code page " << code_page;
  }
}

#else

// A program may be started with no arguments at all, not even its name.
// (Linux then gives it an empty one.)
TEST_F(CalpageTest, WithoutEvenAProgramNameShowsUsageAsCalpage) {
  if (!emulator().empty())
    GTEST_SKIP() << "qemu-user gives a program at least its name";
  fs::path output = scratch("stdout");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(dir_.c_str()) != 0)
      _exit(126);
    std::string binary = calpage_binary();
    char* no_arguments[] = {nullptr};
    execve(binary.c_str(), no_arguments, environ);
    _exit(127);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(output), "Usage is calpage [HTML-file] {URL}\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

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

#endif

// ---- The options a scheduler and a page's author use: --distinct-status
// and --check.

// Every file under dir_ with its bytes and its modification time.
std::map<fs::path, std::pair<std::string, fs::file_time_type>> snapshot(
    const fs::path& directory) {
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory))
    files[entry.path()] = {
        entry.is_regular_file() ? read_file(entry.path()) : "(directory)",
        entry.last_write_time()};
  return files;
}

// 0 for a renewed page, 1 for every failure with its message and the
// system's reason, 2 with a line naming the page when no block closed.
TEST_F(CalpageTest, DistinctStatusTellsRenewedFailedAndNotRenewedApart) {
  struct {
    const char* name;
    std::string page;  // written to the page first, unless empty
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {"renewed", start + "old\n" + end, {"index.htm"}, 0, ""},
      {"renewed, with a URL",
       start + end,
       {"index.htm", "http://e.org/"},
       0,
       ""},
      {"no block",
       "<p>\n",
       {"index.htm"},
       2,
       "No block closed in index.htm (calpage --check index.htm tells why)" +
           newline},
      {"a block left open",
       start + end + start + "x\n",
       {"index.htm"},
       2,
       "No block closed in index.htm (calpage --check index.htm tells why)" +
           newline},
      {"no page",
       "",
       {"missing.htm"},
       1,
       "Cannot open input file missing.htm" + reason_missing() + newline},
      {"the page at its own temporary name",
       start + end,
       {"x.tmp"},
       1,
       "Cannot open output file x.tmp" + reason_exists() + newline},
  };
  for (const auto& c : cases) {
    if (!c.page.empty()) write_file(path(c.args[0]), c.page);
    std::vector<std::string> args = {"--distinct-status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    LocalDate date = today();
    RunResult result = run(args);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.output, c.output) << c.name;
    if (c.status == 0) {
      Mode mode = c.args.size() > 1 ? Mode::link : Mode::highlight;
      std::string url = c.args.size() > 1 ? c.args[1] : "";
      std::string renewed = read_file(path(c.args[0]));
      EXPECT_TRUE(renewed == start + table_for(date, mode, url) + end ||
                  renewed == start + table_for(today(), mode, url) + end)
          << c.name;
    } else if (!c.page.empty()) {
      EXPECT_EQ(read_file(path(c.args[0])), c.page) << c.name;
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// An option only before a page: alone, it gives its usage line; after it,
// each is a page name, and the statuses are the usual ones.
TEST_F(CalpageTest, OptionsBeforeThePageOnly) {
  struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"--distinct-status"},
       "Usage is calpage --distinct-status HTML-file {URL}"},
      {{"--check"}, "Usage is calpage --check HTML-file"},
#ifdef _WIN32
      {{"--log"}, "Usage is calpage --log HTML-file {URL}"},
#endif
      {{"--distinct-status", "--help"},
       "Cannot open input file --help" + reason_missing()},
      {{"--distinct-status", "--check", "index.htm"},
       "Cannot open input file --check" + reason_missing()},
      {{"--check", "--distinct-status"},
       "Cannot open input file --distinct-status" + reason_missing() + newline +
           "--distinct-status: a run fails: it cannot open the page (" +
           reason_missing().substr(2) + ")"},
  };
  write_file(path("index.htm"), "<p>\n");
  for (const auto& c : cases) {
    RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_EQ(result.output, c.output + newline) << c.args[0];
  }
  // After the page, --distinct-status is the URL.
  write_file(path("index.htm"), start + end);
  LocalDate date = today();
  RunResult linked = run({"index.htm", "--distinct-status"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.output, "");
  std::string page = read_file(path("index.htm"));
  EXPECT_TRUE(
      page == start + table_for(date, Mode::link, "--distinct-status") + end ||
      page ==
          start + table_for(today(), Mode::link, "--distinct-status") + end);
}

// --check says, line by line, what a run would find, names the page as
// given, and ends with 0 only for a page a run would renew; it creates,
// removes and changes no file.
TEST_F(CalpageTest, CheckTellsWhyAndChangesNothing) {
  // The copy at the temporary name has one line: on POSIX among the files
  // runs left, with its size.
#ifdef _WIN32
  const std::string copy_line =
      "index.htm: index.tmp is a copy a run left: a run replaces it" + newline;
#else
  const std::string copy_line =
      "index.htm: beside the page: index.tmp, 5 bytes, a copy a run left at "
      "the temporary name: a run replaces it" +
      newline;
#endif
  struct {
    const char* page_name;
    std::string page;
    int status;
    std::string output;
  } cases[] = {
      {"index.htm", "<p>\n" + start + "old\n" + end, 0,
       "index.htm:2: start marker: a block opens" + newline +
           "index.htm:4: end marker: closes the block of line 2" + newline +
           copy_line + "index.htm: a run renews the page: 1 block closes" +
           newline},
      {"sub/near.htm", "  " + start + "<!-- Insert Calendar Above -->\n", 1,
       "sub/near.htm:1: not a start marker: blanks or tabs stand before it" +
           newline +
           "sub/near.htm:2: not an end marker: \"Calendar\" where the marker "
           "has \"Calender\"" +
           newline +
           "sub/near.htm: a run leaves the page as it is: no block closes" +
           newline},
      {"open.htm", start + "x\n", 1,
       "open.htm:1: start marker: a block opens" + newline +
           "open.htm:1: no end marker after this start marker: a run keeps "
           "the page as it is" +
           newline +
           "open.htm: a run leaves the page as it is: a block has no end "
           "marker" +
           newline},
  };
  fs::create_directories(path("sub"));
  // A stale copy, as a run that closed no block leaves it, stays as it is.
  write_file(path("index.tmp"), "stale");
  for (const auto& c : cases) write_file(path(c.page_name), c.page);
  auto before = snapshot(dir_);
  for (const auto& c : cases) {
    RunResult result = run({"--check", c.page_name});
    EXPECT_EQ(result.status, c.status) << c.page_name;
    EXPECT_EQ(result.output, c.output) << c.page_name;
  }
  EXPECT_EQ(snapshot(dir_), before);
}

// A page a run cannot open or read: --check gives the run's line word for
// word as --distinct-status gives it, the system's reason included, then
// a verdict that names what stands in the way.
TEST_F(CalpageTest, CheckGivesTheRunsReasonForAPageItCannotOpen) {
  struct {
    const char* page;
    std::string line;  // the run's, under --distinct-status
    std::string verdict;
  } cases[] = {
      {"missing.htm", "Cannot open input file missing.htm" + reason_missing(),
       "it cannot open the page (" + reason_missing().substr(2) + ")"},
      {"folder.htm", "Cannot read input file folder.htm: Is a directory",
       "it cannot read the page (Is a directory)"},
#ifdef _WIN32
      // Windows takes these names for its devices in every folder.
      {"NUL.htm",
       "Cannot read input file NUL.htm: the name of Windows' device NUL",
       "it cannot read the page (the name of Windows' device NUL)"},
      {"con.htm",
       "Cannot read input file con.htm: the name of Windows' device CON",
       "it cannot read the page (the name of Windows' device CON)"},
#else
      {"fifo.htm", "Cannot read input file fifo.htm: not a regular file",
       "it cannot read the page (not a regular file)"},
      // Links in a loop, at the page's name and on its way.
      {"loop.htm",
       "Cannot open input file loop.htm: " + std::string(std::strerror(ELOOP)),
       "it cannot open the page (" + std::string(std::strerror(ELOOP)) + ")"},
      {"loop/page.htm",
       "Cannot open input file loop/page.htm: " +
           std::string(std::strerror(ELOOP)),
       "it cannot open the page (" + std::string(std::strerror(ELOOP)) + ")"},
#endif
  };
  fs::create_directory(path("folder.htm"));
#ifndef _WIN32
  ASSERT_EQ(mkfifo(path("fifo.htm").c_str(), 0600), 0);
  fs::create_symlink("loop.htm", path("loop.htm"));
  fs::create_symlink("loop", path("loop"));
#endif
  for (const auto& c : cases) {
    RunResult renewed = run({"--distinct-status", c.page});
    EXPECT_EQ(renewed.status, 1) << c.page;
    EXPECT_EQ(renewed.output, c.line + newline) << c.page;
    RunResult checked = run({"--check", c.page});
    EXPECT_EQ(checked.status, 1) << c.page;
    EXPECT_EQ(checked.output,
              renewed.output + c.page + ": a run fails: " + c.verdict + newline)
        << c.page;
  }
}

#ifdef _WIN32

TEST_F(CalpageTest, SlashQuestionMarkShowsTheHelp) {
  RunResult help = run({"/?"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output, run({"--help"}).output);
  EXPECT_TRUE(
      help.output.starts_with("Usage is calpage [HTML-file] {URL}" + newline));
}

#else

// Elsewhere /? is a page's name.
TEST_F(CalpageTest, SlashQuestionMarkIsAPageName) {
  RunResult result = run({"/?"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot open input file /?" + newline);
}

// The calls a check makes on files: none opens one for writing or creates,
// removes, renames or links one, and nothing is written but standard
// output.
TEST_F(CalpageTest, CheckOpensNoFileForWriting) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  write_file(path("index.htm"), start + "old\n" + end);
  // A stale copy is looked at, and left as it is.
  write_file(path("index.tmp"), "stale");
  fs::path trace = scratch("trace");
  RunResult result = run_calpage(
      {"--check", "index.htm"},
      {.directory = dir_,
       .wrapper = under_strace({"-e", "trace=%file,%desc"}, trace.string())});
  EXPECT_EQ(result.status, 0) << result.output;
  std::string calls = read_file(trace);
  ASSERT_NE(calls.find("index.htm"), std::string::npos) << calls;
  const std::set<std::string> changing = {
      "unlink",       "unlinkat",  "rename",    "renameat",  "renameat2",
      "link",         "linkat",    "symlink",   "symlinkat", "mkdir",
      "mkdirat",      "creat",     "truncate",  "ftruncate", "chmod",
      "fchmod",       "fchmodat",  "chown",     "fchown",    "fchownat",
      "lchown",       "setxattr",  "fsetxattr", "lsetxattr", "removexattr",
      "fremovexattr", "utimensat", "fallocate", "mknod",     "mknodat"};
  // Writes go to standard output only, never to a file the run opened
  // (the sanitizers' runtime writes to pipes of its own).
  std::set<long> opened;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    // "PID  name(arguments) = result"
    std::size_t name_start = line.find_first_not_of("0123456789 ");
    std::size_t name_end = line.find('(', name_start);
    std::size_t equals = line.rfind(" = ");
    if (name_start == std::string::npos || name_end == std::string::npos ||
        equals == std::string::npos)
      continue;
    std::string name = line.substr(name_start, name_end - name_start);
    long result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
    long fd = std::strtol(line.c_str() + name_end + 1, nullptr, 10);
    EXPECT_FALSE(changing.contains(name)) << line;
    if (name == "open" || name == "openat") {
      for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"})
        EXPECT_EQ(line.find(flag), std::string::npos) << line;
      if (result >= 0) opened.insert(result);
    }
    if (name == "close") opened.erase(fd);
    if (name.starts_with("write") || name.starts_with("pwrite")) {
      EXPECT_TRUE(fd == 1 || !opened.contains(fd)) << line;
    }
  }
}

#endif

}  // namespace
