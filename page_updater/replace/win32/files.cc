// What the Windows sources share: streams over handles, a file's state
// and identity, its attributes set, an open file removed.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

#include "page_updater/replace/win32/win32.h"

namespace platform::win32 {

void close_stream(std::FILE*& file) {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}

HANDLE handle_of(std::FILE* file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// A moment as Windows counts it, in 100-nanosecond steps since 1601.
FileTime time_from(LARGE_INTEGER ticks) {
  return {ticks.QuadPart / 10'000'000, ticks.QuadPart % 10'000'000 * 100};
}

// The volume serial number (FileIdInfo's where the file system gives
// it) and the file's index: FileIdInfo's 128-bit ID where it does not fit
// 64 bits (ReFS), else the 64-bit file index: GetFileInformationByHandle
// reads it from FileInternalInformation (within FileAllInformation), the
// class read_state_beside reads, so the check compares one index read
// one way, whatever a file system answers for FileIdInfo.
FileIdentity identity_of(HANDLE handle,
                         const BY_HANDLE_FILE_INFORMATION& information) {
  std::uint64_t index = (std::uint64_t{information.nFileIndexHigh} << 32) |
                        information.nFileIndexLow;
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    FileIdentity identity{id.VolumeSerialNumber, 0, 0};
    std::memcpy(&identity.index_high,
                id.FileId.Identifier + sizeof identity.index,
                sizeof identity.index_high);
    if (identity.index_high == 0) {
      identity.index = index;
      return identity;
    }
    std::memcpy(&identity.index, id.FileId.Identifier, sizeof identity.index);
    return identity;
  }
  return {information.dwVolumeSerialNumber, 0, index};
}

// The state of the open file and its attributes; false when Windows
// cannot tell them.
bool read_state(HANDLE handle, FileState& state, DWORD& attributes) {
  BY_HANDLE_FILE_INFORMATION information;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &information) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic))
    return false;
  state = {identity_of(handle, information),
           (std::uint64_t{information.nFileSizeHigh} << 32) |
               information.nFileSizeLow,
           time_from(basic.LastWriteTime), time_from(basic.ChangeTime)};
  attributes = basic.FileAttributes;
  return true;
}

// The file's index in its volume, as NtQueryInformationFile gives it
// (FileInternalInformation).
struct InternalInformation {
  LARGE_INTEGER index;
};

// IO_STATUS_BLOCK, which only the driver kit's headers declare whole.
struct IoStatus {
  ULONG_PTR status;
  ULONG_PTR information;
};

bool read_state_beside(HANDLE handle, const FileState& known, FileState& state,
                       DWORD& attributes) {
  if (known.identity.index_high != 0)
    return read_state(handle, state, attributes);
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  InternalInformation internal;
  IoStatus status;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      NtQueryInformationFile(handle, &status, &internal, sizeof internal,
                             file_internal_information) < 0)
    return false;
  state = {{known.identity.volume, 0,
            static_cast<std::uint64_t>(internal.index.QuadPart)},
           static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
           time_from(basic.LastWriteTime),
           time_from(basic.ChangeTime)};
  attributes = basic.FileAttributes;
  return true;
}

// A file on disk that is neither a directory nor a link: a reparse point
// that stands in for another name (a symbolic link, a junction) is none,
// but one that keeps the file in place (a cloud placeholder, a
// deduplicated or WOF-compressed file) is.
bool is_regular(HANDLE handle, DWORD attributes) {
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  FILE_ATTRIBUTE_TAG_INFO tag;
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                      sizeof tag) &&
         !IsReparseTagNameSurrogate(tag.ReparseTag);
}

// A stream that owns handle; null, and handle closed, when none can be
// made.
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

// True when a failed open or rename met a file that another program holds
// open, or one about to be deleted: a hold that ends.
bool held_by_another(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         (error == ERROR_ACCESS_DENIED &&
          RtlGetLastNtStatus() == status_delete_pending);
}

// Sets the attributes of the open file; the settable ones are replaced.
bool set_attributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of zero stay as they are
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                    sizeof basic);
}

// Deletes the file open as handle, a read-only one too: its name goes at
// once where the file system can, when handle is closed otherwise.
bool remove_open_file(HANDLE handle, DWORD attributes) {
  FILE_DISPOSITION_INFO_EX posix{dispose_delete | dispose_posix_semantics |
                                 dispose_ignore_readonly_attribute};
  if (SetFileInformationByHandle(handle, file_disposition_info_ex, &posix,
                                 sizeof posix))
    return true;
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      !set_attributes(
          handle, attributes & kept_flags & ~DWORD{FILE_ATTRIBUTE_READONLY}))
    return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition);
}

// The state of what path names, its data left unopened; false when
// nothing is there.
bool state_at(const wchar_t* path, FileState& state) {
  HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD attributes;
  bool read = read_state(handle, state, attributes);
  CloseHandle(handle);
  return read;
}

// True while the page's name names the file opened, with its state then.
bool name_unchanged(const Page& page) {
  FileState state;
  return state_at(page.path, state) && state == page.state;
}

// The file a run must never remove, since it is the page: the one it
// holds open, or, once it has closed the page to wait, what the page's name
// names now (the file it held may be gone, and its identity another
// file's).
FileIdentity page_to_keep(const Page& page) {
  FileState now;
  if (page.file == nullptr && state_at(page.path, now)) return now.identity;
  return page.state.identity;
}

}  // namespace platform::win32
