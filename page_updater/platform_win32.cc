// File operations on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

std::optional<FileIdentity> identity_from(HANDLE handle) {
  std::optional<BY_HANDLE_FILE_INFORMATION> information =
      information_of(handle);
  if (!information) return std::nullopt;
  return FileIdentity{information->dwVolumeSerialNumber,
                      (std::uint64_t{information->nFileIndexHigh} << 32) |
                          information->nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> identity_of(const char* name) {
  HANDLE handle = CreateFileA(
      name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::optional<FileIdentity> identity = identity_from(handle);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return identity;
}

std::optional<FileIdentity> identity_of(std::FILE* file) {
  return identity_from(handle_of(file));
}

std::FILE* open_for_reading(const char* name) { return std::fopen(name, "rb"); }

// A symbolic link or other reparse point is opened as itself, then refused.
std::FILE* open_for_writing(const char* name, std::FILE*) {
  HANDLE handle = CreateFileA(
      name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  std::optional<BY_HANDLE_FILE_INFORMATION> information =
      information_of(handle);
  if (!information ||
      (information->dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(handle);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                           _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
}

bool truncate(std::FILE* file) {
  HANDLE handle = handle_of(file);
  LARGE_INTEGER zero{};
  return SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) &&
         SetEndOfFile(handle);
}

// Windows keeps no permission bits of this kind; a new file inherits the
// directory's access rules, as the page did.
void copy_attributes(std::FILE*, std::FILE*) {}

bool sync(std::FILE* file) {
  return std::fflush(file) == 0 && FlushFileBuffers(handle_of(file));
}

bool replace(const char* from, const char* to) {
  return MoveFileExA(from, to,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool to_local_time(std::time_t time, std::tm& local) {
  return localtime_s(&local, &time) == 0;
}

}  // namespace platform
