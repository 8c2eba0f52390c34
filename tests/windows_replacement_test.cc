// The real Windows binary replacing real pages on what Windows adds to the
// page's worst day: files that other programs hold open, the page's flags
// and access rules, two pages that share a temporary name started
// together, paths longer than MAX_PATH; and what the program carries for
// the loader and for Explorer.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page_updater/replace/win32/win32.h"
#include "test_support.h"

namespace {

// A page with a block, and words of its own before it.
std::string page_with(std::string_view words, std::string_view block) {
  return "<p>" + std::string(words) + "</p>\n" + start + std::string(block) +
         end;
}

const std::string old_page = page_with("mine", "old\n");

// The flags a page keeps when it is renewed, and the one it always has.
constexpr DWORD kept_flags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

DWORD flags_of(const fs::path& file) {
  return GetFileAttributesW(file.c_str()) & kept_flags;
}

bool set_flags(const fs::path& file, DWORD flags) {
  return SetFileAttributesW(file.c_str(),
                            flags != 0 ? flags : FILE_ATTRIBUTE_NORMAL);
}

// The file's DACL in the security descriptor string format.
std::wstring dacl_of(const fs::path& file) {
  PACL dacl;
  PSECURITY_DESCRIPTOR descriptor;
  if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return L"(none)";
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring rules = text != nullptr ? text : L"(unreadable)";
  LocalFree(text);
  LocalFree(descriptor);
  return rules;
}

bool set_dacl(const fs::path& file, const wchar_t* text) {
  PSECURITY_DESCRIPTOR descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          text, SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  BOOL present, defaulted;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  bool set =
      SetNamedSecurityInfoW(
          const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
          nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(descriptor);
  return set;
}

// A program built beside this test program.
fs::path beside_tests(const wchar_t* name) {
  std::array<wchar_t, 32768> own;
  DWORD length = GetModuleFileNameW(nullptr, own.data(), own.size());
  return fs::path(std::wstring(own.data(), length)).parent_path() / name;
}

fs::path program_under_test() {
  std::string binary = calpage_binary();
  return fs::path(std::u8string(binary.begin(), binary.end()));
}

// True under Wine, which stands in for Windows in the suite.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

// The Unix path of a file under Wine.
std::string unix_path_of(const fs::path& file) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unix_name =
      reinterpret_cast<UnixName>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return "";
  char* name = unix_name(fs::absolute(file).c_str());
  std::string path = name != nullptr ? name : "";
  HeapFree(GetProcessHeap(), 0, name);
  return path;
}

// Runs a Unix program under Wine, with its output to output, and waits
// for that output to say it is done: Wine does not wait for a Unix
// program, nor tell its status. True once it said "done".
bool run_unix(const std::string& script, const fs::path& output) {
  fs::remove(output);
  std::string done = script + " && echo done >> '" + unix_path_of(output) +
                     "' || echo failed >> '" + unix_path_of(output) + "'";
  std::wstring command_line = L"sh -c \"";
  for (char c : done) {
    if (c == '"' || c == '\\') command_line += L'\\';
    command_line += static_cast<wchar_t>(c);
  }
  command_line += L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\sh", command_line.data(), nullptr, nullptr,
                      FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return wait_until([&] {
           std::error_code error;
           return fs::file_size(output, error) > 0 && !error;
         }) &&
         read_file(output).starts_with("done");
}

// The Unix mode of a file under Wine, in octal, or why not.
std::string unix_mode_of(const fs::path& file, const fs::path& scratch) {
  fs::path mode = scratch.parent_path() / (scratch.filename().string() + "-m");
  if (!run_unix("stat -c %a '" + unix_path_of(file) + "' > '" +
                    unix_path_of(mode) + "'",
                scratch))
    return "(stat failed)";
  std::string text = read_file(mode);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

bool set_unix_mode(const fs::path& file, const std::string& mode,
                   const fs::path& scratch) {
  return run_unix("chmod " + mode + " '" + unix_path_of(file) + "'", scratch);
}

// The system's text for error, as a message's reason shows it.
std::string reason_for(DWORD error) {
  return fs::path(system_text(error)).string();
}

// Bytes in the code page the output of a run is read with: the console's,
// or the OEM code page without a console.
std::string in_output_code_page(const std::wstring& text) {
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  int size = WideCharToMultiByte(code_page, 0, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                      bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// Windows' local date now, by its own clock and time zone.
LocalDate windows_today() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return date_of(now.wYear, now.wMonth, now.wDay);
}

// Another program holding a file open for reading (hold_file), with the
// given sharing ("r", "w", "d" together, or "-"), for a time; it is ended
// when the test is done with it.
class Holder {
 public:
  Holder(const fs::path& directory, const std::wstring& file,
         const std::wstring& sharing, int milliseconds,
         const std::wstring& report = L"") {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE from_holder, to_test;
    if (!CreatePipe(&from_holder, &to_test, &inherit, 0)) return;
    SetHandleInformation(from_holder, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = to_test;
    startup.hStdError = to_test;
    fs::path program = beside_tests(L"hold_file.exe");
    std::wstring command_line = L"hold_file " + file + L" " + sharing + L" " +
                                std::to_wstring(milliseconds);
    if (!report.empty()) command_line += L" " + report;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                       TRUE, 0, nullptr, directory.c_str(), &startup,
                       &process)) {
      process_ = process.hProcess;
      CloseHandle(process.hThread);
    } else {
      said_ = "cannot start " + program.string() + ": error " +
              std::to_string(GetLastError());
    }
    CloseHandle(to_test);
    std::array<char, 256> buffer;
    DWORD read;
    while (
        said_.find('\n') == std::string::npos &&
        ReadFile(from_holder, buffer.data(), buffer.size(), &read, nullptr) &&
        read > 0)
      said_.append(buffer.data(), read);
    CloseHandle(from_holder);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (process_ == nullptr) return;
    if (!finished()) TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
  }

  // What hold_file said: "held", or why not.
  const std::string& said() const { return said_; }
  bool held() const { return said_ == "held" + newline; }
  bool finished() const {
    return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
  }

 private:
  HANDLE process_ = nullptr;
  std::string said_;
};

// Removes what std::filesystem cannot remove here: read-only files, and
// paths longer than MAX_PATH.
void remove_tree(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring entry = directory + L"\\" + name;
    SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      remove_tree(entry);
      RemoveDirectoryW(entry.c_str());
    } else {
      DeleteFileW(entry.c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

class WindowsReplacementTest : public TempDirTest {
 protected:
  void TearDown() override {
    remove_tree(L"\\\\?\\" + dir_.wstring());
    TempDirTest::TearDown();
  }

  // True when page holds a page with words renewed for a day around now.
  static bool renewed(const fs::path& page, const LocalDate& before,
                      std::string_view words = "mine") {
    std::string text = read_file(page);
    return text == page_with(words, table_for(before)) ||
           text == page_with(words, table_for(today()));
  }
};

// Other programs hold the page, or a file at the temporary name, open for
// 4 s with each sharing, a page of its own folder each: every run waits
// until its file is let go and renews its page, status 1, no message,
// nothing left at the temporary name. (A run cannot even read a page held
// without read sharing; a page held with delete sharing is moved aside,
// and so renewed, at once.)
TEST_F(WindowsReplacementTest, RenewsThePageOnceAHeldFileIsLetGo) {
  struct Hold {
    const char* name;
    const wchar_t* file;
    const wchar_t* sharing;
  } holds[] = {
      {"page, sharing read", L"index.htm", L"r"},
      {"page, sharing read and write", L"index.htm", L"rw"},
      {"page, sharing read and delete", L"index.htm", L"rd"},
      {"page, sharing all", L"index.htm", L"rwd"},
      {"copy, sharing nothing", L"index.tmp", L"-"},
      {"copy, sharing read", L"index.tmp", L"r"},
      {"copy, sharing all", L"index.tmp", L"rwd"},
  };
  LocalDate date = today();
  std::deque<Holder> holders;
  for (std::size_t i = 0; i < std::size(holds); ++i) {
    fs::path folder = dir_ / std::to_string(i);
    fs::create_directory(folder);
    write_file(folder / "index.htm", old_page);
    write_file(folder / "index.tmp", "another program's file");
    if (std::wstring(holds[i].file) == L"index.htm")
      fs::remove(folder / "index.tmp");
    holders.emplace_back(folder, holds[i].file, holds[i].sharing, 4000);
    ASSERT_TRUE(holders.back().held())
        << holds[i].name << ": " << holders.back().said();
  }
  std::vector<std::pair<int, RunOptions>> runs;
  for (std::size_t i = 0; i < std::size(holds); ++i) {
    RunOptions options{.directory = dir_ / std::to_string(i),
                       .output = scratch("stdout-" + std::to_string(i))};
    runs.emplace_back(start_calpage({"index.htm"}, options), options);
  }
  for (std::size_t i = 0; i < std::size(holds); ++i) {
    fs::path folder = dir_ / std::to_string(i);
    RunResult result = finish_calpage(runs[i].first, runs[i].second);
    EXPECT_EQ(result.status, 1) << holds[i].name;
    EXPECT_EQ(result.output, "") << holds[i].name;
    EXPECT_TRUE(renewed(folder / "index.htm", date))
        << holds[i].name << ":\n"
        << read_file(folder / "index.htm");
    EXPECT_FALSE(fs::exists(folder / "index.tmp")) << holds[i].name;
  }
}

// The temporary name names the page itself: the page is named x.tmp, or
// index.tmp is a hard link to index.htm. That file is held by no other
// run, only by this one as its page: the run gives up at once, without
// waiting for the deadline, and leaves the page as it was. Its reason
// names a hard link as --check names it.
TEST_F(WindowsReplacementTest, RefusesAtOnceATemporaryNameThatNamesThePage) {
  struct {
    const char* page;
    const char* link;  // a hard link to the page, or null
    const char* reason;
  } cases[] = {
      {"x.tmp", nullptr, "File exists"},
      {"index.htm", "index.tmp",
       "the temporary name is a hard link to the page"},
  };
  for (const auto& c : cases) {
    write_file(path(c.page), old_page);
    if (c.link != nullptr) fs::create_hard_link(path(c.page), path(c.link));
    auto started = std::chrono::steady_clock::now();
    RunResult result = run({c.page});
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(5))
        << c.page;
    EXPECT_EQ(result.status, 1) << c.page;
    std::string temporary = c.link != nullptr ? c.link : c.page;
    EXPECT_EQ(result.output, "Cannot open output file " + temporary + newline)
        << c.page;
    result = run({"--distinct-status", c.page});
    EXPECT_EQ(result.output, "Cannot open output file " + temporary + ": " +
                                 c.reason + newline)
        << c.page;
    EXPECT_EQ(read_file(path(c.page)), old_page) << c.page;
  }
}

// A page held without delete sharing past the run's deadline, 10 s from
// its start: the message, the page as it was, and at the temporary name
// the run's own copy only. A read-only page held so, beside it, is still
// read-only after the run. A file at the temporary name held so is kept,
// and the reason for giving up is its hold.
TEST_F(WindowsReplacementTest, GivesUpOnAPageHeldPastTheDeadline) {
  write_file(path("index.htm"), old_page);
  fs::create_directory(path("read-only"));
  write_file(path("read-only/index.htm"), old_page);
  ASSERT_TRUE(set_flags(path("read-only/index.htm"), FILE_ATTRIBUTE_READONLY));
  LocalDate date = today();
  Holder holder(dir_, L"index.htm", L"r", 15000);
  ASSERT_TRUE(holder.held()) << holder.said();
  Holder read_only_holder(path("read-only"), L"index.htm", L"rw", 15000);
  ASSERT_TRUE(read_only_holder.held()) << read_only_holder.said();
  fs::create_directory(path("copy-held"));
  write_file(path("copy-held/index.htm"), old_page);
  write_file(path("copy-held/index.tmp"), "another program's file");
  Holder copy_holder(path("copy-held"), L"index.tmp", L"r", 15000);
  ASSERT_TRUE(copy_holder.held()) << copy_holder.said();
  RunOptions read_only{.directory = path("read-only"),
                       .output = scratch("stdout-read-only")};
  int read_only_run = start_calpage({"index.htm"}, read_only);
  RunOptions copy_held{.directory = path("copy-held"),
                       .output = scratch("stdout-copy-held")};
  int copy_held_run =
      start_calpage({"--distinct-status", "index.htm"}, copy_held);
  auto started = std::chrono::steady_clock::now();
  RunResult result = run({"index.htm"});
  auto waited = std::chrono::steady_clock::now() - started;
  RunResult read_only_result = finish_calpage(read_only_run, read_only);
  // A file at the temporary name that another program holds: the reason
  // is its hold, not that a file exists.
  RunResult copy_held_result = finish_calpage(copy_held_run, copy_held);
  EXPECT_EQ(copy_held_result.status, 1);
  EXPECT_EQ(copy_held_result.output,
            in_output_code_page(
                L"Cannot open output file index.tmp: " +
                fs::path(reason_for(ERROR_SHARING_VIOLATION)).wstring()) +
                newline);
  EXPECT_EQ(read_file(path("copy-held/index.htm")), old_page);
  EXPECT_EQ(read_file(path("copy-held/index.tmp")), "another program's file");
  EXPECT_EQ(read_only_result.status, 1);
  EXPECT_EQ(read_only_result.output,
            "Cannot rename output file index.tmp to index.htm" + newline);
  EXPECT_EQ(read_file(path("read-only/index.htm")), old_page);
  EXPECT_TRUE(flags_of(path("read-only/index.htm")) & FILE_ATTRIBUTE_READONLY)
      << "the page was left writable";
  EXPECT_FALSE(holder.finished()) << "the page was let go during the run";
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output,
            "Cannot rename output file index.tmp to index.htm" + newline);
  EXPECT_EQ(read_file(path("index.htm")), old_page);
  EXPECT_TRUE(renewed(path("index.tmp"), date)) << read_file(path("index.tmp"));
}

// The page's change time, which moves with its attributes too.
std::int64_t change_time_of(const fs::path& file) {
  HANDLE handle =
      CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  FILE_BASIC_INFO basic{};
  GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(handle);
  return basic.ChangeTime.QuadPart;
}

// An editor saves the page by replacing it every 0 to 2 ms, for 8 s,
// while runs renew it one after another: each run either renews the page
// it read, or finds it changed and reads it again, or gives up with the
// message. A save is replaced by a copy of an older page only where it
// lands between a run's check and its rename over the page
// (ASaveBetweenTheCheckAndTheRenameIsLost holds that window open). Under
// Wine the classic rename makes that window meet a waiting editor's next
// try: measured there, about 11 saves lost in 1,000 runs. The bound is
// the number of losses that a run at that rate exceeds in fewer than 1
// test in 1,000 (a Poisson tail over the runs made here).
TEST_F(WindowsReplacementTest, KeepsEverySaveOfABusyEditor) {
  write_file(path("index.htm"), old_page);
  Holder editor(dir_, L"index.htm", L"save", 8000, L"saves.txt");
  ASSERT_TRUE(editor.held()) << editor.said();
  int runs = 0;
  int renewals = 0;
  while (!editor.finished()) {
    RunResult result = run({"--distinct-status", "index.htm"});
    ++runs;
    if (result.status == 0) ++renewals;
    EXPECT_TRUE(result.status == 0 ||
                result.output.starts_with("Input file index.htm changed"))
        << result.status << ": " << result.output;
  }
  std::string report = read_file(path("saves.txt"));
  long saves = -1;
  long lost = -1;
  long missing = -1;
  ASSERT_EQ(std::sscanf(report.c_str(), "saves %ld lost %ld missing %ld",
                        &saves, &lost, &missing),
            3)
      << report;
  std::printf(
      "%d runs, %d renewals, %ld saves, %ld lost, %ld reads found no "
      "page\n",
      runs, renewals, saves, lost, missing);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "index.htm" || name == "saves.txt") << "left " << name;
  }
  if (renewals == 0) GTEST_SKIP() << "no run fitted between two saves here";
  constexpr double lost_per_run = 11.0 / 1000;
  double mean = runs * lost_per_run;
  long allowed = 0;
  for (double term = std::exp(-mean), at_most = term; 1 - at_most >= 0.001;
       at_most += term) {
    ++allowed;
    term *= mean / static_cast<double>(allowed);
  }
  EXPECT_LE(lost, allowed) << "of " << saves << " saves, in " << runs
                           << " runs";
}

// The new page takes the old one's read-only, hidden and system flags, as
// Wine keeps them, and is to be archived. (Wine reports every file as to
// be archived, and keeps no not-content-indexed flag.)
TEST_F(WindowsReplacementTest, KeepsTheFlagsOfThePage) {
  struct {
    const char* name;
    DWORD flags;
  } cases[] = {
      {"read-only", FILE_ATTRIBUTE_READONLY},
      {"hidden", FILE_ATTRIBUTE_HIDDEN},
      {"system", FILE_ATTRIBUTE_SYSTEM},
      {"read-only, hidden and system",
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
  };
  for (const auto& c : cases) {
    write_file(path("index.htm"), old_page);
    ASSERT_TRUE(set_flags(path("index.htm"), c.flags)) << c.name;
    DWORD before = flags_of(path("index.htm"));
    ASSERT_EQ(before & ~DWORD{FILE_ATTRIBUTE_ARCHIVE}, c.flags) << c.name;
    LocalDate date = today();
    RunResult result = run({"index.htm"});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_TRUE(renewed(path("index.htm"), date)) << c.name;
    EXPECT_EQ(flags_of(path("index.htm")), before | FILE_ATTRIBUTE_ARCHIVE)
        << c.name;
    EXPECT_FALSE(fs::exists(path("index.tmp"))) << c.name;
    set_flags(path("index.htm"), 0);
  }
}

// A page with access rules of its own (Everyone may do anything) keeps
// them on Windows. Wine maps them onto the file's permission bits (0777)
// and shows the group's nowhere, so there the new page is never more open
// than what Wine shows of the owner: 0600.
TEST_F(WindowsReplacementTest, KeepsTheAccessRulesOfThePage) {
  write_file(path("index.htm"), old_page);
  write_file(path("new.htm"), old_page);
  ASSERT_TRUE(set_dacl(path("index.htm"), L"D:P(A;;FA;;;WD)"));
  std::wstring before = dacl_of(path("index.htm"));
  ASSERT_NE(before, dacl_of(path("new.htm")))
      << "a new file would have these rules anyway";
  LocalDate date = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), date));
  if (under_wine()) {
    // Wine shows Everyone's rights as "other" bits alone, never the
    // group's, so the new page keeps the owner's bits only.
    EXPECT_EQ(unix_mode_of(path("index.htm"), scratch("unix")), "600");
  } else {
    EXPECT_EQ(dacl_of(path("index.htm")), before);
  }
}

// A run that crashed after giving its copy the page's flags leaves a
// read-only file at the temporary name; the next run removes it.
TEST_F(WindowsReplacementTest, RemovesAReadOnlyCopyThatACrashedRunLeft) {
  write_file(path("index.htm"), old_page);
  write_file(path("index.tmp"), "a crashed run's copy");
  ASSERT_TRUE(set_flags(path("index.tmp"),
                        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  LocalDate date = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), date));
  EXPECT_FALSE(fs::exists(path("index.tmp")));
}

// A run of calpage under this test as its debugger, stopped at each of
// its calls into ntdll that open, write, flush, rename, delete or close a
// file (a breakpoint at each function's first byte, in the run's own
// ntdll, at the address it has here too): at each, before the call is
// made, at_call is told which call it is, counted from 1, and what the
// call asks for, and says whether the run goes on or is killed there.
class StoppedRun {
 public:
  struct Call {
    int number;
    const char* function;
    ULONG information_class;  // NtSetInformationFile's class, or 0
  };
  enum class Next { go, kill };

  // True when the run's ntdll lies where this process's does, so that the
  // breakpoints can be set; why not otherwise.
  static std::string unavailable() {
    for (const char* name : functions)
      if (address_of(name) == 0) return std::string("no ntdll!") + name;
    return "";
  }

  // The status the run ended with.
  DWORD exit_code() const { return exit_code_; }

  // Runs calpage (or the program given) with args in directory, its
  // output to output (or nowhere); the number of calls seen, or -1 when
  // the run could not be started or stopped as asked.
  int run(const fs::path& directory, const std::wstring& args,
          const std::function<Next(const Call&)>& at_call,
          const fs::path& output = {}, const fs::path& program = {}) {
    std::wstring command_line = L"calpage " + args;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        output.empty()
            ? CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr)
            : CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                          &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    bool started = CreateProcessW(
        (program.empty() ? program_under_test() : program).c_str(),
        command_line.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
        nullptr, directory.c_str(), &startup, &process);
    CloseHandle(nul);
    if (!started) return -1;
    CloseHandle(process.hThread);
    int calls = debug(process.hProcess, at_call);
    CloseHandle(process.hProcess);
    return calls;
  }

 private:
  static constexpr const char* functions[] = {
      "NtCreateFile",       "NtOpenFile",           "NtWriteFile",
      "NtFlushBuffersFile", "NtSetInformationFile", "NtClose"};

  static DWORD_PTR address_of(const char* function) {
    return reinterpret_cast<DWORD_PTR>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), function)));
  }

  struct Site {
    DWORD_PTR address;
    BYTE original;
    const char* function;
  };

  static bool write_byte(HANDLE process, DWORD_PTR address, BYTE byte) {
    SIZE_T written = 0;
    return WriteProcessMemory(process, reinterpret_cast<void*>(address), &byte,
                              1, &written) &&
           written == 1 &&
           FlushInstructionCache(process, reinterpret_cast<void*>(address), 1);
  }

  // Sets every breakpoint, at the loader's first stop; false when the
  // run's code at a site is not this process's.
  bool arm(HANDLE process) {
    for (const char* function : functions) {
      DWORD_PTR address = address_of(function);
      BYTE theirs = 0;
      SIZE_T read = 0;
      if (!ReadProcessMemory(process, reinterpret_cast<void*>(address), &theirs,
                             1, &read) ||
          theirs != *reinterpret_cast<const BYTE*>(address) ||
          !write_byte(process, address, 0xCC))
        return false;
      sites_.push_back({address, theirs, function});
    }
    return true;
  }

  const Site* site_at(DWORD_PTR address) const {
    for (const Site& site : sites_)
      if (site.address == address) return &site;
    return nullptr;
  }

  // The class NtSetInformationFile is asked for: its fifth argument, on
  // the stack of the stopped thread.
  static ULONG information_class(HANDLE process, const CONTEXT& context) {
    ULONG value = 0;
    SIZE_T read = 0;
    ReadProcessMemory(process, reinterpret_cast<void*>(context.Esp + 20),
                      &value, sizeof value, &read);
    return value;
  }

  int debug(HANDLE process, const std::function<Next(const Call&)>& at_call) {
    bool armed = false;
    bool failed = false;
    int calls = 0;
    std::map<DWORD, const Site*> stepping;  // by thread
    for (;;) {
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, 60000)) {
        TerminateProcess(process, 9);
        return -1;
      }
      DWORD next = DBG_CONTINUE;
      if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
        CloseHandle(event.u.CreateProcessInfo.hFile);
      } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
        CloseHandle(event.u.LoadDll.hFile);
      } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
        exit_code_ = event.u.ExitProcess.dwExitCode;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, next);
        return failed ? -1 : calls;
      } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        auto address = reinterpret_cast<DWORD_PTR>(record.ExceptionAddress);
        HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT,
                                   FALSE, event.dwThreadId);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        const Site* site = site_at(address);
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && site != nullptr &&
            thread != nullptr && GetThreadContext(thread, &context)) {
          Call call{++calls, site->function,
                    std::string_view(site->function) == "NtSetInformationFile"
                        ? information_class(process, context)
                        : 0};
          if (at_call(call) == Next::kill) {
            TerminateProcess(process, 9);
          } else {
            // The call is made with its first byte back, one step, and
            // the breakpoint set again.
            write_byte(process, site->address, site->original);
            context.Eip = static_cast<DWORD>(site->address);
            context.EFlags |= 0x100;
            SetThreadContext(thread, &context);
            stepping[event.dwThreadId] = site;
          }
        } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP &&
                   stepping.contains(event.dwThreadId)) {
          write_byte(process, stepping[event.dwThreadId]->address, 0xCC);
          stepping.erase(event.dwThreadId);
        } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !armed) {
          armed = true;
          if (!arm(process)) {
            failed = true;
            TerminateProcess(process, 9);
          }
        } else {
          next = DBG_EXCEPTION_NOT_HANDLED;
        }
        if (thread != nullptr) CloseHandle(thread);
      }
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, next);
    }
  }

  std::vector<Site> sites_;
  DWORD exit_code_ = 0;
};

// Skips a test that stops a run at its calls where the breakpoints cannot
// be set (StoppedRun::unavailable says why), or fails it under
// CALPAGE_REQUIRE_ALL_TESTS.
#define SKIP_UNLESS_RUNS_CAN_BE_STOPPED()                                     \
  do {                                                                        \
    if (std::string why = StoppedRun::unavailable(); !why.empty()) {          \
      if (std::getenv("CALPAGE_REQUIRE_ALL_TESTS") != nullptr) FAIL() << why; \
      GTEST_SKIP() << why;                                                    \
    }                                                                         \
  } while (false)

// NtSetInformationFile's classes of a rename (FileRenameInformation, and
// its Ex form).
bool is_rename(const StoppedRun::Call& call) {
  return call.information_class == 10 || call.information_class == 65;
}

// A file held open by this test with the sharing given, as a reader that
// shares no delete holds it, until the test lets it go: at the instant
// the test chooses, a call of a stopped run.
class ReaderHold {
 public:
  ReaderHold(const fs::path& file, DWORD sharing)
      : handle_(CreateFileW(file.c_str(), GENERIC_READ, sharing, nullptr,
                            OPEN_EXISTING, 0, nullptr)) {}
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;
  ~ReaderHold() { let_go(); }

  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void let_go() {
    if (held()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// A read-only page held by a reader that shares no delete: the run waits
// for it with the page's read-only flag as it was (its attributes, and so
// its change time, stay still while it waits), and the new page is
// read-only too. The run is stopped at each rename it tries: from the
// second on, the first refused, it waits, and the page is looked at; the
// reader lets go at the third.
TEST_F(WindowsReplacementTest, KeepsAHeldReadOnlyPagesFlagWhileItWaits) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  write_file(path("index.htm"), old_page);
  ASSERT_TRUE(set_flags(path("index.htm"), FILE_ATTRIBUTE_READONLY));
  DWORD before = flags_of(path("index.htm"));
  std::int64_t changed = change_time_of(path("index.htm"));
  LocalDate date = today();
  ReaderHold reader(path("index.htm"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.held()) << GetLastError();
  int renames = 0;
  StoppedRun stopped;
  int seen = stopped.run(
      dir_, L"index.htm",
      [&](const StoppedRun::Call& c) {
        if (!is_rename(c) || !reader.held()) return StoppedRun::Next::go;
        if (++renames > 1) {
          EXPECT_EQ(flags_of(path("index.htm")), before)
              << "the flags changed while the run waited, at rename "
              << renames;
          EXPECT_EQ(change_time_of(path("index.htm")), changed)
              << "the page's attributes changed while the run waited, at "
                 "rename "
              << renames;
        }
        if (renames == 3) reader.let_go();
        return StoppedRun::Next::go;
      },
      scratch("stdout"));
  ASSERT_GT(seen, 0);
  EXPECT_EQ(renames, 3) << "the run did not wait for the reader";
  EXPECT_EQ(stopped.exit_code(), 1u);
  EXPECT_EQ(read_file(scratch("stdout")), "");
  EXPECT_TRUE(renewed(path("index.htm"), date));
  EXPECT_EQ(flags_of(path("index.htm")), before | FILE_ATTRIBUTE_ARCHIVE);
}

// An edit saved in place while the run waits for a reader to let the page
// go: the run finds the page changed, reads it again, and the renewed page
// keeps the edit. The run is stopped at each rename it tries: the edit is
// made at the second, the first refused, and the reader lets go at the
// third, which comes after the run read the page again.
TEST_F(WindowsReplacementTest, KeepsAnEditMadeDuringARunThatWaits) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  write_file(path("index.htm"), old_page);
  LocalDate date = today();
  ReaderHold reader(path("index.htm"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.held()) << GetLastError();
  int renames = 0;
  bool edited = false;
  StoppedRun stopped;
  int seen = stopped.run(
      dir_, L"index.htm",
      [&](const StoppedRun::Call& c) {
        if (!is_rename(c) || !reader.held()) return StoppedRun::Next::go;
        if (++renames == 2) {
          write_file(path("index.htm"), page_with("edited", "old\n"));
          edited = read_file(path("index.htm")) == page_with("edited", "old\n");
        }
        if (renames == 3) reader.let_go();
        return StoppedRun::Next::go;
      },
      scratch("stdout"));
  ASSERT_GT(seen, 0);
  ASSERT_TRUE(edited) << "the edit could not be made";
  EXPECT_EQ(renames, 3) << "the run did not wait for the reader";
  EXPECT_EQ(stopped.exit_code(), 1u);
  EXPECT_EQ(read_file(scratch("stdout")), "");
  EXPECT_TRUE(renewed(path("index.htm"), date, "edited"))
      << read_file(path("index.htm"));
  EXPECT_FALSE(fs::exists(path("index.tmp")));
}

// A reader opens and reads the page in a tight loop, every other time
// sharing read, write and delete, and sharing read only (as most servers
// do), while 500 runs renew the page one after another: it never finds
// the page missing, or reads anything but a whole page, old or new.
// (Under Wine, which knows no rename with POSIX semantics, every run
// takes the classic rename, which waits for the reader to close the
// page; an open refused while a run flushes the page's copy to disk is
// counted apart, and allowed.)
TEST_F(WindowsReplacementTest, AReaderNeverFindsThePageMissingOrPartial) {
  write_file(path("index.htm"), old_page);
  LocalDate date = today();
  const std::string renewed_page = page_with("mine", table_for(date));
  const std::string renewed_later = page_with("mine", table_for(today()));
  struct Opens {
    DWORD sharing;
    long reads = 0;
    long missing = 0;
    long partial = 0;
    long refused = 0;
  };
  std::array<Opens, 2> opens{};
  opens[0].sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  opens[1].sharing = FILE_SHARE_READ;
  std::string seen;
  std::atomic<bool> done = false;
  fs::path page = path("index.htm");
  std::thread reader([&] {
    std::array<char, 65536> buffer;
    for (std::size_t next = 0; !done; next = 1 - next) {
      Opens& open = opens[next];
      HANDLE file = CreateFileW(page.c_str(), GENERIC_READ, open.sharing,
                                nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
          ++open.missing;
        else
          ++open.refused;
        continue;
      }
      std::string text;
      DWORD read = 0;
      while (ReadFile(file, buffer.data(), buffer.size(), &read, nullptr) &&
             read > 0)
        text.append(buffer.data(), read);
      CloseHandle(file);
      ++open.reads;
      if (text != old_page && text != renewed_page && text != renewed_later) {
        ++open.partial;
        seen = text;
      }
    }
  });
  int renewals = 0;
  for (int i = 0; i < 500; ++i) {
    RunResult result = run({"index.htm"});
    EXPECT_EQ(result.output, "") << "run " << i;
    if (result.status == 1 && result.output.empty()) ++renewals;
  }
  done = true;
  reader.join();
  for (const Opens& open : opens) {
    std::printf(
        "sharing %lu: %ld reads, %ld found no page, %ld partial, %ld "
        "refused\n",
        open.sharing, open.reads, open.missing, open.partial, open.refused);
    EXPECT_EQ(open.missing, 0) << "sharing " << open.sharing;
    EXPECT_EQ(open.partial, 0) << "sharing " << open.sharing << ": " << seen;
    EXPECT_GT(open.reads, 0) << "sharing " << open.sharing;
  }
  EXPECT_EQ(renewals, 500);
  EXPECT_TRUE(renewed(page, date));
}

// A run killed before each of its calls that touch a file, one after
// another, from its first to its last: the page's name names the old page
// or the new one, whole, every time, and beside it is at most the copy at
// index.tmp. A page deleted then (by its user, say) stays deleted: the
// next run finds no page and says so.
TEST_F(WindowsReplacementTest, AKillAtAnyCallLeavesAWholePageAtItsName) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  LocalDate date = today();
  int calls = 0;
  for (int kill_at = 1;; ++kill_at) {
    write_file(path("index.htm"), old_page);
    StoppedRun stopped;
    int seen = stopped.run(dir_, L"index.htm", [&](const StoppedRun::Call& c) {
      return c.number == kill_at ? StoppedRun::Next::kill
                                 : StoppedRun::Next::go;
    });
    ASSERT_GE(seen, 0) << "the run could not be stopped at call " << kill_at;
    if (seen < kill_at) {
      calls = seen;
      break;
    }
    std::string text = read_file(path("index.htm"));
    EXPECT_TRUE(fs::exists(path("index.htm")) &&
                (text == old_page || renewed(path("index.htm"), date)))
        << "killed at call " << kill_at << " of the run: the page is\n"
        << text;
    std::vector<std::string> names = names_in(dir_);
    std::erase(names, "index.tmp");
    EXPECT_EQ(names, std::vector<std::string>{"index.htm"})
        << "killed at call " << kill_at;
    fs::remove(path("index.htm"));
    RunResult after = run({"index.htm"});
    EXPECT_EQ(after.status, 1) << "killed at call " << kill_at;
    EXPECT_EQ(after.output, "Cannot open input file index.htm" + newline)
        << "killed at call " << kill_at;
    EXPECT_FALSE(fs::exists(path("index.htm")))
        << "killed at call " << kill_at << ": the deleted page came back";
    remove_tree(dir_.wstring());
    ASSERT_LT(kill_at, 5000) << "the run never ended";
  }
  EXPECT_GT(calls, 0);
  std::printf("killed at each of %d calls\n", calls);
}

// From its check of the page to its rename over it, a run refuses only
// writers of the page: stopped at the call just before its first rename
// (the close of its look at the page's name, or under Wine, whose rename
// replaces no open file, of its hold), another program's open of the
// page to write it is refused (no save in place can start, nor be under
// way, while the commit runs), and opens to read it, with any sharing,
// are not.
TEST_F(WindowsReplacementTest, RefusesOnlyWritersFromTheCheckToTheRename) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  write_file(path("index.htm"), old_page);
  LocalDate date = today();
  struct Open {
    const char* name;
    DWORD access;
    DWORD sharing;
    DWORD error;  // what the open meets, or ERROR_SUCCESS
  } opens[] = {
      {"a writer sharing everything", GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       ERROR_SHARING_VIOLATION},
      {"a reader sharing read only", GENERIC_READ, FILE_SHARE_READ,
       ERROR_SUCCESS},
      {"a reader sharing read and write", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SUCCESS},
      {"a reader sharing everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ERROR_SUCCESS},
  };
  int rename = 0;
  StoppedRun first;
  ASSERT_GT(first.run(dir_, L"index.htm",
                      [&](const StoppedRun::Call& c) {
                        if (is_rename(c) && rename == 0) rename = c.number;
                        return StoppedRun::Next::go;
                      }),
            0);
  ASSERT_GT(rename, 1) << "the run made no rename";
  write_file(path("index.htm"), old_page);
  std::vector<DWORD> met;
  StoppedRun stopped;
  int seen = stopped.run(dir_, L"index.htm", [&](const StoppedRun::Call& c) {
    if (c.number == rename - 1)
      for (const Open& open : opens) {
        HANDLE file =
            CreateFileW(path("index.htm").c_str(), open.access, open.sharing,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        met.push_back(file == INVALID_HANDLE_VALUE ? GetLastError()
                                                   : ERROR_SUCCESS);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      }
    return StoppedRun::Next::go;
  });
  ASSERT_GT(seen, 0);
  ASSERT_EQ(met.size(), std::size(opens));
  for (std::size_t i = 0; i < met.size(); ++i)
    EXPECT_EQ(met[i], opens[i].error) << opens[i].name;
  EXPECT_TRUE(renewed(path("index.htm"), date)) << read_file(path("index.htm"));
}

// A run that waited for another program's hold of its copy's name, and
// then finds the page changed at every read until its deadline (an
// editor appends to it while the run writes its copy; the short wait's
// build), says so, and under --distinct-status gives no reason: the
// wait's sharing violation is not why it failed. The test holds the name
// itself and lets go at the run's tenth open while it holds it: a run
// opens its copy with its fifth, so the later ones are its tries at the
// held name.
TEST_F(WindowsReplacementTest, APageThatKeepsChangingGivesNoStaleReason) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  write_file(path("index.htm"), old_page);
  write_file(path("index.tmp"), "another program's file");
  ReaderHold holder(path("index.tmp"), FILE_SHARE_READ);
  ASSERT_TRUE(holder.held()) << GetLastError();
  int opens_while_held = 0;
  bool run_wrote = false;
  bool let_go_before_writing = false;
  int appended = 0;
  StoppedRun stopped;
  int seen = stopped.run(
      dir_, L"--distinct-status index.htm",
      [&](const StoppedRun::Call& c) {
        if (holder.held() && std::string_view(c.function) == "NtCreateFile" &&
            ++opens_while_held == 10) {
          holder.let_go();
          let_go_before_writing = !run_wrote;
        }
        if (std::string_view(c.function) == "NtWriteFile") {
          run_wrote = true;
          HANDLE page = CreateFileW(
              path("index.htm").c_str(), FILE_APPEND_DATA,
              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
              OPEN_EXISTING, 0, nullptr);
          DWORD written = 0;
          if (page != INVALID_HANDLE_VALUE &&
              WriteFile(page, "<p>edit</p>\n", 12, &written, nullptr))
            ++appended;
          if (page != INVALID_HANDLE_VALUE) CloseHandle(page);
        }
        return StoppedRun::Next::go;
      },
      scratch("stdout"), fs::u8path(short_wait_binary()));
  ASSERT_GT(seen, 0);
  EXPECT_TRUE(let_go_before_writing)
      << opens_while_held << " opens while the name was held";
  EXPECT_GT(appended, 2);
  EXPECT_EQ(read_file(scratch("stdout")),
            "Input file index.htm changed during the update" + newline);
  EXPECT_TRUE(read_file(path("index.htm")).starts_with(old_page));
}

// A save that moves the page aside and renames itself in after the run
// holds the page (the hold shares delete, as readers need): the run's look
// at the page's name, just before its rename, finds another file there,
// and the run reads the save and renews it; the page moved aside is left.
// The save is made as the run opens the page's name for that look: the
// last open before its first rename.
TEST_F(WindowsReplacementTest, KeepsASaveThatMovesTheHeldPageAside) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  write_file(path("index.htm"), old_page);
  LocalDate date = today();
  int look = 0;
  StoppedRun first;
  bool renamed = false;
  ASSERT_GT(first.run(dir_, L"index.htm",
                      [&](const StoppedRun::Call& c) {
                        if (is_rename(c)) renamed = true;
                        if (!renamed &&
                            std::string_view(c.function) == "NtCreateFile")
                          look = c.number;
                        return StoppedRun::Next::go;
                      }),
            0);
  ASSERT_TRUE(renamed && look > 0) << "the run made no rename";
  write_file(path("index.htm"), old_page);
  bool saved = false;
  StoppedRun stopped;
  ASSERT_GT(stopped.run(dir_, L"index.htm",
                        [&](const StoppedRun::Call& c) {
                          if (c.number == look) {
                            write_file(path("saving.htm"),
                                       page_with("saved", "old\n"));
                            saved = MoveFileW(path("index.htm").c_str(),
                                              path("index.bak").c_str()) &&
                                    MoveFileW(path("saving.htm").c_str(),
                                              path("index.htm").c_str());
                          }
                          return StoppedRun::Next::go;
                        }),
            0);
  ASSERT_TRUE(saved) << GetLastError();
  EXPECT_TRUE(renewed(path("index.htm"), date, "saved"))
      << read_file(path("index.htm"));
  EXPECT_EQ(read_file(path("index.bak")), old_page);
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"index.bak", "index.htm"}));
}

// The one window a save by replace still has: the microseconds between
// the run's check of the page and its rename over it. Held open here: the
// run is stopped just before its rename, an editor saves the page by
// replacing it, and the rename replaces that save. (Everywhere else a
// save is seen, and the run reads the page again.)
TEST_F(WindowsReplacementTest, ASaveBetweenTheCheckAndTheRenameIsLost) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  write_file(path("index.htm"), old_page);
  LocalDate date = today();
  bool saved = false;  // tried at each rename: the hold refuses it before
  StoppedRun stopped;
  int seen = stopped.run(dir_, L"index.htm", [&](const StoppedRun::Call& c) {
    if (is_rename(c) && !saved) {
      write_file(path("saving.htm"), page_with("saved", "old\n"));
      saved = MoveFileExW(path("saving.htm").c_str(), path("index.htm").c_str(),
                          MOVEFILE_REPLACE_EXISTING);
    }
    return StoppedRun::Next::go;
  });
  ASSERT_GT(seen, 0);
  if (!saved)
    GTEST_SKIP() << "no save by replace landed before a rename: the page is "
                    "held through the rename here (POSIX semantics)";
  EXPECT_TRUE(renewed(path("index.htm"), date)) << read_file(path("index.htm"));
}

// What an earlier version of calpage could leave after a kill: the old
// page's text under a private name (.index.htm.calpage-Ab12Cd), with the
// page's name empty or the new page at it. Nothing removes such a file,
// and none is put back: a page missing since (deleted by its user, say)
// stays missing, and the run, --check too, says so and names the file
// that holds the old text; beside a page, the run renews the page and
// --check tells what the file is.
TEST_F(WindowsReplacementTest, LeavesTheOldPageAnEarlierVersionLeftAsItIs) {
  const std::string left = ".index.htm.calpage-Ab12Cd";
  const std::string missing =
      "Input file index.htm is missing; its old text "
      "is in " +
      left + newline;
  write_file(path(left), old_page);
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, missing);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{left});
  // --check says it too, with Windows' reason, and its verdict.
  RunResult check = run({"--check", "index.htm"});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(check.output.starts_with(
      missing.substr(0, missing.size() - newline.size())))
      << check.output;
  EXPECT_NE(check.output.find("index.htm: a run fails: the page is missing"),
            std::string::npos)
      << check.output;
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{left});
  EXPECT_EQ(read_file(path(left)), old_page);

  write_file(path("index.htm"), old_page);
  check = run({"--check", "index.htm"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find(
                "index.htm: beside the page: " + left + ", " +
                std::to_string(old_page.size()) +
                " bytes, the old page an earlier version left under a private "
                "name: a run leaves it, for you to compare with the page" +
                newline),
            std::string::npos)
      << check.output;
  LocalDate date = today();
  result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), date)) << read_file(path("index.htm"));
  // The private name sorts first ('.').
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{left, "index.htm"}));
  EXPECT_EQ(read_file(path(left)), old_page);

  // A folder at such a name holds no old text, and --check says what it
  // is.
  const std::string folder = ".index.htm.calpage-Zz99Yy";
  fs::create_directory(path(folder));
  check = run({"--check", "index.htm"});
  EXPECT_NE(check.output.find("index.htm: beside the page: " + folder +
                              ", 0 bytes, no regular file, at a private "
                              "name an earlier version of calpage used: a "
                              "run leaves it" +
                              newline),
            std::string::npos)
      << check.output;
}

// A path longer than MAX_PATH (260), given as it is, without \\?\.
TEST_F(WindowsReplacementTest, RenewsAPageOnAPathLongerThanMaxPath) {
  fs::path directory = dir_;
  while (directory.native().size() < 300) directory /= std::string(60, 'd');
  fs::create_directories(directory);
  fs::path page = directory / "index.htm";
  write_file(page, old_page);
  std::u8string name = page.u8string();
  ASSERT_GT(name.size(), 260u);
  ASSERT_NE(name.substr(0, 4), u8"\\\\?\\");
  LocalDate date = today();
  RunResult result = run({std::string(name.begin(), name.end())});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(page, date));
  EXPECT_FALSE(fs::exists(directory / "index.tmp"));
}

// Runs started together, round after round: each exits with 1 and no
// message, each page is renewed with its own words, no copy is left.
void start_together_and_check(const fs::path& directory,
                              const fs::path& outputs,
                              const std::vector<std::string>& pages,
                              int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& page : pages)
      write_file(directory / page, page_with(page, "old\n"));
    LocalDate date = today();
    std::vector<std::pair<int, RunOptions>> started;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      RunOptions options{.directory = directory,
                         .output = outputs / std::to_string(i)};
      started.emplace_back(start_calpage({pages[i]}, options), options);
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
      RunResult result = finish_calpage(started[i].first, started[i].second);
      EXPECT_EQ(result.status, 1) << "round " << round << ", " << pages[i];
      EXPECT_EQ(result.output, "") << "round " << round << ", " << pages[i];
    }
    for (const std::string& page : std::set(pages.begin(), pages.end())) {
      std::string text = read_file(directory / page);
      EXPECT_TRUE(text == page_with(page, table_for(date)) ||
                  text == page_with(page, table_for(today())))
          << "round " << round << ", " << page << ":\n"
          << text;
    }
    EXPECT_FALSE(fs::exists(directory / "index.tmp")) << "round " << round;
  }
}

// index.htm and index.php share index.tmp: one run waits for the other's
// copy, and neither page ever takes the other's text.
TEST_F(WindowsReplacementTest, OverlappingRunsOfPagesThatShareATemporaryName) {
  start_together_and_check(dir_, root_, {"index.htm", "index.php"}, 20);
}

// Three runs of one page: those that waited find the page replaced and
// read it again.
TEST_F(WindowsReplacementTest, OverlappingRunsOfOnePage) {
  start_together_and_check(dir_, root_, {"index.htm", "index.htm", "index.htm"},
                           10);
}

// A page named by its 8.3 alias or in another letter case is renewed
// under the name stored on disk, and its copy's name comes from that name:
// the alias of calendarpage.html, CALE~T10.HTM, would give CALE~T10.TMP,
// the alias of another program's caleaaju-notes.tmp, which is kept.
TEST_F(WindowsReplacementTest, RenewsThePageUnderTheNameStoredOnDisk) {
  struct {
    const char* typed;
    const char* stored;
    const char* other;  // another program's file beside the page, or null
  } cases[] = {
      {"CALE~T10.HTM", "calendarpage.html", "caleaaju-notes.tmp"},
      {"INDEX.HTM", "index.htm", nullptr},
      {"Index.Htm", "index.htm", "INDEX.TMP.notes"},
  };
  for (const auto& c : cases) {
    write_file(path(c.stored), old_page);
    std::vector<std::string> expected{c.stored};
    if (c.other != nullptr) {
      write_file(path(c.other), "notes");
      expected.push_back(c.other);
    }
    std::sort(expected.begin(), expected.end());
    std::array<wchar_t, MAX_PATH> alias;
    if (std::string(c.typed).find('~') != std::string::npos) {
      ASSERT_GT(
          GetShortPathNameW(path(c.other).c_str(), alias.data(), alias.size()),
          0u);
      ASSERT_EQ(fs::path(alias.data()).filename(), "CALE~T10.TMP")
          << "this file system gives other aliases";
    }
    LocalDate date = today();
    RunResult result = run({c.typed});
    EXPECT_EQ(result.status, 1) << c.typed;
    EXPECT_EQ(result.output, "") << c.typed;
    EXPECT_TRUE(renewed(path(c.stored), date)) << c.typed;
    EXPECT_EQ(names_in(dir_), expected) << c.typed;
    if (c.other != nullptr) {
      EXPECT_EQ(read_file(path(c.other)), "notes");
    }
    remove_tree(dir_.wstring());
  }
}

// A file found at the copy's name is removed only when its own name is
// that name: here the name is another file's 8.3 alias, or that file's
// name in another letter case. The run refuses, and both files stay.
TEST_F(WindowsReplacementTest, RemovesNoFileWhoseOwnNameIsNotTheCopys) {
  struct {
    const char* page;
    const char* other;
    const char* copy;
  } cases[] = {
      {"CALE~T10.HTM", "caleaaju-notes.tmp", "CALE~T10.tmp"},
      {"index.htm", "INDEX.TMP", "index.tmp"},
  };
  for (const auto& c : cases) {
    write_file(path(c.other), "notes");
    write_file(path(c.page), old_page);
    std::vector<std::string> both{c.page, c.other};
    std::sort(both.begin(), both.end());
    ASSERT_EQ(names_in(dir_), both)
        << c.page << ": the page's name is not stored as given";
    RunResult result = run({c.page});
    EXPECT_EQ(result.status, 1) << c.page;
    EXPECT_EQ(result.output,
              std::string("Cannot open output file ") + c.copy + newline)
        << c.page;
    EXPECT_EQ(read_file(path(c.other)), "notes") << c.page;
    EXPECT_EQ(read_file(path(c.page)), old_page) << c.page;
    remove_tree(dir_.wstring());
  }
}

// A page whose temporary name is one that Windows takes for a device
// (NULpage gives NUL.tmp, Console gives Con.tmp, COM1page COM1.tmp): the
// copy is a file of that name beside the page, never the device, and the
// page is renewed. Each device stem, in the letter cases Windows ignores.
TEST_F(WindowsReplacementTest, NoDeviceIsEverTheCopy) {
  std::vector<std::string> pages = {"NULpage", "nulpage", "Console",
                                    "CONpage", "AUXpage", "PRNpage"};
  for (const char* port : {"COM", "LPT", "com", "Lpt"})
    for (char digit = '1'; digit <= '9'; ++digit)
      pages.push_back(std::string(port) + digit + "page");
  for (const auto& page : pages) {
    write_file(path(page), old_page);
    LocalDate date = today();
    RunResult result = run({page});
    EXPECT_EQ(result.status, 1) << page;
    EXPECT_EQ(result.output, "") << page;
    EXPECT_TRUE(renewed(path(page), date)) << page;
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{page}) << page;
    remove_tree(dir_.wstring());
  }
}

// --check's verdict is the run's: for each thing a run may meet at the
// temporary name, --check says the page would be renewed (0) exactly
// when a run then renews it (--distinct-status 0), and fails (1) when the
// run fails.
TEST_F(WindowsReplacementTest, CheckForeseesWhatTheRunMeetsAtTheCopysName) {
  struct {
    const char* name;
    const char* page;
    std::function<bool(const fs::path&)> make;  // what stands beside it
  } cases[] = {
      {"nothing", "index.htm", [](const fs::path&) { return true; }},
      {"a copy an earlier run left", "index.htm",
       [](const fs::path& dir) {
         write_file(dir / "index.tmp", "a copy");
         return true;
       }},
      {"a read-only copy an earlier run left", "index.htm",
       [](const fs::path& dir) {
         write_file(dir / "index.tmp", "a copy");
         return set_flags(dir / "index.tmp", FILE_ATTRIBUTE_READONLY);
       }},
      {"another file whose name differs in case only", "index.htm",
       [](const fs::path& dir) {
         write_file(dir / "INDEX.TMP", "notes");
         return true;
       }},
      {"another file whose 8.3 alias the name is", "CALE~T10.HTM",
       [](const fs::path& dir) {
         write_file(dir / "caleaaju-notes.tmp", "notes");
         std::array<wchar_t, MAX_PATH> alias;
         return GetShortPathNameW((dir / "caleaaju-notes.tmp").c_str(),
                                  alias.data(), alias.size()) > 0 &&
                fs::path(alias.data()).filename() == "CALE~T10.TMP";
       }},
      {"a hard link of the page", "index.htm",
       [](const fs::path& dir) {
         std::error_code error;
         fs::create_hard_link(dir / "index.htm", dir / "index.tmp", error);
         return !error;
       }},
      {"a name Windows takes for a device", "NULpage",
       [](const fs::path&) { return true; }},
      {"a folder", "index.htm",
       [](const fs::path& dir) {
         return fs::create_directory(dir / "index.tmp");
       }},
  };
  for (const auto& c : cases) {
    write_file(path(c.page), old_page);
    ASSERT_TRUE(c.make(dir_)) << c.name << ": cannot be made here";
    RunResult check = run({"--check", c.page});
    RunResult renewal = run({"--distinct-status", c.page});
    EXPECT_TRUE(renewal.status == 0 || renewal.status == 1)
        << c.name << ": " << renewal.output;
    EXPECT_EQ(check.status, renewal.status)
        << c.name << ": --check said\n"
        << check.output << "the run: " << renewal.output;
    remove_tree(dir_.wstring());
  }
}

// A folder in which the runner may make no file (its DACL lets everyone
// read it, nobody write it): --check says a run fails, and the run does.
// Wine grants FILE_ADD_FILE on any folder it may read, whatever its Unix
// mode, so only Windows shows it.
TEST_F(WindowsReplacementTest, CheckForeseesAFolderClosedToTheRunner) {
  if (under_wine()) GTEST_SKIP() << "Wine opens any folder for FILE_ADD_FILE";
  fs::create_directory(path("closed"));
  write_file(path("closed/index.htm"), old_page);
  ASSERT_TRUE(set_dacl(path("closed"), L"D:P(A;OICI;GRGX;;;WD)"));
  HANDLE probe =
      CreateFileW(path("closed/probe").c_str(), GENERIC_WRITE, 0, nullptr,
                  CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  bool open_anyway = probe != INVALID_HANDLE_VALUE;
  if (open_anyway) CloseHandle(probe);
  if (!open_anyway) {
    RunResult check = run({"--check", "closed\\index.htm"});
    RunResult renewal = run({"closed\\index.htm"});
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_EQ(renewal.status, 1);
    EXPECT_EQ(renewal.output,
              "Cannot open output file closed\\index.tmp" + newline);
    EXPECT_EQ(read_file(path("closed/index.htm")), old_page);
  }
  set_dacl(path("closed"), L"D:(A;OICI;FA;;;WD)");
  if (open_anyway) GTEST_SKIP() << "this runner may make files in any folder";
}

// Makes link a symbolic link to target: under Wine a Unix one, which is
// what a link is there. False when links cannot be made here.
bool make_link(const fs::path& link, const std::string& target,
               const fs::path& scratch) {
  if (under_wine())
    return run_unix("ln -s '" + target + "' '" + unix_path_of(link) + "'",
                    scratch);
  std::error_code error;
  fs::create_symlink(target, link, error);
  return !error;
}

bool is_link(const fs::path& file, const fs::path& scratch) {
  if (under_wine())
    return run_unix("test -L '" + unix_path_of(file) + "'", scratch);
  return fs::is_symlink(file);
}

// A page that is a symbolic link, or that is reached through a linked
// folder, is renewed where the link leads, beside that file, and the link
// stays a link.
TEST_F(WindowsReplacementTest, RenewsALinkedPageWhereItLeads) {
  struct {
    const char* name;
    const char* link;    // made under dir_
    const char* target;  // what the link holds
    const char* typed;   // the page as given
    const char* page;    // the file renewed, under dir_
  } cases[] = {
      {"a link to a page beside it", "link.htm", "page.htm", "link.htm",
       "page.htm"},
      {"a link to a page in another folder", "link.htm", "real/page.htm",
       "link.htm", "real/page.htm"},
      {"a linked folder", "folder", "real", "folder\\page.htm",
       "real/page.htm"},
  };
  for (const auto& c : cases) {
    fs::create_directories(path("real"));
    write_file(path(c.page), old_page);
    if (!make_link(path(c.link), c.target, scratch("unix"))) {
      if (std::getenv("CALPAGE_REQUIRE_ALL_TESTS") != nullptr)
        FAIL() << "no symbolic links here";
      GTEST_SKIP() << "no symbolic links here (Developer Mode is off): "
                   << read_file(scratch("unix")) << " "
                   << unix_path_of(path(c.link));
    }
    LocalDate date = today();
    RunResult result = run({c.typed});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_TRUE(renewed(path(c.page), date)) << c.name;
    EXPECT_TRUE(is_link(path(c.link), scratch("unix"))) << c.name;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      EXPECT_NE(entry.path().extension(), ".tmp")
          << c.name << ": left " << entry.path();
    // The link goes first: removing the tree would follow it.
    if (under_wine()) {
      run_unix("rm '" + unix_path_of(path(c.link)) + "'", scratch("unix"));
    } else {
      fs::remove(path(c.link));
    }
    remove_tree(dir_.wstring());
  }
}

// True when this process may open file for reading.
bool readable(const fs::path& file) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

// The Unix modes of files under Wine, in one look, in the order given;
// -1 for one that could not be read.
std::vector<int> unix_modes_of(const std::vector<fs::path>& files,
                               const fs::path& scratch) {
  fs::path modes = scratch.parent_path() / (scratch.filename().string() + "-m");
  std::string script = "stat -c %a";
  for (const auto& file : files) script += " '" + unix_path_of(file) + "'";
  std::vector<int> found(files.size(), -1);
  if (!run_unix(script + " > '" + unix_path_of(modes) + "'", scratch))
    return found;
  std::istringstream lines(read_file(modes));
  std::string line;
  for (std::size_t i = 0; i < files.size() && std::getline(lines, line); ++i)
    found[i] = std::stoi(line, nullptr, 8);
  return found;
}

// A private page stays private. Under Wine, which keeps access rules as
// the Unix mode and shows a group's rights in no DACL, the renewed page,
// and the copy kept when no block closed, keep the owner's bits and are
// never more open to anyone than the page: no class gains a right, and
// "other" has none the page's group lacked (0604 does not come out 0644,
// 0200 not 0600, 0024 not 0644). Every read/write combination, and mode
// 0007, whose DACL denies the owner what Everyone may. On Windows the
// DACL read back is the page's.
TEST_F(WindowsReplacementTest, KeepsAPrivatePagePrivate) {
  std::vector<int> modes;
  if (under_wine()) {
    for (int owner : {0, 2, 4, 6})
      for (int group : {0, 2, 4, 6})
        for (int other : {0, 2, 4, 6})
          modes.push_back(owner << 6 | group << 3 | other);
    modes.push_back(07);
  } else {
    modes.push_back(0600);
  }
  const std::string unclosed = "<p>mine</p>\n" + start;
  auto name = [](const char* kind, int mode, const char* extension) {
    std::array<char, 16> text;
    std::snprintf(text.data(), text.size(), "%s%04o.%s", kind, mode, extension);
    return std::string(text.data());
  };
  std::string chmod = "true";
  for (int mode : modes) {
    write_file(path(name("p", mode, "htm")), old_page);
    write_file(path(name("k", mode, "htm")), unclosed);
    std::array<char, 8> octal;
    std::snprintf(octal.data(), octal.size(), "%04o", mode);
    for (const char* kind : {"p", "k"})
      chmod += std::string(" && chmod ") + octal.data() + " '" +
               unix_path_of(path(name(kind, mode, "htm"))) + "'";
  }
  if (under_wine()) {
    ASSERT_TRUE(run_unix(chmod, scratch("unix")));
  }
  std::wstring rules = dacl_of(path(name("p", modes[0], "htm")));
  LocalDate date = today();
  std::vector<fs::path> results;
  std::vector<int> modes_of_results;
  for (int mode : modes) {
    std::string page = name("p", mode, "htm");
    RunResult renewal = run({page});
    EXPECT_EQ(renewal.status, 1) << page;
    if (!readable(path(page))) {
      // Its owner may not read it: an ordinary user's run, not root's.
      EXPECT_EQ(renewal.output, "Cannot open input file " + page + newline);
      continue;
    }
    EXPECT_EQ(renewal.output, "") << page;
    EXPECT_TRUE(renewed(path(page), date)) << page;
    RunResult kept = run({"--distinct-status", name("k", mode, "htm")});
    EXPECT_EQ(kept.status, 2) << page;
    EXPECT_TRUE(read_file(path(name("k", mode, "tmp"))).starts_with(unclosed))
        << page;
    for (const char* kind : {"p", "k"}) {
      results.push_back(path(name(kind, mode, kind[0] == 'p' ? "htm" : "tmp")));
      modes_of_results.push_back(mode);
    }
  }
  if (!under_wine()) {
    for (const auto& result : results) EXPECT_EQ(dacl_of(result), rules);
    return;
  }
  std::vector<int> found = unix_modes_of(results, scratch("unix"));
  // An ordinary user may remove none of the files its modes close to it.
  run_unix("chmod -R u+rw '" + unix_path_of(dir_) + "'", scratch("unix"));
  for (std::size_t i = 0; i < results.size(); ++i) {
    int mode = modes_of_results[i];
    int now = found[i];
    std::string what = results[i].filename().string() + " from " +
                       name("", mode, "htm") + ": " + std::to_string(now >> 6) +
                       std::to_string(now >> 3 & 7) + std::to_string(now & 7);
    ASSERT_GE(now, 0) << what;
    EXPECT_EQ(now & ~mode, 0) << what << ": more open";
    EXPECT_EQ(now & 07 & ~(mode >> 3 & 07), 0)
        << what << ": others have what the group had not";
    EXPECT_EQ(now >> 6, mode >> 6 & 06) << what << ": the owner's bits";
  }
}

// A DACL of the page's owner and SYSTEM alone, protected, is the new
// page's, and the copy's from its creation: read back at each of the
// run's calls (it is stopped at each) from the first that finds the copy
// to the first rename, before the commit.
TEST_F(WindowsReplacementTest, TheCopyHasThePagesRulesFromItsCreation) {
  SKIP_UNLESS_RUNS_CAN_BE_STOPPED();
  write_file(path("index.htm"), old_page);
  HANDLE token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::array<std::byte, 256> user;
  DWORD size;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(),
                                  static_cast<DWORD>(user.size()), &size));
  CloseHandle(token);
  wchar_t* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(
      reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
  std::wstring owner_and_system =
      L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  ASSERT_TRUE(set_dacl(path("index.htm"), owner_and_system.c_str()));
  if (under_wine()) {
    ASSERT_TRUE(set_unix_mode(path("index.htm"), "600", scratch("unix")));
  }
  std::wstring rules = dacl_of(path("index.htm"));
  LocalDate date = today();
  int looks = 0;
  bool renamed = false;
  StoppedRun stopped;
  int seen = stopped.run(
      dir_, L"index.htm",
      [&](const StoppedRun::Call& c) {
        if (renamed || !fs::exists(path("index.tmp")))
          return StoppedRun::Next::go;
        renamed = is_rename(c);
        ++looks;
        EXPECT_EQ(dacl_of(path("index.tmp")), rules) << "at call " << c.number;
        if (renamed && under_wine()) {
          EXPECT_EQ(unix_mode_of(path("index.tmp"), scratch("unix")), "600");
        }
        return StoppedRun::Next::go;
      },
      scratch("stdout"));
  ASSERT_GT(seen, 0);
  EXPECT_TRUE(renamed && looks > 1)
      << "the copy was never seen before the commit";
  EXPECT_EQ(stopped.exit_code(), 1u);
  EXPECT_EQ(read_file(scratch("stdout")), "");
  EXPECT_TRUE(renewed(path("index.htm"), date));
  EXPECT_EQ(dacl_of(path("index.htm")), rules);
  if (under_wine()) {
    EXPECT_EQ(unix_mode_of(path("index.htm"), scratch("unix")), "600");
  }
}

// The day marked is Windows' local day, by Windows' own time zone,
// whatever TZ says: a zone the C runtime cannot read (which it would take
// for UTC), and zones it reads 26 hours apart, of which at least one is
// on another day than Windows'.
TEST_F(WindowsReplacementTest, MarksWindowsLocalDayWhateverTZSays) {
  for (const wchar_t* zone : {L"America/New_York", L"XST-14", L"YST+12"}) {
    write_file(path("index.htm"), old_page);
    SetEnvironmentVariableW(L"TZ", zone);
    LocalDate before = windows_today();
    RunResult result = run({"index.htm"});
    LocalDate after = windows_today();
    SetEnvironmentVariableW(L"TZ", nullptr);
    std::string text = read_file(path("index.htm"));
    EXPECT_EQ(result.status, 1) << fs::path(zone).string();
    EXPECT_TRUE(text == page_with("mine", table_for(before)) ||
                text == page_with("mine", table_for(after)))
        << fs::path(zone).string() << ":\n"
        << text;
  }
}

// A page whose archive flag a backup cleared is new content after a run:
// the new page is to be archived. (Wine reports every file as archived.)
TEST_F(WindowsReplacementTest, TheRenewedPageIsToBeArchived) {
  write_file(path("index.htm"), old_page);
  ASSERT_TRUE(set_flags(path("index.htm"), FILE_ATTRIBUTE_HIDDEN));
  if (flags_of(path("index.htm")) & FILE_ATTRIBUTE_ARCHIVE)
    GTEST_SKIP() << "this file system keeps no archive flag (Wine)";
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(flags_of(path("index.htm")),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
}

// Under --distinct-status a failure's line ends with Windows' own text for
// the error that stopped the run.
TEST_F(WindowsReplacementTest, DistinctStatusEndsAFailureWithWindowsReason) {
  fs::create_directory(path("taken"));
  write_file(path("taken/index.htm"), old_page);
  fs::create_directory(path("taken/index.tmp"));
  struct {
    std::string page;
    std::string message;
    DWORD error;
  } cases[] = {
      {"missing.htm", "Cannot open input file missing.htm",
       ERROR_FILE_NOT_FOUND},
      {"nowhere\\index.htm", "Cannot open input file nowhere\\index.htm",
       ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    RunResult result = run({"--distinct-status", c.page});
    EXPECT_EQ(result.status, 1) << c.page;
    EXPECT_EQ(result.output,
              in_output_code_page(fs::path(c.message).wstring() + L": " +
                                  fs::path(reason_for(c.error)).wstring()) +
                  newline)
        << c.page;
    RunResult plain = run({c.page});
    EXPECT_EQ(plain.output, c.message + newline) << c.page;
  }
}

// The string of the version resource's US English block named name.
std::wstring version_string(const std::vector<std::byte>& data,
                            const std::wstring& name) {
  void* value;
  UINT length;
  std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(data.data(), query.c_str(), &value, &length) ||
      length == 0)
    return L"(none)";
  return static_cast<const wchar_t*>(value);
}

std::wstring wide(std::string_view ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// What Explorer's Properties show, and what the loader reads: long paths,
// the Windows versions the program is built for, no elevation.
TEST(WindowsProgram, CarriesItsVersionAndManifest) {
  std::wstring binary = program_under_test().wstring();
  DWORD size = GetFileVersionInfoSizeW(binary.c_str(), nullptr);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<std::byte> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(binary.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed;
  UINT length;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\",
                             reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(HIWORD(fixed->dwFileVersionLS)),
            CALPAGE_VERSION);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(version_string(data, L"ProductName"), L"calpage");
  EXPECT_EQ(version_string(data, L"ProductVersion"), wide(CALPAGE_VERSION));
  EXPECT_EQ(version_string(data, L"FileVersion"), wide(CALPAGE_VERSION));
  EXPECT_EQ(version_string(data, L"OriginalFilename"), L"calpage.exe");
  EXPECT_NE(version_string(data, L"FileDescription").find(L"calendar"),
            std::wstring::npos);
  EXPECT_NE(version_string(data, L"LegalCopyright").find(L"MIT License"),
            std::wstring::npos);

  HMODULE program =
      LoadLibraryExW(binary.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(program, nullptr);
  HRSRC resource =
      FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(resource, nullptr) << "no manifest";
  std::string manifest(
      static_cast<const char*>(LockResource(LoadResource(program, resource))),
      SizeofResource(program, resource));
  FreeLibrary(program);
  for (const char* part :
       {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "<longPathAware "
        "xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<"
        "/longPathAware>",
        "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>",
        "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",
        "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"})
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

}  // namespace
