// The run's own copy beside the page: created with the page's security,
// made like the page, held open sharing read only (no other open may
// write, rename or remove it), waited for while another run holds it; stale
// copies of runs that are over removed.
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

namespace win32 {

// The copy's path in its verbatim form: the name the run opens, creates
// and removes it by.
std::array<wchar_t, max_path> copy_path;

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

// Opens what stands at path as a run does to remove it: with no sharing,
// so that the open fails while another run holds it (and while this run
// holds it as the page), a link as itself.
HANDLE open_stale(const wchar_t* path) {
  return CreateFileW(
      path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// True when the file open as handle is one a run removes: a regular file,
// not the page, whose own name is path's last component (path is not its
// 8.3 alias, nor its name in another case). Its attributes go into
// attributes.
bool removable(HANDLE handle, const wchar_t* path, const Page& page,
               DWORD& attributes) {
  FileState state;
  return read_state(handle, state, attributes) &&
         is_regular(handle, attributes) &&
         state.identity != page_to_keep(page) && named_exactly(handle, path);
}

namespace {

// Keeps the reason a file at path is not removed: a second name of the
// page (a hard link) is said so, as --check says it; anything else,
// the page at its own name included, is a file that exists.
void keep_why_kept(HANDLE handle, const wchar_t* path, const Page& page) {
  FileState state;
  DWORD attributes;
  PathView copy_name(path);
  PathView page_name(page.path);
  copy_name.remove_prefix(file_name_start(copy_name));
  page_name.remove_prefix(file_name_start(page_name));
  bool page_at_own_name =
      CompareStringOrdinal(copy_name.data(), static_cast<int>(copy_name.size()),
                           page_name.data(), static_cast<int>(page_name.size()),
                           TRUE) == CSTR_EQUAL;
  if (!page_at_own_name && read_state(handle, state, attributes) &&
      state.identity == page_to_keep(page))
    keep_reason_text("the temporary name is a hard link to the page");
  else
    keep_reason(ERROR_FILE_EXISTS);
}

}  // namespace

// Removes a regular file left at path by a run that is over. Opening it
// with no sharing fails while another run holds it, and while this run
// holds it as the page (it then closes the page to wait, and finds the
// page on the next try); a link, a directory, the page, and a file whose
// own name is not path's are refused.
Stale remove_stale(const wchar_t* path, const Page& page) {
  HANDLE handle = open_stale(path);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Stale::gone;
    keep_reason(error);
    return held_by_another(error) ? Stale::held : Stale::refused;
  }
  DWORD attributes;
  bool found = removable(handle, path, page, attributes);
  if (!found) keep_why_kept(handle, path, page);
  bool removed = found && remove_open_file(handle, attributes);
  if (found && !removed) keep_reason();
  CloseHandle(handle);
  return removed ? Stale::removed : Stale::refused;
}

// Opens name for reading, sharing everything with everyone; a folder too
// (backup semantics), so that it is told from a page.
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
  OwnerPrivilege privilege;  // for the page's owner in its security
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

}  // namespace win32

using namespace win32;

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
  if (!verbatim_path(path, copy_path)) {
    keep_reason(ERROR_FILENAME_EXCED_RANGE);
    return Take::cannot_open;
  }
  HANDLE page_handle = handle_of(page.file);
  FILE_BASIC_INFO basic;
  if (!win32::read_page_security(page_handle)) return Take::cannot_write;
  if (!GetFileInformationByHandleEx(page_handle, FileBasicInfo, &basic,
                                    sizeof basic)) {
    keep_reason();
    return Take::cannot_write;
  }
  for (Backoff pause;;) {
    HANDLE handle = create_exclusive(copy_path.data(), basic.FileAttributes);
    if (handle != INVALID_HANDLE_VALUE) {
      if (!adopt(handle, basic.FileAttributes, temporary))
        return Take::cannot_write;
      if (page.file == nullptr) reopen_page(page);
      return Take::taken;
    }
    // The reason kept is the create call's, or what made the file at the
    // name one not to remove or to wait for.
    DWORD error = GetLastError();
    keep_reason(error);
    Stale stale = error == ERROR_FILE_EXISTS
                      ? remove_stale(copy_path.data(), page)
                  : held_by_another(error) ? Stale::held
                                           : Stale::refused;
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

namespace {

// Room for the verbatim path --check looks at, and for its folder.
std::array<wchar_t, max_path> look_path;
std::array<wchar_t, max_path> folder;

// True when the runner may make files in the folder of path (verbatim),
// as the copy's creation asks.
bool folder_open_to_runner(const wchar_t* path) {
  std::wstring_view whole(path);
  std::size_t name = file_name_start(whole);
  if (name < 2 || name >= folder.size()) return false;
  std::wmemmove(folder.data(), path, name);
  // A drive's root keeps its separator: \\?\C: would be the volume.
  std::size_t end = folder[name - 2] == L':' ? name : name - 1;
  folder[end] = L'\0';
  HANDLE handle =
      CreateFileW(folder.data(), FILE_ADD_FILE, share_all, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

}  // namespace

// The run's own look, step by step, with nothing removed or created: the
// name in its verbatim form; the file it names, by identity through a
// handle (the page itself, under any name, a hard link included), by its
// stored name, by its kind; then the open with no sharing a run removes
// it through (held by a run, or refused as the run is refused); and the
// folder's leave to make the copy.
CopyPlace look_at_copy_place(const Page& page, const wchar_t* path) {
  if (!verbatim_path(path, look_path)) return CopyPlace::refused;
  HANDLE handle = CreateFileW(
      look_path.data(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return CopyPlace::refused;
    return folder_open_to_runner(look_path.data()) ? CopyPlace::free
                                                   : CopyPlace::folder_closed;
  }
  FileState state;
  DWORD attributes;
  bool is_page = read_state(handle, state, attributes) &&
                 state.identity == page.state.identity;
  bool found =
      !is_page && removable(handle, look_path.data(), page, attributes);
  CloseHandle(handle);
  if (is_page) return CopyPlace::the_page;
  if (!found) return CopyPlace::refused;
  handle = open_stale(look_path.data());
  if (handle == INVALID_HANDLE_VALUE)
    return held_by_another(GetLastError()) ? CopyPlace::held
                                           : CopyPlace::refused;
  CloseHandle(handle);
  return folder_open_to_runner(look_path.data()) ? CopyPlace::stale_copy
                                                 : CopyPlace::folder_closed;
}

std::uint64_t other_names(const Page& page) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle_of(page.file), &information) ||
      information.nNumberOfLinks < 1)
    return 0;
  return information.nNumberOfLinks - 1;
}

// The copy takes the page's whole DACL, which keeps every right it
// grants; its owner is the page's only where the run may restore it, and
// --check has nothing to add.
Ownership look_at_ownership(const Page&) { return {}; }

bool rights_kept(const Page&, const Temporary&) { return true; }

// Windows' copy takes no private name: its temporary name is the longest.
bool names_fit(const Page&) { return true; }

namespace {

// Room for a private file's path while it is looked at.
std::array<wchar_t, max_path> leftover_path;

}  // namespace

// What a run left beside the page: the copy at the temporary name is told
// by look_at_copy_place, in one line; here are the old pages that an
// earlier version of calpage left under the page's private names, which
// no run removes.
void look_at_leftovers(const Page& page, const wchar_t* /*path*/,
                       LeftoverReport& report) {
  PrivateFiles files(page.path);
  while (const wchar_t* found = files.next()) {
    std::size_t length = std::wcslen(found);
    if (length >= leftover_path.size()) continue;
    std::wmemcpy(leftover_path.data(), found, length + 1);
    HANDLE handle = CreateFileW(
        leftover_path.data(), FILE_READ_ATTRIBUTES, share_all, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    FileState state;
    DWORD attributes;
    bool regular =
        read_state(handle, state, attributes) && is_regular(handle, attributes);
    CloseHandle(handle);
    const wchar_t* name =
        leftover_path.data() +
        file_name_start(std::wstring_view(leftover_path.data()));
    report.leftover(
        utf8_of(name, Text::path), regular ? state.size : 0, false,
        regular ? LeftoverFate::old_page : LeftoverFate::not_a_file);
  }
}

}  // namespace platform
