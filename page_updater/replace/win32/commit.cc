// The page as a run opens it, and Windows' steps of the commit
// (commit_steps.h): the page moved aside through a handle of its own, the
// copy renamed into its free name through the copy's handle, files that
// others hold waited out until the deadline.
//
// The copy is created so that no other run can open it to write, rename
// or remove it, and held until it has taken the page's place: no rename
// replaces a file, so that no save another program makes meanwhile is
// lost, and a read-only page is never made writable.
// rand_s, for the old page's private name.
#define _CRT_RAND_S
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

}  // namespace

bool win32::rename_open_file(HANDLE handle, const wchar_t* path,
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

namespace {

// The page as the run moves it aside: the file it read, open by a handle
// of its own, and its attributes.
struct OldPage {
  OldPage() = default;
  OldPage(const OldPage&) = delete;
  OldPage& operator=(const OldPage&) = delete;
  ~OldPage() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD attributes = 0;
};

enum class Move { done, held, name_taken, page_changed, refused };

// What a failed open or rename met: a file that another program holds
// (its sharing, a lock, a file about to be deleted: holds that end), a
// file at a name that was to be free, nothing at a name that was to hold
// the page, or a refusal that no wait ends. The reason is kept.
Move failed_move() {
  DWORD error = GetLastError();
  bool held = held_by_another(error);
  keep_reason(error);
  if (held) return Move::held;
  switch (error) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return Move::name_taken;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Move::page_changed;
    default:
      return Move::refused;
  }
}

// Opens the file at the page's name to move it, sharing everything, and
// checks that it is the page the run read, unchanged. An open that
// another program's sharing refuses is that program's hold, told by
// Windows itself; nobody else's open is refused meanwhile.
Move open_old_page(const Page& page, OldPage& old) {
  // The attributes are to clear a read-only flag of the old page, where
  // the file system removes no read-only file as it is; a file whose
  // attributes the runner may not change is removed as it is or kept.
  for (DWORD access : {DWORD{DELETE | FILE_READ_ATTRIBUTES |
                             FILE_WRITE_ATTRIBUTES | SYNCHRONIZE},
                       DWORD{DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE}}) {
    old.handle =
        CreateFileW(page.path, access, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (old.handle != INVALID_HANDLE_VALUE ||
        GetLastError() != ERROR_ACCESS_DENIED)
      break;
  }
  if (old.handle == INVALID_HANDLE_VALUE) return failed_move();
  FileState state;
  if (!read_state(old.handle, state, old.attributes)) {
    keep_reason();
    return Move::refused;
  }
  return state == page.state ? Move::done : Move::page_changed;
}

// Room for the old page's private name beside it.
std::array<wchar_t, max_path> aside_path;

// A private name beside the page, .index.htm.calpage-Xk3f9Q: hidden as
// POSIX hides it, unpredictable, and never a device's name.
bool private_name(const Page& page) {
  static constexpr wchar_t letters[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::wstring_view path(page.path);
  std::size_t name = file_name_start(path);
  std::size_t length = path.size() + 1 + 9 + 6;
  if (length >= aside_path.size()) return false;
  wchar_t* out = std::wmemcpy(aside_path.data(), path.data(), name) + name;
  *out++ = L'.';
  out = std::wmemcpy(out, path.data() + name, path.size() - name) +
        (path.size() - name);
  out = std::wmemcpy(out, L".calpage-", 9) + 9;
  for (int i = 0; i < 6; ++i) {
    unsigned int random = 0;
    if (rand_s(&random) != 0) return false;
    *out++ = letters[random % (std::size(letters) - 1)];
  }
  *out = L'\0';
  return true;
}

// Moves the old page, through its handle, to a private name beside it,
// never replacing a file there.
Move move_aside(HANDLE handle, const Page& page) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!private_name(page)) {
      keep_reason(ERROR_FILENAME_EXCED_RANGE);
      return Move::refused;
    }
    if (rename_open_file(handle, aside_path.data(), FileRenameInfo, FALSE))
      return Move::done;
    Move failed = failed_move();
    if (failed != Move::name_taken) return failed;
  }
  return Move::refused;
}

// Renames the copy, through its handle, into the page's name, which must
// be free: a file that took it meanwhile (a save) is never replaced.
Move move_in(HANDLE copy, const Page& page) {
  if (rename_open_file(copy, page.path, FileRenameInfo, FALSE))
    return Move::done;
  return failed_move();
}

// True while the old page, through its handle, holds what the run read:
// no save was written into it in place meanwhile. (A rename moves its
// change time; its data and write time stay.)
bool holds_what_was_read(const OldPage& old, const Page& page) {
  FileState state;
  DWORD attributes;
  return read_state(old.handle, state, attributes) &&
         state.identity == page.state.identity &&
         state.size == page.state.size && state.modified == page.state.modified;
}

// Puts the old page back under the page's name, never replacing a file
// there; false when it cannot, and it stays under its private name.
bool put_back(const OldPage& old, const Page& page) {
  return rename_open_file(old.handle, page.path, FileRenameInfo, FALSE);
}

// Takes the copy out of the page's name again, to a private name of its
// own (the run then removes it), and puts the old page back: a save went
// into the old page while it was moved. changed when both are done;
// taken when the old page stays under its private name, with
// copy_is_page set when the copy could not be moved out and is the page
// (it is kept: removing it would leave no page).
Placed undo(HANDLE copy, const OldPage& old, const Page& page,
            bool& copy_is_page) {
  if (move_aside(copy, page) != Move::done) {
    copy_is_page = true;
    return Placed::taken;
  }
  return put_back(old, page) ? Placed::changed : Placed::taken;
}

// Puts the copy in the page's place, where Windows has no exchange of two
// names and no rename that replaces only the file it was told: the file
// at the page's name is opened and checked to be the page the run read,
// unchanged; moved, through that handle, to a private name; the copy
// renamed into the page's name, now free, with no replace; and the old
// page removed once it is found to hold what the run read. Whatever
// another program saves meanwhile is never replaced: a save at the page's
// name before the move is found by the check, or is the file the move
// fails to find (the run reads it again); one made while the name is
// free keeps it (the copy's rename fails, the old page is removed, and
// the run reads the save again); one written into the old page in place
// gets the page's name back. A page that another program holds without
// delete sharing is waited for until the deadline.
Placed moved_into_place(Page& page, HANDLE copy, const Deadline& deadline,
                        bool& copy_is_page) {
  for (Backoff pause;;) {
    OldPage old;
    Move moved = open_old_page(page, old);
    if (moved == Move::done) moved = move_aside(old.handle, page);
    if (moved == Move::done) {
      Move in = move_in(copy, page);
      if (in == Move::done) {
        if (!holds_what_was_read(old, page))
          return undo(copy, old, page, copy_is_page);
        remove_open_file(old.handle, old.attributes);
        return Placed::in_place;
      }
      if (in == Move::name_taken) {
        // A save took the free name: it is the page now, and the text
        // the run read is older than it.
        remove_open_file(old.handle, old.attributes);
        return Placed::changed;
      }
      if (!put_back(old, page)) return Placed::taken;
      moved = in;
    }
    // A page that a save replaced after the check (with POSIX semantics,
    // which let the save replace a file held open) may be one that cannot
    // be moved any more: the name tells.
    if (moved == Move::page_changed || moved == Move::name_taken ||
        (moved == Move::refused && !name_unchanged(page)))
      return Placed::changed;
    if (moved != Move::held || !pause.wait(deadline)) return Placed::refused;
  }
}

}  // namespace

Page::~Page() { close_stream(file); }

// The page is opened through its links; its path is then the one that
// names it on disk (win32::real_path), which the copy's name comes from
// and the copy is renamed to.
PageOpen open_page(const wchar_t* name, std::span<wchar_t> path, Page& page) {
  close_stream(page.file);
  page.held.left_page = nullptr;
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
  // Another run may be between moving the page aside and renaming its
  // copy in: a page not found is looked for again for a quarter second.
  Deadline soon{static_cast<std::int64_t>(GetTickCount64()) + 250};
  for (Backoff pause; handle == INVALID_HANDLE_VALUE &&
                      GetLastError() == ERROR_FILE_NOT_FOUND &&
                      pause.wait(soon);)
    handle = open_for_reading(name);
  // A page that is not at its name, and not in another run's commit
  // either, may be under a private name, where a crash between a commit's
  // two renames left it: the run puts it back (take_temporary) before it
  // renews it.
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
    handle = open_left_page(path.data(), page);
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
  if (page.held.left_page == nullptr && !win32::real_path(handle, name, path)) {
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

// What the stream holds is written out before the flags are given.
Given give_page_attributes(const Page& page, Temporary& temporary) {
  if (std::fflush(temporary.file) != 0) {
    keep_reason();
    return Given::cannot_write;
  }
  if (!give_flags(handle_of(page.file), handle_of(temporary.file)))
    return Given::cannot_write;
  return Given::given;
}

bool sync_copy(Temporary& temporary, CommitHeld& /*held*/) {
  if (FlushFileBuffers(handle_of(temporary.file))) return true;
  keep_reason();
  return false;
}

// The run's own stream on the page is closed: the page is moved through a
// handle opened for it (moved_into_place).
bool hold_page(Page& page, const Deadline& /*deadline*/, CommitHeld& /*held*/) {
  close_stream(page.file);
  return true;
}

// Windows checks the page each time it tries to move it, in
// moved_into_place, since it may wait there while others hold the page.
bool copy_may_replace_page(const Page& /*page*/,
                           const Temporary& /*temporary*/) {
  return true;
}

Placed put_in_place(Page& page, Temporary& temporary, const Deadline& deadline,
                    CommitHeld& held) {
  return moved_into_place(page, handle_of(temporary.file), deadline,
                          held.copy_is_page);
}

// Flushed once more, which on NTFS commits the log that holds the renames.
bool make_durable(const Page& /*page*/, Temporary& temporary,
                  CommitHeld& /*held*/) {
  if (FlushFileBuffers(handle_of(temporary.file))) return true;
  keep_reason();
  return false;
}

// Windows removes the old page in moved_into_place, through the handle
// that moved it, before the flush that makes the renames durable.
Placed remove_old_page(const Page& /*page*/, Temporary& /*temporary*/,
                       const Deadline& /*deadline*/, CommitHeld& /*held*/) {
  return Placed::in_place;
}

// A copy that could not be renamed stays beside the page; one that could
// not be taken out of the page's name again stays the page, flushed; any
// other is left to the run, which removes it.
void leave_copy(Temporary& temporary, Placed placed, const CommitHeld& held) {
  if (placed != Placed::refused && !held.copy_is_page) return;
  if (held.copy_is_page && !FlushFileBuffers(handle_of(temporary.file)))
    keep_reason();
  close_stream(temporary.file);
}

// Windows clears the leftovers beside the page as it takes its copy
// (take_temporary), and holds no lock on the page's folder.
void release_page(const Page& /*page*/, CommitHeld& /*held*/) {}

bool close_copy(Temporary& temporary) {
  bool closed = std::fclose(temporary.file) == 0;
  temporary.file = nullptr;
  if (!closed) keep_reason();
  return closed;
}

}  // namespace platform
