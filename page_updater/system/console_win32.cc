// What a Windows run does about where its messages go: a program started
// from Explorer, in a console of its own, and a run that keeps its
// message in a dated log beside the page; and the options that ask for
// them (/?, --log).
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "page_updater/system/system.h"

namespace platform {

namespace {

// --log came first: the page whose folder keeps the dated log that the
// run's message line goes to.
const wchar_t* logged_page = nullptr;

// The log's path: the page's folder, then calpage.log.
std::array<wchar_t, max_path> log_path;

// Fills log_path; false when the name does not fit.
bool derive_log_path(const wchar_t* page) {
  static constexpr std::wstring_view log_name = L"calpage.log";
  PathView name(page);
  std::size_t folder = file_name_start(name);
  if (folder + log_name.size() >= log_path.size()) return false;
  name.copy(log_path.data(), folder);
  log_name.copy(log_path.data() + folder, log_name.size());
  log_path[folder + log_name.size()] = L'\0';
  return true;
}

// Opens the log for appending, shared with other runs that append to it,
// and makes it standard output; false, with standard output as it was,
// when it cannot be opened.
bool append_standard_output_to_log() {
  HANDLE log = CreateFileW(log_path.data(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return false;
  int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(log),
                                   _O_APPEND | _O_TEXT);
  if (descriptor == -1) {
    CloseHandle(log);
    return false;
  }
  std::fflush(stdout);
  bool moved = _dup2(descriptor, _fileno(stdout)) == 0;
  _close(descriptor);
  if (!moved) return false;
  SetStdHandle(STD_OUTPUT_HANDLE,
               reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  return true;
}

}  // namespace

bool is_help_alias(const wchar_t* argument) {
  return std::wstring_view(argument) == L"/?";
}

bool is_log_option(const wchar_t* argument) {
  return std::wstring_view(argument) == L"--log";
}

const char* own_options_help() {
  return "  --log HTML-file {URL}\n"
         "      the --distinct-status run, its line going, after the date and\n"
         "      time, to calpage.log beside HTML-file\n";
}

void log_beside(const wchar_t* page) { logged_page = page; }

void begin_log_line() {
  static bool begun = false;
  if (logged_page == nullptr || begun) return;
  if (!derive_log_path(logged_page) || !append_standard_output_to_log()) return;
  begun = true;
  write_messages_in_utf8();
  std::tm local{};
  std::array<char, 32> stamp{};
  if (!local_time_now(local) ||
      std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S ", &local) ==
          0)
    std::snprintf(stamp.data(), stamp.size(), "(no local date) ");
  // Kept in the stream's buffer, so that the message follows it in the
  // same write.
  std::fputs(stamp.data(), stdout);
}

void hold_own_console() {
  DWORD processes[2];
  DWORD console_mode;
  if (GetConsoleProcessList(processes, 2) != 1 ||
      !GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &console_mode))
    return;
  static constexpr std::wstring_view note =
      L"\r\ncalpage renews the calendar in an HTML page: run it from a "
      L"Command Prompt,\r\nor every day with Task Scheduler, as README.txt "
      L"beside it says.\r\nPress a key to close this window.\r\n";
  DWORD written;
  WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), note.data(),
                static_cast<DWORD>(note.size()), &written, nullptr);
  static_cast<void>(_getwch());
}

}  // namespace platform
