#include "test_support.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// The runs the tests start are no systemd service's, whatever started the
// suite: the hint a run adds to its reasons under one is tested where a
// test sets INVOCATION_ID itself. Done before main, on the only thread.
const bool outside_any_service = [] {
  unsetenv("INVOCATION_ID");
  return true;
}();
#endif

int process_id() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// Where a run's standard output is caught: the given file, or one beside
// the directory the run starts in.
fs::path captured_output_path(const RunOptions& options) {
  if (!options.output.empty()) return options.output;
  fs::path directory =
      options.directory.empty() ? fs::current_path() : options.directory;
  return directory.parent_path() / ("stdout-" + directory.filename().string() +
                                    "-" + std::to_string(process_id()));
}

}  // namespace

void TempDirTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("calpage-") + info->test_suite_name() + "-" +
                     info->name() + "-" + std::to_string(process_id());
  for (char& c : name)
    if (c == '/') c = '_';
  root_ = fs::temp_directory_path() / name;
  dir_ = root_ / "work";
  fs::remove_all(root_);
  fs::create_directories(dir_);
  // Open to every user whatever the umask: some tests act as another user.
  for (const fs::path& folder : {root_, dir_})
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
}

void TempDirTest::TearDown() {
#ifndef _WIN32
  bool none_left = end_unfinished_runs();
  if (!HasFailure() && !IsSkipped()) {
    EXPECT_TRUE(none_left) << "the test left a run unfinished";
  }
#endif
  std::error_code ignored;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

RunResult TempDirTest::run(const std::vector<std::string>& args) const {
  return run_calpage(args, {.directory = dir_});
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.release();
  }
  return *this;
}

File::~File() { close(); }

std::FILE* File::release() { return std::exchange(file_, nullptr); }

bool File::close() {
  std::FILE* file = release();
  return file == nullptr || std::fclose(file) == 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void empty_folder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    fs::remove_all(entry.path());
}

bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void side_by_side(std::size_t count,
                  const std::function<void(std::size_t)>& each_case) {
  std::size_t at_once =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 3, 1,
                              std::max<std::size_t>(count, 1));
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < at_once; ++i)
    workers.emplace_back([&] {
      for (std::size_t c; (c = next++) < count;) each_case(c);
    });
  for (std::thread& worker : workers) worker.join();
}

// Windows' tmpfile() names its files by a count of the process's own, so
// that test processes running side by side can open the same one.
File temporary_stream() {
#ifdef _WIN32
  static int count = 0;
  fs::path name = fs::temp_directory_path() /
                  ("calpage-stream-" + std::to_string(process_id()) + "-" +
                   std::to_string(++count));
  File file(_wfopen(name.wstring().c_str(), L"w+bD"));
#else
  std::string name = (fs::temp_directory_path() / "calpage-stream-XXXXXX");
  int fd = mkstemp(name.data());
  File file(fd < 0 ? nullptr : fdopen(fd, "w+b"));
  if (fd >= 0) unlink(name.c_str());
#endif
  EXPECT_TRUE(file);
  return file;
}

File stream_holding(std::string_view bytes) {
  File file = temporary_stream();
  if (!file) return file;
#ifdef _WIN32
  int fd = _fileno(file.get());
  EXPECT_EQ(_write(fd, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  _lseek(fd, 0, SEEK_SET);
#else
  int fd = fileno(file.get());
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
#endif
  return file;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

LocalDate date_of(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(month),
                      std::chrono::day(day)};
  unsigned weekday_number = weekday(sys_days(date)).c_encoding();
  return {static_cast<int>(day), static_cast<int>(month) - 1, year - 1900,
          static_cast<int>(weekday_number)};
}

std::string table_for(const LocalDate& date, Mode mode, std::string_view url,
                      LineEnd line_end) {
  StringOutput out;
  write_month_table(date, out, mode == Mode::highlight ? date.day : 0,
                    mode == Mode::link ? date.day : 0, url, line_end);
  return out.text();
}

LocalDate today() {
  std::optional<LocalDate> date = SystemClock().local_date();
  EXPECT_TRUE(date.has_value());
  return date.value_or(LocalDate{1, 0, 70, 4});
}

void set_time_zone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz);
  _tzset();
#else
  setenv("TZ", tz, 1);
  tzset();
#endif
}

void unset_time_zone() {
#ifdef _WIN32
  _putenv_s("TZ", "");
  _tzset();
#else
  unsetenv("TZ");
  tzset();
#endif
}

// On Windows the binary is found beside the test executable, which keeps
// the path a Windows one under an emulator too.
#ifdef _WIN32
std::wstring system_text(unsigned long error) {
  std::array<wchar_t, 512> text;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, text.data(), static_cast<DWORD>(text.size()), nullptr);
  while (length > 0 && std::wstring_view(L"\r\n .").find(text[length - 1]) !=
                           std::wstring_view::npos)
    --length;
  return std::wstring(text.data(), length);
}

namespace {

// The system's text for error, as a message's reason in UTF-8.
std::string system_reason(DWORD error) {
  std::u8string utf8 = fs::path(system_text(error)).u8string();
  return ": " + std::string(utf8.begin(), utf8.end());
}

}  // namespace

std::string reason_missing() { return system_reason(ERROR_FILE_NOT_FOUND); }
std::string reason_exists() { return system_reason(ERROR_FILE_EXISTS); }
#else
std::string reason_missing() {
  return std::string(": ") + std::strerror(ENOENT);
}
std::string reason_exists() {
  return std::string(": ") + std::strerror(EEXIST);
}
#endif

#ifdef _WIN32
namespace {

// A program beside the test executable.
std::string beside_tests(const wchar_t* name) {
  std::array<wchar_t, 32768> own;
  DWORD length = GetModuleFileNameW(nullptr, own.data(), own.size());
  std::u8string utf8 =
      (fs::path(std::wstring(own.data(), length)).parent_path() / name)
          .u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace
#endif

std::string calpage_binary() {
  if (const char* binary = std::getenv("CALPAGE")) return binary;
#ifdef _WIN32
  return beside_tests(L"calpage.exe");
#else
  return CALPAGE_BINARY;
#endif
}

std::string short_wait_binary() {
#ifdef _WIN32
  return beside_tests(L"calpage_short_wait.exe");
#else
  return CALPAGE_SHORT_WAIT_BINARY;
#endif
}

const std::vector<std::string>& emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> split;
#ifdef CALPAGE_EMULATOR
    std::string_view rest = CALPAGE_EMULATOR;
    for (std::size_t bar; (bar = rest.find('|')) != rest.npos;
         rest.remove_prefix(bar + 1))
      split.emplace_back(rest.substr(0, bar));
    split.emplace_back(rest);
#endif
    return split;
  }();
  return words;
}

bool tool_available(const char* command) {
#ifdef _WIN32
  std::string quiet = std::string(command) + " > NUL 2>&1";
#else
  std::string quiet = std::string(command) + " > /dev/null 2>&1";
#endif
  if (std::system(quiet.c_str()) == 0) return true;
  if (std::getenv("CALPAGE_REQUIRE_ALL_TESTS"))
    ADD_FAILURE() << "CALPAGE_REQUIRE_ALL_TESTS is set, and this test needs: "
                  << command;
  return false;
}

bool strace_injects() {
  // strace would trace the emulator, whose calls are not calpage's.
  if (!emulator().empty()) return false;
  // A failure injected into the one close of a program that closes
  // nothing: strace takes the option, and can trace here.
  return tool_available(
      "strace -f -o /dev/null -e inject=close:error=EBADF:when=1 "
      "-e inject=write:delay_enter=1:when=1000 true");
}

// LeakSanitizer, where it is built in, cannot run under a tracer.
std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                      const std::string& trace) {
  std::vector<std::string> wrapper = {
      "strace", "-f", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0"};
  wrapper.insert(wrapper.end(), options.begin(), options.end());
  return wrapper;
}

#ifndef _WIN32

namespace {

// The runs started and not yet waited for, each the leader of its group;
// tests start and finish runs from several threads at once.
std::mutex unfinished_lock;
std::set<pid_t> unfinished;

// Taken for each fork, until its child has exec'd or ended.
std::mutex forking;

// Notes that pid is started, or waited for.
void note_unfinished(pid_t pid) {
  std::lock_guard<std::mutex> hold(unfinished_lock);
  unfinished.insert(pid);
}
void note_finished(pid_t pid) {
  std::lock_guard<std::mutex> hold(unfinished_lock);
  unfinished.erase(pid);
}

// One run not yet waited for, if any.
std::optional<pid_t> any_unfinished() {
  std::lock_guard<std::mutex> hold(unfinished_lock);
  if (unfinished.empty()) return std::nullopt;
  return *unfinished.begin();
}

// Forks a child that runs file with argv as spawn_calpage describes;
// exec_seen is then the read end of a pipe whose other end the child
// closes as it execs or ends, and writes to only if its exec fails.
pid_t fork_and_exec(const std::string& file, std::vector<char*>& argv,
                    const fs::path& output, const RunOptions& options,
                    std::vector<gid_t>& groups, int& exec_seen_fd) {
  int exec_seen[2];
  if (pipe2(exec_seen, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(exec_seen[0]);
    // A group of its own, set on both sides of the fork so that it is set
    // before either goes on.
    setpgid(0, 0);
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
      _exit(126);
    if (options.user >= 0 && (setgroups(groups.size(), groups.data()) != 0 ||
                              setgid(static_cast<gid_t>(options.user)) != 0 ||
                              setuid(static_cast<uid_t>(options.user)) != 0))
      _exit(126);
    if (options.file_size_limit >= 0) {
      rlim_t limit = static_cast<rlim_t>(options.file_size_limit);
      struct rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    }
    execvp(file.c_str(), argv.data());
    static_cast<void>(write(exec_seen[1], "x", 1));
    _exit(127);
  }
  close(exec_seen[1]);
  if (pid < 0) {
    close(exec_seen[0]);
    return pid;
  }
  exec_seen_fd = exec_seen[0];
  return pid;
}

enum class Exec { done, failed, stuck };

// Waits a bounded time for the exec that the pipe fd tells of, and closes
// fd: done when the child exec'd or ended (its status says why), failed
// when its exec failed, stuck when it did neither.
Exec wait_for_exec(int fd) {
  struct pollfd seen = {fd, POLLIN, 0};
  int ready = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    ready = poll(&seen, 1, 1000);
  } while ((ready == 0 || (ready < 0 && errno == EINTR)) &&
           std::chrono::steady_clock::now() < until);
  Exec result = Exec::stuck;
  char byte = 0;
  if (ready > 0) result = read(fd, &byte, 1) == 0 ? Exec::done : Exec::failed;
  close(fd);
  return result;
}

// Starts calpage as run_calpage describes, its standard output going to
// output, and returns its process ID.
pid_t spawn_calpage(const std::vector<std::string>& args,
                    const RunOptions& options, const std::string& program_name,
                    const fs::path& output) {
  // Without a wrapper the binary runs under the given argv[0].
  std::string binary =
      options.binary.empty() ? calpage_binary() : options.binary.string();
  std::vector<std::string> words = options.wrapper;
  if (!emulator().empty()) {
    // The emulator comes last before the binary, and gives it its argv[0].
    words.insert(words.end(), emulator().begin(), emulator().end());
    if (options.wrapper.empty())
      words.insert(words.end(), {"-0", program_name});
  }
  std::string file = words.empty() ? binary : words[0];
  words.push_back(words.empty() ? program_name : binary);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<gid_t> groups(options.groups.begin(), options.groups.end());
  // One fork at a time, each until its child has exec'd: qemu-user can
  // leave a child forked beside other forks of the emulated program stuck
  // before its exec. A child that has not exec'd within the bound never
  // ran calpage; it is killed and forked again, so no test hangs there.
  std::lock_guard<std::mutex> one_at_a_time(forking);
  for (int tries = 0; tries < 3; ++tries) {
    int exec_seen = -1;
    pid_t pid = fork_and_exec(file, argv, output, options, groups, exec_seen);
    if (pid <= 0) return pid;
    switch (wait_for_exec(exec_seen)) {
      case Exec::done:
      case Exec::failed:
        setpgid(pid, pid);
        note_unfinished(pid);
        return pid;
      case Exec::stuck:
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "a child stuck before its exec was killed\n");
        break;
    }
  }
  ADD_FAILURE() << "every child forked to run " << file
                << " was stuck before its exec";
  return -1;
}

// True while pid is this process's child not yet waited for, running or
// ended: its number, and so its group's, is then no other process's.
bool not_waited_for(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Kills what is left of the group that pid leads, then waits for pid.
int end_group(pid_t pid, bool kill_leader) {
  int status = 0;
  if (not_waited_for(pid)) {
    if (kill_leader) kill(-pid, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    kill(-pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
  } else {
    ADD_FAILURE() << "run " << pid << " was waited for elsewhere";
  }
  note_finished(pid);
  return status;
}

}  // namespace

RunResult run_calpage(const std::vector<std::string>& args,
                      const RunOptions& options,
                      const std::string& program_name) {
  pid_t pid =
      spawn_calpage(args, options, program_name, captured_output_path(options));
  return finish_calpage(pid, options);
}

int start_calpage(const std::vector<std::string>& args,
                  const RunOptions& options) {
  return spawn_calpage(args, options, "calpage", captured_output_path(options));
}

RunResult finish_calpage(int pid, const RunOptions& options) {
  fs::path output_path = captured_output_path(options);
  // What the run's group may have left when its leader ended is ended too.
  int status = end_group(pid, false);
  RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   read_file(output_path)};
  fs::remove(output_path);
  return result;
}

bool run_ended(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

void end_run(int pid, const RunOptions& options) {
  end_group(pid, true);
  fs::remove(captured_output_path(options));
}

std::optional<RunResult> finish_calpage_within(int pid,
                                               const RunOptions& options,
                                               std::chrono::seconds limit) {
  if (wait_until([pid] { return run_ended(pid); }, limit))
    return finish_calpage(pid, options);
  end_run(pid, options);
  return std::nullopt;
}

bool end_unfinished_runs() {
  bool none = true;
  while (std::optional<pid_t> pid = any_unfinished()) {
    none = false;
    end_group(*pid, true);
  }
  return none;
}

#endif

#ifdef _WIN32

namespace {

// Quotes word the way the C runtime splits a command line.
std::string quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos)
    return word;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::wstring wide(const std::string& utf8) {
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                   static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      text.data(), length);
  return text;
}

// The processes started and not yet finished, by process ID.
std::map<int, HANDLE> started_processes;

// Starts calpage as a Windows shell does, with a UTF-16 command line.
int spawn_calpage(const std::vector<std::string>& args,
                  const RunOptions& options, const std::string& program_name) {
  std::string command_line = quoted(program_name);
  for (const std::string& arg : args) {
    command_line += ' ';
    command_line += quoted(arg);
  }
  std::wstring wide_command_line = wide(command_line);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileW(captured_output_path(options).wstring().c_str(),
                              GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(output, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring binary = options.binary.empty() ? wide(calpage_binary())
                                               : options.binary.wstring();
  std::wstring directory = options.directory.wstring();
  BOOL started = CreateProcessW(binary.c_str(), wide_command_line.data(),
                                nullptr, nullptr, TRUE, 0, nullptr,
                                directory.empty() ? nullptr : directory.c_str(),
                                &startup, &process);
  CloseHandle(output);
  EXPECT_TRUE(started) << calpage_binary() << " " << command_line;
  if (!started) return -1;
  CloseHandle(process.hThread);
  started_processes[static_cast<int>(process.dwProcessId)] = process.hProcess;
  return static_cast<int>(process.dwProcessId);
}

}  // namespace

RunResult run_calpage(const std::vector<std::string>& args,
                      const RunOptions& options,
                      const std::string& program_name) {
  return finish_calpage(spawn_calpage(args, options, program_name), options);
}

int start_calpage(const std::vector<std::string>& args,
                  const RunOptions& options) {
  return spawn_calpage(args, options, "calpage");
}

RunResult finish_calpage(int pid, const RunOptions& options) {
  DWORD status = 255;
  auto process = started_processes.find(pid);
  if (process != started_processes.end()) {
    WaitForSingleObject(process->second, INFINITE);
    GetExitCodeProcess(process->second, &status);
    CloseHandle(process->second);
    started_processes.erase(process);
  }
  fs::path output_path = captured_output_path(options);
  RunResult result{static_cast<int>(status), read_file(output_path)};
  fs::remove(output_path);
  return result;
}

#endif
