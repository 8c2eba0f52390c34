// What a run needs of Windows beside its files: path names, the steady
// clock and the deadline, Windows' own local date, names and arguments in
// UTF-8, its one message line on the console or in the code page that
// whoever reads a pipe or file decodes it with, the system's reason for a
// failure, and raw descriptor I/O.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

#include "page_updater/system/system.h"

namespace platform {

namespace {

// Room for the UTF-8 of one name or argument: a path is at most max_path
// UTF-16 code units long, and so is the command line; each unit takes at
// most 3 bytes of UTF-8.
constexpr std::size_t max_argument_text = 3 * max_path;

// The UTF-8 that utf8_of gives, a buffer for each Text.
std::array<std::array<char, max_argument_text>,
           static_cast<std::size_t>(Text::url) + 1>
    utf8_texts;

// Room for the longest message: two names of the longest argument, and
// the reason.
std::array<char, 2 * max_argument_text + 1024> message;
std::array<wchar_t, 2 * max_argument_text + 1024> wide_message;
std::array<char, 3 * (2 * max_argument_text + 1024)> encoded_message;

// The reason of the failure at hand, as Windows numbers it, and its text;
// or the text of a refusal that no error tells.
DWORD kept_error = ERROR_SUCCESS;
const char* kept_text = nullptr;
std::array<wchar_t, 512> wide_reason;
std::array<char, 3 * 512> reason_text;

// The code page that whoever reads the output decodes it with: the
// console's; without a console, the OEM code page, which cmd's type and
// PowerShell's default OutputEncoding read.
// Set once standard output is calpage.log, which keeps every name as
// UTF-8.
bool messages_in_utf8 = false;

UINT output_code_page() {
  if (messages_in_utf8) return CP_UTF8;
  UINT console = GetConsoleOutputCP();
  return console != 0 ? console : GetOEMCP();
}

// Writes the message, UTF-8 in message, to a file or pipe in the code
// page its reader decodes.
void write_encoded(int length) {
  int wide = MultiByteToWideChar(CP_UTF8, 0, message.data(), length,
                                 wide_message.data(),
                                 static_cast<int>(wide_message.size()));
  UINT code_page = output_code_page();
  int size = WideCharToMultiByte(
      code_page, 0, wide_message.data(), wide, encoded_message.data(),
      static_cast<int>(encoded_message.size()), nullptr, nullptr);
  if (size > 0)
    static_cast<void>(std::fwrite(encoded_message.data(), 1,
                                  static_cast<std::size_t>(size), stdout));
  static_cast<void>(std::fflush(stdout));
}

}  // namespace

void write_messages_in_utf8() { messages_in_utf8 = true; }

namespace win32 {

void keep_reason(unsigned long error) {
  kept_error = error;
  kept_text = nullptr;
}
void keep_reason() { keep_reason(GetLastError()); }

}  // namespace win32

void forget_reason() {
  kept_error = ERROR_SUCCESS;
  kept_text = nullptr;
}

void keep_reason_text(const char* text) { kept_text = text; }

const char* utf8_of(const wchar_t* text, Text which) {
  std::span<char> buffer = utf8_texts[static_cast<std::size_t>(which)];
  int size =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer.data(),
                          static_cast<int>(buffer.size()), nullptr, nullptr);
  if (size == 0) buffer[0] = '\0';
  return buffer.data();
}

// A console takes the line as UTF-16; a file or pipe as text in its
// reader's code page, "\n" becoming CR LF.
void write_message(const char* format, std::va_list args, const char* reason) {
  int length = std::vsnprintf(message.data(), message.size(), format, args);
  if (length <= 0) return;
  auto used = static_cast<std::size_t>(length);
  if (used >= message.size()) used = message.size() - 1;
  if (reason != nullptr && message[used - 1] == '\n') {
    int with_reason = std::snprintf(
        message.data() + used - 1, message.size() - used + 1, ": %s\n", reason);
    if (with_reason > 0)
      used = std::min(used - 1 + static_cast<std::size_t>(with_reason),
                      message.size() - 1);
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD console_mode;
  if (GetConsoleMode(out, &console_mode)) {
    int wide = MultiByteToWideChar(CP_UTF8, 0, message.data(),
                                   static_cast<int>(used), wide_message.data(),
                                   static_cast<int>(wide_message.size()));
    DWORD written;
    if (wide > 0)
      WriteConsoleW(out, wide_message.data(), static_cast<DWORD>(wide),
                    &written, nullptr);
    return;
  }
  write_encoded(static_cast<int>(used));
}

// The system's text for the kept error, in the user's language, without
// its line end or final full stop.
const char* failure_reason() {
  if (kept_text != nullptr) return kept_text;
  if (kept_error == ERROR_SUCCESS) return nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, kept_error, 0, wide_reason.data(),
                     static_cast<DWORD>(wide_reason.size()), nullptr);
  while (length > 0 &&
         (wide_reason[length - 1] == L'\r' ||
          wide_reason[length - 1] == L'\n' || wide_reason[length - 1] == L' ' ||
          wide_reason[length - 1] == L'.'))
    --length;
  if (length == 0) {
    std::snprintf(reason_text.data(), reason_text.size(), "error %lu",
                  kept_error);
    return reason_text.data();
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, wide_reason.data(),
                                 static_cast<int>(length), reason_text.data(),
                                 static_cast<int>(reason_text.size() - 1),
                                 nullptr, nullptr);
  reason_text[static_cast<std::size_t>(std::max(size, 0))] = '\0';
  return reason_text.data();
}

std::size_t file_name_start(PathView path) {
  std::size_t separator = path.find_last_of(L"\\/");
  if (separator != PathView::npos) return separator + 1;
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

Deadline deadline_from_now(int seconds) {
  return {static_cast<std::int64_t>(GetTickCount64()) +
          std::int64_t{seconds} * 1000};
}

bool passed(const Deadline& deadline) {
  return static_cast<std::int64_t>(GetTickCount64()) >= deadline.milliseconds;
}

std::int64_t milliseconds_left(const Deadline& deadline) {
  return deadline.milliseconds - static_cast<std::int64_t>(GetTickCount64());
}

void sleep_milliseconds(std::int64_t milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}

// Nothing to read first: the local date is Windows' own (local_time_now),
// and the C runtime's TZ, which msvcrt reads only in its own forms and
// takes for UTC otherwise, plays no part.
void prepare_run() {}

// Windows' local time, under the time zone and daylight saving rules that
// Windows itself applies; the day of the year is left unset.
bool local_time_now(std::tm& local) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  if (now.wYear < 1900 || now.wMonth < 1 || now.wMonth > 12) return false;
  local = {};
  local.tm_sec = now.wSecond;
  local.tm_min = now.wMinute;
  local.tm_hour = now.wHour;
  local.tm_mday = now.wDay;
  local.tm_mon = now.wMonth - 1;
  local.tm_year = now.wYear - 1900;
  local.tm_wday = now.wDayOfWeek;
  local.tm_isdst = -1;
  return true;
}

using win32::keep_reason;

int descriptor_of(std::FILE* file) { return _fileno(file); }

std::ptrdiff_t read_descriptor(int fd, std::span<char> buffer) {
  int length = _read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
  if (length < 0) keep_reason();
  return length;
}

bool write_descriptor(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    int written = _write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (written <= 0) {
      keep_reason();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace platform
