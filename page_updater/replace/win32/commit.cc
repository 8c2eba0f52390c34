// The page as a run opens it, and Windows' steps of the commit
// (commit_steps.h): the page held against writers and checked, the copy
// renamed over it at once through the copy's own handle, files that
// others hold waited out until the deadline.
//
// The copy is created so that no other run can open it to write, rename
// or remove it, and held until it has taken the page's place: at every
// moment the page's name names the old page or the new one.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string_view>

#include "page_updater/replace/commit_steps.h"
#include "page_updater/replace/win32/win32.h"

namespace platform {

using namespace win32;

namespace {

// FILE_RENAME_INFO, whose first member is a BOOLEAN (replace if exists)
// padded to a DWORD.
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

// The flags the new page takes: the page's own, and to be archived; under
// Wine, which widens the mode of a file whose attributes are set, the
// copy's mode again.
bool give_flags(HANDLE page, HANDLE copy) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(page, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !set_attributes(
          copy, (basic.FileAttributes & kept_flags) | new_content_flags)) {
    keep_reason();
    return false;
  }
  return keep_unix_mode(copy);
}

// Renames the file open as handle to path, in the class's way (flags: 1
// to replace a file there, or FileRenameInfoEx's flags).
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

// The page held for the commit: open for reading, sharing read and delete
// but not write, so that no save in place can start, or be under way,
// from the check to the rename. Its attributes are the page's as read
// through it.
struct Hold {
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { let_go(); }
  void let_go() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD attributes = 0;
};

enum class Try { done, held, page_changed, refused };

// What a failed open or rename met: a file that another program holds
// (its sharing, a lock, a file about to be deleted, or access denied,
// Windows' answer for a page held open where a rename may not replace an
// open file: holds that end), nothing at the page's name, or a refusal
// that no wait ends. The reason is kept.
Try failed_try() {
  DWORD error = GetLastError();
  bool held = held_by_another(error) || error == ERROR_ACCESS_DENIED;
  keep_reason(error);
  if (held) return Try::held;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return Try::page_changed;
  return Try::refused;
}

// Holds the page and checks, through the hold, that it is the page the
// run read, unchanged, and that the page's name still leads to the held
// file (a save by rename may land after the hold is taken, since the
// hold shares delete). A page that a writer holds (or a reader that
// shares no read) is a hold to wait out.
Try hold_unchanged(const Page& page, Hold& hold) {
  hold.handle = CreateFileW(
      page.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hold.handle == INVALID_HANDLE_VALUE) return failed_try();
  FileState held;
  if (!read_state_beside(hold.handle, page.state, held, hold.attributes)) {
    keep_reason();
    return Try::refused;
  }
  if (held != page.state) return Try::page_changed;
  HANDLE named =
      CreateFileW(page.path, FILE_READ_ATTRIBUTES, share_all, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return failed_try();
  FileState at_name;
  DWORD attributes;
  bool same = read_state_beside(named, page.state, at_name, attributes) &&
              at_name == held;
  CloseHandle(named);
  return same ? Try::done : Try::page_changed;
}

// The rename of Windows 10 and later where the file system takes it: it
// replaces a page held open with delete sharing (the run's own hold
// among them) and a read-only page. False, with the reason kept, when it
// fails; unsupported set when this Windows or file system does not know
// it (the list of the answers Windows gives for that).
bool rename_posix(HANDLE copy, const Page& page, bool& unsupported) {
  if (rename_open_file(copy, page.path, file_rename_info_ex,
                       rename_replace_if_exists | rename_posix_semantics |
                           rename_ignore_readonly_attribute))
    return true;
  DWORD error = GetLastError();
  keep_reason(error);
  switch (error) {
    case ERROR_INVALID_PARAMETER:       // Wine, FAT, exFAT; older Windows
    case ERROR_NOT_SUPPORTED:           // SMB servers
    case ERROR_INVALID_FUNCTION:        // file systems without the class
    case ERROR_CALL_NOT_IMPLEMENTED:    // older Windows
    case ERROR_INVALID_LEVEL:           // SMB: an unknown information level
    case error_file_system_limitation:  // exFAT, ReFS
      unsupported = true;
      break;
    default:
      break;
  }
  return false;
}

// Clears the read-only flag of the file at the page's name, when it is
// still the page unchanged, or sets it again on the page whose flag the
// run cleared; then reads its state again, since the flag's change moves
// the change time that the checks compare. False when it cannot.
bool set_read_only(Page& page, bool read_only) {
  HANDLE handle = CreateFileW(
      page.path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FileState state;
  DWORD attributes;
  bool ours =
      read_state(handle, state, attributes) &&
      (read_only ? state.identity == page.state.identity : state == page.state);
  DWORD flags = read_only ? attributes | FILE_ATTRIBUTE_READONLY
                          : attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  bool set = ours &&
             set_attributes(handle, flags & ~DWORD{FILE_ATTRIBUTE_NORMAL}) &&
             read_state(handle, page.state, attributes);
  if (ours && !set) keep_reason();
  CloseHandle(handle);
  return set;
}

// The rename of older Windows and of file systems without POSIX
// semantics (FAT, exFAT, many shares), which replaces no file held open,
// the run's own hold included, and no read-only file: the hold is let go
// just before it. A read-only page's flag is cleared for the rename only
// once a rename was refused and no other program is seen to hold the
// page (an open for delete, which refuses writers as the hold does,
// fails while one that shares no delete holds it), and set again when
// that rename fails too.
Try rename_classic(HANDLE copy, Page& page, Hold& hold) {
  bool read_only = hold.attributes & FILE_ATTRIBUTE_READONLY;
  hold.let_go();
  if (rename_open_file(copy, page.path, FileRenameInfo, TRUE)) return Try::done;
  Try failed = failed_try();
  if (failed != Try::held || !read_only) return failed;
  HANDLE probe =
      CreateFileW(page.path, DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return failed_try();
  CloseHandle(probe);
  if (!set_read_only(page, false))
    return name_unchanged(page) ? Try::refused : Try::page_changed;
  if (rename_open_file(copy, page.path, FileRenameInfo, TRUE)) return Try::done;
  failed = failed_try();
  // A page left writable is a refusal: the run ends, and says so.
  if (!set_read_only(page, true) && name_unchanged(page)) return Try::refused;
  return failed;
}

// Renames the copy over the page, through the copy's handle, at once
// after the check: with POSIX semantics while the page is held, else
// (and for the rest of the run once the system refused those) the
// classic rename.
Try rename_over_page(HANDLE copy, Page& page, Hold& hold, bool& classic) {
  if (!classic) {
    if (rename_posix(copy, page, classic)) return Try::done;
    if (!classic) return failed_try();
  }
  return rename_classic(copy, page, hold);
}

// Puts the copy in the page's place: each try holds the page, checks it
// and renames the copy over it at once. A try that another program's
// hold refuses (its open of the page, or the rename) is made again until
// the deadline, each time checking again first, after pauses that grow
// to 8 ms only: the holds met here last a few milliseconds, and a longer
// pause seldom ends in a gap between two of them. What this gives up: a
// save by rename in the microseconds between a check and its rename,
// and, where the classic rename lets the hold go, a write in place
// through a handle opened, written and closed in the instant before the
// rename (one still open makes the rename fail, and the next try's check
// sees its write).
Commit renamed_into_place(Page& page, HANDLE copy, const Deadline& deadline,
                          bool& classic) {
  for (Backoff pause(8);;) {
    Hold hold;
    Try tried = hold_unchanged(page, hold);
    if (tried == Try::done) tried = rename_over_page(copy, page, hold, classic);
    switch (tried) {
      case Try::done:
        return Commit::replaced;
      case Try::page_changed:
        return Commit::page_changed;
      case Try::refused:
        return Commit::cannot_rename;
      case Try::held:
        break;
    }
    hold.let_go();
    if (!pause.wait(deadline)) return Commit::cannot_rename;
  }
}

}  // namespace

Page::~Page() { close_stream(file); }

// The page is opened through its links; its path is then the one that
// names it on disk (win32::real_path), which the copy's name comes from
// and the copy is renamed to. No run leaves the page's name empty: a
// page not found is missing, and where an earlier version of calpage
// left the old page's text under a private name beside it, that file is
// named (and left as it is).
PageOpen open_page(const wchar_t* name, std::span<wchar_t> path, Page& page) {
  close_stream(page.file);
  page.left_aside = nullptr;
  std::size_t length = std::wcslen(name);
  if (length >= path.size()) return PageOpen::name_too_long;
  std::wmemcpy(path.data(), name, length + 1);
  page.path = path.data();
  // A device is refused from its name and never opened.
  if (std::string_view device = win32::device_named(name); !device.empty()) {
    static std::array<char, 48> reason{};
    std::snprintf(reason.data(), reason.size(),
                  "the name of Windows' device %.*s",
                  static_cast<int>(device.size()), device.data());
    keep_reason_text(reason.data());
    return PageOpen::not_a_regular_file;
  }
  HANDLE handle = open_for_reading(name);
  if (handle == INVALID_HANDLE_VALUE) {
    keep_reason();
    if (GetLastError() == ERROR_FILE_NOT_FOUND &&
        (page.left_aside = old_text_beside(name)) != nullptr)
      return PageOpen::missing_left_aside;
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

// What the stream holds is written out before the flags are given. The
// run's own stream on the page is closed then, before the copy's flush:
// it shares everything, but an open file is one that the classic rename
// cannot replace, so a save that waited for it lands now, and the check
// sees it; each try of put_in_place holds the page by a handle of its
// own.
Commit give_page_attributes(Page& page, Temporary& temporary) {
  if (std::fflush(temporary.file) != 0) {
    keep_reason();
    return Commit::cannot_write;
  }
  bool given = give_flags(handle_of(page.file), handle_of(temporary.file));
  close_stream(page.file);
  return given ? Commit::replaced : Commit::cannot_write;
}

bool sync_copy(Temporary& temporary) {
  if (FlushFileBuffers(handle_of(temporary.file))) return true;
  keep_reason();
  return false;
}

// Windows checks the page through its hold each time it tries to rename
// the copy over it, in put_in_place, next to the rename, since it may
// wait there while others hold the page.
bool copy_may_replace_page(const Page& /*page*/,
                           const Temporary& /*temporary*/) {
  return true;
}

// The classic rename, once the system refused the one with POSIX
// semantics, is the commit's from then on.
Commit put_in_place(Page& page, Temporary& temporary,
                    const Deadline& deadline) {
  bool classic = false;
  return renamed_into_place(page, handle_of(temporary.file), deadline, classic);
}

// Flushed once more, which on NTFS commits the log that holds the rename.
bool make_durable(const Page& /*page*/, Temporary& temporary) {
  if (FlushFileBuffers(handle_of(temporary.file))) return true;
  keep_reason();
  return false;
}

// A copy that could not be renamed stays beside the page, at its
// temporary name.
void leave_copy(Temporary& temporary, Commit placed) {
  if (placed == Commit::cannot_rename) close_stream(temporary.file);
}

bool close_copy(Temporary& temporary) {
  bool closed = std::fclose(temporary.file) == 0;
  temporary.file = nullptr;
  if (!closed) keep_reason();
  return closed;
}

}  // namespace platform
