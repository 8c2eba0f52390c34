// The page as a run opens it, and the commit: the copy renamed over the
// page through its own handle, files that others hold waited out until
// the deadline, a read-only page's flag cleared once and set again.
//
// The copy is created so that no other run can open it to write, rename
// or remove it, and held until it has taken the page's place: the rename
// goes through the copy's own handle, so that no other file can be moved
// over the page.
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

namespace platform {

using namespace win32;

namespace {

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

// denied: access was denied by a file that no one seemed to hold a moment
// later; the hold may just have ended.
enum class Rename { done, held, denied, refused, unsupported, page_changed };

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
      return delete_pending || held_open(path) ? Rename::held : Rename::denied;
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
  int denials = 0;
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
         (renamed == Rename::held || renamed == Rename::denied ||
          renamed == Rename::refused))) {
      posix = false;
      continue;
    }
    if (renamed == Rename::done) return Commit::replaced;
    if (renamed == Rename::page_changed) {
      outcome = Commit::page_changed;
      break;
    }
    // A denial that no hold explains is tried a few times more (another
    // run's hold of the page can end between the rename and the look),
    // then taken for a refusal that no wait ends.
    if (renamed == Rename::denied && ++denials > 3) break;
    if ((renamed != Rename::held && renamed != Rename::denied) ||
        !pause.wait(deadline))
      break;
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
  if (!read_state(handle, page.state, attributes)) {
    keep_reason();
    CloseHandle(handle);
    return PageOpen::not_a_regular_file;
  }
  if (!is_regular(handle, attributes)) {
    keep_reason_text((attributes & FILE_ATTRIBUTE_DIRECTORY)
                         ? "Is a directory"
                         : "not a regular file");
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

}  // namespace platform
