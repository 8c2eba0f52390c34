// File operations on Windows, through the wide (UTF-16) interface only.
//
// The copy is created so that no other run can open it to write, rename
// or remove it, and held until it has taken the page's place: the rename
// goes through the copy's own handle, so that no other file can be moved
// over the page. Files that other programs hold open are waited for, with
// growing pauses, until the run's deadline. The page's real path, its
// security, the messages and what Wine needs have files of their own.
#include "page_updater/platform_win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

#include "page_updater/replace/replace.h"

// The status of the native call behind the last error: it tells a file
// about to be deleted from one that may not be opened, which both give
// ERROR_ACCESS_DENIED.
extern "C" LONG NTAPI RtlGetLastNtStatus();

namespace platform {

using win32::keep_reason;

namespace {

// Windows 10's rename and delete with POSIX semantics, with the values of
// Microsoft's headers: MinGW-w64 guards some of them with a test that
// compares _WIN32_WINNT with an NTDDI value, and lacks others.
constexpr auto file_disposition_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x01;
constexpr DWORD rename_posix_semantics = 0x02;
constexpr DWORD rename_ignore_readonly_attribute = 0x40;
constexpr DWORD dispose_delete = 0x01;
constexpr DWORD dispose_posix_semantics = 0x02;
constexpr DWORD dispose_ignore_readonly_attribute = 0x10;
constexpr LONG status_delete_pending = static_cast<LONG>(0xC0000056);
// What exFAT and ReFS answer for a request they cannot carry out; not in
// MinGW-w64's headers.
constexpr DWORD error_file_system_limitation = 665;

// FILE_RENAME_INFO, whose first member is a BOOLEAN for FileRenameInfo and
// a DWORD of flags for FileRenameInfoEx.
struct RenameInformation {
  DWORD flags;
  HANDLE root_directory;
  DWORD name_length;  // in bytes
  WCHAR name[1];
};
static_assert(offsetof(RenameInformation, name) ==
              offsetof(FILE_RENAME_INFO, FileName));

// Room for a rename to the longest path.
alignas(RenameInformation)
    std::array<std::byte, sizeof(RenameInformation) +
                              max_path * sizeof(WCHAR)> rename_buffer;

// The attributes the new page takes from the old one. It is new content,
// so it is always to be archived, whether or not a backup had cleared the
// old page's flag.
constexpr DWORD kept_flags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD new_content_flags = FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD share_all =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

// The volume serial number and 128-bit file ID where the file system
// gives them (ReFS's IDs do not fit the older 64-bit index), the file
// index otherwise.
FileIdentity identity_of(HANDLE handle,
                         const BY_HANDLE_FILE_INFORMATION& information) {
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    FileIdentity identity{id.VolumeSerialNumber, 0, 0};
    std::memcpy(&identity.index, id.FileId.Identifier, sizeof identity.index);
    std::memcpy(&identity.index_high,
                id.FileId.Identifier + sizeof identity.index,
                sizeof identity.index_high);
    return identity;
  }
  return {information.dwVolumeSerialNumber, 0,
          (std::uint64_t{information.nFileIndexHigh} << 32) |
              information.nFileIndexLow};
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
  HANDLE handle =
      CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// The page as the run must never remove it: the file it holds open, or,
// once it has closed the page to wait, what the page's name names now (the
// file it held may be gone, and its identity another file's).
FileIdentity page_to_keep(const Page& page) {
  FileState now;
  if (page.file == nullptr && state_at(page.path, now)) return now.identity;
  return page.state.identity;
}

enum class Stale { removed, gone, held, refused };

// Room for the name of a file as its handle tells it.
alignas(FILE_NAME_INFO) std::array<
    std::byte, sizeof(FILE_NAME_INFO) + max_path * sizeof(WCHAR)> name_buffer;

// True when the open file's own name, as stored, is exactly the last
// component of path: what path named may be another file's 8.3 alias, or
// the file's name in another letter case.
bool named_exactly(HANDLE handle, const wchar_t* path) {
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(name_buffer.data());
  if (!GetFileInformationByHandleEx(
          handle, FileNameInfo, info,
          static_cast<DWORD>(name_buffer.size() - sizeof(WCHAR))))
    return false;
  PathView stored(info->FileName, info->FileNameLength / sizeof(WCHAR));
  PathView named(path);
  return stored.substr(file_name_start(stored)) ==
         named.substr(file_name_start(named));
}

// Removes a regular file left at path by a run that is over. Opening it
// with no sharing fails while another run holds it, and while this run
// holds it as the page (it then closes the page to wait, and finds the
// page on the next try); a link is opened as itself and refused, as are a
// directory, the page, and a file whose own name is not path's (path is
// its 8.3 alias, or its name in another case).
Stale remove_stale(const wchar_t* path, const Page& page) {
  HANDLE handle = CreateFileW(
      path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Stale::gone;
    if (held_by_another(error)) return Stale::held;
    keep_reason(error);
    return Stale::refused;
  }
  FileState state;
  DWORD attributes;
  bool removed =
      read_state(handle, state, attributes) && is_regular(handle, attributes) &&
      state.identity != page_to_keep(page) && named_exactly(handle, path) &&
      remove_open_file(handle, attributes);
  CloseHandle(handle);
  return removed ? Stale::removed : Stale::refused;
}

// Opens name for reading, sharing everything with everyone.
HANDLE open_for_reading(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Opens the page again, when its name still names it unchanged.
void reopen_page(Page& page) {
  HANDLE handle = open_for_reading(page.path);
  if (handle == INVALID_HANDLE_VALUE) return;
  FileState state;
  DWORD attributes;
  if (read_state(handle, state, attributes) && state == page.state)
    page.file = stream_of(handle, _O_RDONLY | _O_BINARY, "rb");
  else
    CloseHandle(handle);
}

// Creates path for this run alone, open for reading and writing its data
// (compression needs both), its attributes and access rules and for the
// rename, with the page's security from its creation, and encrypted when
// the page is. It is shared for reading only: no other run can open it to
// remove it, or write or rename it, since this handle writes and deletes;
// but once it is the page, until it is closed, a run that reads the page
// sharing everything may open it.
HANDLE create_exclusive(const wchar_t* path, DWORD page_attributes) {
  return CreateFileW(
      path,
      GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE |
          win32::copy_security_access(),
      FILE_SHARE_READ, win32::copy_security_attributes(), CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | (page_attributes & FILE_ATTRIBUTE_ENCRYPTED) |
          FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
}

// Makes the new copy as the page is: its security exactly, compressed
// when the page is, and encrypted when the page is (a volume that could
// not encrypt it made it plain).
bool make_like_page(HANDLE copy, DWORD page_attributes) {
  if (!win32::give_page_security(copy)) return false;
  if (page_attributes & FILE_ATTRIBUTE_COMPRESSED) {
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned;
    if (!DeviceIoControl(copy, FSCTL_SET_COMPRESSION, &format, sizeof format,
                         nullptr, 0, &returned, nullptr)) {
      keep_reason();
      return false;
    }
  }
  if (!(page_attributes & FILE_ATTRIBUTE_ENCRYPTED)) return true;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(copy, FileBasicInfo, &basic,
                                    sizeof basic)) {
    keep_reason();
    return false;
  }
  if (basic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) return true;
  keep_reason(ERROR_ENCRYPTION_FAILED);
  return false;
}

// Makes the file this run just created like the page, and its stream. A
// file that cannot be made so, or whose identity cannot be read, is
// removed again; one left empty for want of memory for a stream is a
// stale file to the next run.
bool adopt(HANDLE handle, DWORD page_attributes, Temporary& temporary) {
  FileState state;
  DWORD attributes;
  bool made = make_like_page(handle, page_attributes);
  if (made && !read_state(handle, state, attributes)) {
    keep_reason();
    made = false;
  }
  if (!made) {
    remove_open_file(handle, 0);
    CloseHandle(handle);
    return false;
  }
  temporary.identity = state.identity;
  temporary.file = stream_of(handle, _O_WRONLY | _O_BINARY, "wb");
  return temporary.file != nullptr;
}

// The flags the new page takes: the page's own, and to be archived.
bool give_flags(HANDLE page, HANDLE copy, DWORD& page_flags) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(page, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !set_attributes(
          copy, (basic.FileAttributes & kept_flags) | new_content_flags)) {
    keep_reason();
    return false;
  }
  page_flags = basic.FileAttributes & kept_flags;
  return true;
}

// Renames the file open as handle to path, in the class's way.
bool rename_open_file(HANDLE handle, const wchar_t* path,
                      FILE_INFO_BY_HANDLE_CLASS how, DWORD flags) {
  // placement new, which cppcheck takes for a read of an unset variable
  // cppcheck-suppress [legacyUninitvar, unreadVariable]
  auto* rename = new (rename_buffer.data()) RenameInformation{};
  std::size_t length = std::wcslen(path);
  rename->flags = flags;
  rename->name_length = static_cast<DWORD>(length * sizeof(WCHAR));
  std::wmemcpy(rename->name, path, length + 1);
  return SetFileInformationByHandle(
      handle, how, rename,
      static_cast<DWORD>(sizeof(RenameInformation) + rename->name_length));
}

enum class Rename { done, held, refused, unsupported, page_changed };

// True when the file at path is open in another program: it cannot then
// be opened to be deleted with no sharing.
bool held_open(const wchar_t* path) {
  HANDLE handle = CreateFileW(
      path, DELETE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return held_by_another(GetLastError());
  CloseHandle(handle);
  return false;
}

// Why a rename over path failed: a file held or one about to be deleted
// (access denied is one only when the page is really held open, or
// delete-pending; otherwise it is a refusal that no wait ends); a request
// this Windows or file system does not know; anything else.
Rename failed_rename(const wchar_t* path) {
  DWORD error = GetLastError();
  bool delete_pending = RtlGetLastNtStatus() == status_delete_pending;
  keep_reason(error);
  if (win32::rename_unsupported(error)) return Rename::unsupported;
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Rename::held;
    case ERROR_ACCESS_DENIED:
      return delete_pending || held_open(path) ? Rename::held : Rename::refused;
    default:
      return Rename::refused;
  }
}

// The rename of Windows 10 and later: it replaces a page that a reader
// holds with delete sharing, and a read-only page.
Rename rename_posix(HANDLE copy, const Page& page) {
  if (rename_open_file(copy, page.path, file_rename_info_ex,
                       rename_replace_if_exists | rename_posix_semantics |
                           rename_ignore_readonly_attribute))
    return Rename::done;
  return failed_rename(page.path);
}

// The rename of older Windows and of file systems without POSIX
// semantics (FAT, exFAT, many network shares), which cannot replace a
// read-only file.
Rename rename_replacing(HANDLE copy, const Page& page) {
  if (rename_open_file(copy, page.path, FileRenameInfo, TRUE))
    return Rename::done;
  Rename failed = failed_rename(page.path);
  return failed == Rename::unsupported ? Rename::refused : failed;
}

// Opens the page by name to change its attributes; invalid, with why,
// when it cannot: gone (the page changed) or refused.
HANDLE open_page_attributes(const Page& page, Rename& why) {
  HANDLE handle = CreateFileW(
      page.path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return handle;
  DWORD error = GetLastError();
  keep_reason(error);
  why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
            ? Rename::page_changed
            : Rename::refused;
  return handle;
}

// Clears the page's read-only flag, through a handle of its own opened by
// name, when the name still names the page unchanged; the page's state
// then is the one the run goes on comparing with. A page whose attributes
// may not be changed is a refusal.
Rename clear_read_only(Page& page, DWORD page_flags) {
  Rename set = Rename::page_changed;
  HANDLE handle = open_page_attributes(page, set);
  if (handle == INVALID_HANDLE_VALUE) return set;
  FileState state;
  DWORD ignored;
  if (read_state(handle, state, ignored) && state == page.state) {
    set =
        set_attributes(handle, page_flags & ~DWORD{FILE_ATTRIBUTE_READONLY}) &&
                read_state(handle, page.state, ignored)
            ? Rename::done
            : Rename::refused;
    if (set == Rename::refused) keep_reason();
  }
  CloseHandle(handle);
  return set;
}

// Sets the read-only flag again on the page that was not replaced, when
// its name still names that file (saved in place meanwhile or not); false
// when it could not.
bool restore_read_only(const Page& page) {
  Rename why = Rename::refused;
  HANDLE handle = open_page_attributes(page, why);
  if (handle == INVALID_HANDLE_VALUE) return why == Rename::page_changed;
  FileState state;
  DWORD attributes;
  bool restored =
      read_state(handle, state, attributes) &&
      (state.identity != page.state.identity ||
       set_attributes(handle, (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) |
                                  FILE_ATTRIBUTE_READONLY));
  if (!restored) keep_reason();
  CloseHandle(handle);
  return restored;
}

// Renames the copy over the page, through the copy's handle, once the page
// is found unchanged; a page that another program holds is tried again
// until the deadline. Where the rename cannot replace a read-only page,
// the page's flag is cleared once, before the first such try, and set
// again when the page is not replaced.
Commit rename_over_page(Page& page, HANDLE copy, DWORD page_flags,
                        const Deadline& deadline) {
  bool read_only = page_flags & FILE_ATTRIBUTE_READONLY;
  bool posix = true;
  bool cleared = false;
  Commit outcome = Commit::cannot_rename;
  for (Backoff pause;;) {
    if (!name_unchanged(page)) {
      outcome = Commit::page_changed;
      break;
    }
    if (!posix && read_only && !cleared) {
      Rename clear = clear_read_only(page, page_flags);
      if (clear != Rename::done) {
        outcome = clear == Rename::page_changed ? Commit::page_changed
                                                : Commit::cannot_rename;
        break;
      }
      cleared = true;
    }
    Rename renamed =
        posix ? rename_posix(copy, page) : rename_replacing(copy, page);
    // Windows 10 before version 1809 may refuse a read-only page.
    if (renamed == Rename::unsupported ||
        (posix && read_only &&
         (renamed == Rename::held || renamed == Rename::refused))) {
      posix = false;
      continue;
    }
    if (renamed == Rename::done) return Commit::replaced;
    if (renamed == Rename::page_changed) {
      outcome = Commit::page_changed;
      break;
    }
    if (renamed != Rename::held || !pause.wait(deadline)) break;
  }
  if (cleared && !restore_read_only(page)) return Commit::left_writable;
  return outcome;
}

}  // namespace

bool win32::rename_unsupported(DWORD error) {
  switch (error) {
    case ERROR_INVALID_PARAMETER:       // FAT, exFAT; older Windows
    case ERROR_NOT_SUPPORTED:           // SMB servers, FAT
    case ERROR_INVALID_FUNCTION:        // file systems without the class
    case ERROR_CALL_NOT_IMPLEMENTED:    // older Windows
    case ERROR_INVALID_LEVEL:           // SMB: an unknown information level
    case error_file_system_limitation:  // exFAT, ReFS
      return true;
    default:
      return false;
  }
}

std::size_t file_name_start(PathView path) {
  std::size_t separator = path.find_last_of(L"\\/");
  if (separator != PathView::npos) return separator + 1;
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

Deadline deadline_from_now() {
  return {static_cast<std::int64_t>(GetTickCount64()) + wait_seconds * 1000};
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

Page::~Page() { close_stream(file); }

// The page is opened through its links; its path is then the one that
// names it on disk (win32::real_path), which the copy's name comes from
// and the copy is renamed to.
PageOpen open_page(const wchar_t* name, std::span<wchar_t> path, Page& page) {
  close_stream(page.file);
  std::size_t length = std::wcslen(name);
  if (length >= path.size()) return PageOpen::name_too_long;
  std::wmemcpy(path.data(), name, length + 1);
  page.path = path.data();
  HANDLE handle = open_for_reading(name);
  if (handle == INVALID_HANDLE_VALUE) {
    keep_reason();
    return PageOpen::cannot_open;
  }
  DWORD attributes;
  if (!read_state(handle, page.state, attributes) ||
      !is_regular(handle, attributes)) {
    CloseHandle(handle);
    return PageOpen::not_a_regular_file;
  }
  if (!win32::real_path(handle, name, path)) {
    CloseHandle(handle);
    std::wmemcpy(path.data(), name, length + 1);
    return PageOpen::cannot_open;
  }
  page.file = stream_of(handle, _O_RDONLY | _O_BINARY, "rb");
  return page.file != nullptr ? PageOpen::opened : PageOpen::cannot_open;
}

bool page_unchanged(const Page& page) {
  return page.file != nullptr && name_unchanged(page);
}

namespace {

// Removes the run's unfinished copy through its own handle, and closes it.
void remove_copy(Temporary& temporary) {
  if (temporary.file == nullptr) return;
  HANDLE handle = handle_of(temporary.file);
  FILE_BASIC_INFO basic;
  remove_open_file(handle, GetFileInformationByHandleEx(handle, FileBasicInfo,
                                                        &basic, sizeof basic)
                               ? basic.FileAttributes
                               : FILE_ATTRIBUTE_READONLY);
  close_stream(temporary.file);
}

}  // namespace

Temporary::~Temporary() { remove_copy(*this); }

// Sharing is the lock: a file that another run holds cannot be opened
// with no sharing until that run is done with it. The page is closed
// while the run waits, for the run waited for to replace it. The page's
// security and attributes are read first, while the page is open.
Take take_temporary(Page& page, const wchar_t* path, const Deadline& deadline,
                    Temporary& temporary) {
  close_stream(temporary.file);
  temporary.path = path;
  temporary.waited = false;
  HANDLE page_handle = handle_of(page.file);
  FILE_BASIC_INFO basic;
  if (!win32::read_page_security(page_handle)) return Take::cannot_write;
  if (!GetFileInformationByHandleEx(page_handle, FileBasicInfo, &basic,
                                    sizeof basic)) {
    keep_reason();
    return Take::cannot_write;
  }
  for (Backoff pause;;) {
    HANDLE handle = create_exclusive(path, basic.FileAttributes);
    if (handle != INVALID_HANDLE_VALUE) {
      if (!adopt(handle, basic.FileAttributes, temporary))
        return Take::cannot_write;
      if (page.file == nullptr) reopen_page(page);
      return Take::taken;
    }
    DWORD error = GetLastError();
    Stale stale = error == ERROR_FILE_EXISTS ? remove_stale(path, page)
                  : held_by_another(error)   ? Stale::held
                                             : Stale::refused;
    keep_reason(error);
    if (stale == Stale::held) {
      close_stream(page.file);
      temporary.waited = true;
    }
    if (stale == Stale::refused ||
        (stale == Stale::held ? !pause.wait(deadline) : passed(deadline)))
      return Take::cannot_open;
  }
}

// A copy whose text cannot all be written out is removed.
bool keep_temporary(Temporary& temporary) {
  if (std::fflush(temporary.file) != 0) {
    keep_reason();
    remove_copy(temporary);
    return false;
  }
  bool closed = std::fclose(temporary.file) == 0;
  if (!closed) keep_reason();
  temporary.file = nullptr;
  return closed;
}

void drop_temporary(const Page&, Temporary& temporary) {
  remove_copy(temporary);
}

// The page's own handle is closed before the rename: an open file is one
// that the rename of older Windows cannot replace. After the rename the
// copy is flushed once more, which on NTFS commits the log that holds the
// rename, and only then closed.
Commit commit(Page& page, Temporary& temporary, const Deadline& deadline) {
  HANDLE copy = handle_of(temporary.file);
  DWORD page_flags;
  if (std::fflush(temporary.file) != 0) {
    keep_reason();
    return Commit::cannot_write;
  }
  if (!give_flags(handle_of(page.file), copy, page_flags))
    return Commit::cannot_write;
  if (!FlushFileBuffers(copy)) {
    keep_reason();
    return Commit::cannot_write;
  }
  close_stream(page.file);
  Commit renamed = rename_over_page(page, copy, page_flags, deadline);
  // A copy that could not be renamed stays beside the page.
  if (renamed == Commit::cannot_rename || renamed == Commit::left_writable)
    close_stream(temporary.file);
  if (renamed != Commit::replaced) return renamed;
  bool durable = FlushFileBuffers(copy);
  if (!durable) keep_reason();
  bool closed = std::fclose(temporary.file) == 0;
  temporary.file = nullptr;
  if (!closed) {
    keep_reason();
    return Commit::cannot_write;
  }
  return durable ? Commit::replaced : Commit::not_durable;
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

// A regular file at the name is removed by a run, or waited for while
// another program holds it; anything else makes the run fail.
CopyPlace look_at_copy_place(const Page& page, const wchar_t* path) {
  if (page.path != nullptr &&
      CompareStringOrdinal(page.path, -1, path, -1, TRUE) == CSTR_EQUAL)
    return CopyPlace::the_page;
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_FILE_NOT_FOUND ||
                   GetLastError() == ERROR_PATH_NOT_FOUND
               ? CopyPlace::free
               : CopyPlace::refused;
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return CopyPlace::refused;
  if (attributes & FILE_ATTRIBUTE_READONLY) return CopyPlace::refused;
  return CopyPlace::stale_copy;
}

std::ptrdiff_t read_descriptor(std::FILE* file, std::span<char> buffer) {
  int length =
      _read(_fileno(file), buffer.data(), static_cast<unsigned>(buffer.size()));
  if (length < 0) keep_reason();
  return length;
}

bool write_descriptor(std::FILE* file, std::string_view bytes) {
  int fd = _fileno(file);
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
