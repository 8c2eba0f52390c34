// File operations on Windows, through the wide (UTF-16) interface only.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <optional>

#include "page_updater/platform.h"

namespace platform {

namespace {

HANDLE handle_of(std::FILE* file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

std::optional<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (handle == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandle(handle, &information))
    return std::nullopt;
  return information;
}

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber,
          (std::uint64_t{information.nFileIndexHigh} << 32) |
              information.nFileIndexLow};
}

FileState state_from(const BY_HANDLE_FILE_INFORMATION& information) {
  return {
      identity_from(information),
      (std::uint64_t{information.nFileSizeHigh} << 32) |
          information.nFileSizeLow,
      static_cast<std::int64_t>(
          (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
          information.ftLastWriteTime.dwLowDateTime)};
}

// A file on disk that is neither a directory nor a link of any kind.
bool is_regular(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information) {
  return GetFileType(handle) == FILE_TYPE_DISK &&
         !(information.dwFileAttributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

std::FILE* stream_of(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) _close(fd);
  return file;
}

// Removes a regular file left at name by a run that is over. Opening it
// with no sharing fails while another run holds it; a link is opened as
// itself and refused, as are a directory and the page.
bool remove_stale(const wchar_t* name, const FileIdentity& page) {
  HANDLE handle = CreateFileW(
      name, DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::optional<BY_HANDLE_FILE_INFORMATION> information =
      information_of(handle);
  FILE_DISPOSITION_INFO disposition{TRUE};
  bool removed = information && is_regular(handle, *information) &&
                 identity_from(*information) != page &&
                 SetFileInformationByHandle(handle, FileDispositionInfo,
                                            &disposition, sizeof disposition);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return removed;
}

// Creates name for this run alone, shared with no other process.
HANDLE create_exclusive(const wchar_t* name) {
  return CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// Room for the longest message: two names of the longest argument.
std::array<char, 2 * max_argument_text + 256> message;
std::array<wchar_t, 2 * max_argument_text + 256> console_message;

}  // namespace

bool is_separator(PathChar c) { return c == L'\\' || c == L'/'; }

std::size_t file_name_start(PathView path) {
  std::size_t separator = path.find_last_of(L"\\/");
  if (separator != PathView::npos) return separator + 1;
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

PageOpen open_page(const wchar_t* name, std::span<wchar_t> target,
                   OpenedPage& page) {
  std::size_t length = std::wcslen(name);
  if (length >= target.size()) return PageOpen::name_too_long;
  std::wmemcpy(target.data(), name, length + 1);
  HANDLE handle =
      CreateFileW(name, GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return PageOpen::cannot_open;
  std::optional<BY_HANDLE_FILE_INFORMATION> information =
      information_of(handle);
  if (!information || !is_regular(handle, *information)) {
    CloseHandle(handle);
    return PageOpen::not_a_regular_file;
  }
  std::FILE* file = stream_of(handle, _O_RDONLY | _O_BINARY, "rb");
  if (file == nullptr) return PageOpen::cannot_open;
  page = {file, state_from(*information)};
  return PageOpen::opened;
}

std::FILE* create_temporary(const wchar_t* name, const FileIdentity& page) {
  HANDLE handle = create_exclusive(name);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS &&
      remove_stale(name, page))
    handle = create_exclusive(name);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return stream_of(handle, _O_WRONLY | _O_BINARY, "wb");
}

// A new file takes the access rules its directory passes on, as the page
// did; Windows has no permission bits of the POSIX kind.
bool copy_attributes(std::FILE*, std::FILE*) { return true; }

bool sync(std::FILE* file) {
  return std::fflush(file) == 0 && FlushFileBuffers(handle_of(file));
}

bool unchanged(const wchar_t* name, const FileState& state) {
  HANDLE handle = CreateFileW(
      name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::optional<BY_HANDLE_FILE_INFORMATION> information =
      information_of(handle);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return information && state_from(*information) == state;
}

// An open file cannot be renamed, so the temporary file is closed first;
// a run that opens it in between makes the rename fail rather than move a
// file it holds.
Replacement replace(std::FILE* temporary, const wchar_t* from,
                    const wchar_t* to) {
  if (std::fclose(temporary) != 0) return Replacement::close_failed;
  return MoveFileExW(from, to,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? Replacement::done
             : Replacement::rename_failed;
}

void ignore_file_size_signal() {}

bool local_time_now(std::tm& local) {
  static bool zone_read = false;
  if (!zone_read) {
    _tzset();
    zone_read = true;
  }
  std::time_t now = std::time(nullptr);
  return now != static_cast<std::time_t>(-1) && localtime_s(&local, &now) == 0;
}

const char* text_of(const wchar_t* argument, std::span<char> buffer) {
  int size =
      WideCharToMultiByte(CP_UTF8, 0, argument, -1, buffer.data(),
                          static_cast<int>(buffer.size()), nullptr, nullptr);
  if (size == 0) buffer[0] = '\0';
  return buffer.data();
}

void write_message(const char* format, std::va_list args) {
  std::vsnprintf(message.data(), sizeof message, format, args);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD console_mode;
  if (GetConsoleMode(out, &console_mode)) {
    int length = MultiByteToWideChar(CP_UTF8, 0, message.data(), -1,
                                     console_message.data(),
                                     static_cast<int>(console_message.size()));
    DWORD written;
    if (length > 1)
      WriteConsoleW(out, console_message.data(), static_cast<DWORD>(length - 1),
                    &written, nullptr);
    return;
  }
  std::fputs(message.data(), stdout);
  std::fflush(stdout);
}

std::ptrdiff_t read_descriptor(std::FILE* file, std::span<char> buffer) {
  return _read(_fileno(file), buffer.data(),
               static_cast<unsigned>(buffer.size()));
}

bool write_descriptor(std::FILE* file, std::string_view bytes) {
  int fd = _fileno(file);
  while (!bytes.empty()) {
    int written = _write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace platform
