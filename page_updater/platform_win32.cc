// File operations on Windows, through the wide (UTF-16) interface only.
//
// The copy is created so that no other run can open it to write, rename
// or remove it, and held until it has taken the page's place: the rename
// goes through the copy's own handle, so that no other file can be moved
// over the page. Files that other programs hold open are waited for, with
// growing pauses, until the run's deadline.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "page_updater/platform.h"

// The status of the native call behind the last error: it tells a file
// about to be deleted from one that may not be opened, which both give
// ERROR_ACCESS_DENIED.
extern "C" LONG NTAPI RtlGetLastNtStatus();

namespace platform {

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

// The attributes the new page takes from the old one.
constexpr DWORD kept_flags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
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

// A file on disk that is neither a directory nor a link of any kind.
bool is_regular(HANDLE handle, DWORD attributes) {
  return GetFileType(handle) == FILE_TYPE_DISK &&
         !(attributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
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

// Growing pauses while another program holds a file: 1 ms at first,
// doubling up to 64 ms, never past the deadline.
class Pause {
 public:
  // Waits once; false when the deadline has passed.
  bool wait(const Deadline& deadline) {
    std::int64_t left =
        deadline.milliseconds - static_cast<std::int64_t>(GetTickCount64());
    if (left <= 0) return false;
    Sleep(static_cast<DWORD>(std::min<std::int64_t>(next_, left)));
    next_ = std::min<DWORD>(2 * next_, 64);
    return true;
  }

 private:
  DWORD next_ = 1;
};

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

// Removes a regular file left at path by a run that is over. Opening it
// with no sharing fails while another run holds it, and while this run
// holds it as the page (it then closes the page to wait, and finds the
// page on the next try); a link is opened as itself and refused, as are a
// directory and the page.
Stale remove_stale(const wchar_t* path, const Page& page) {
  HANDLE handle = CreateFileW(
      path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Stale::gone;
    return held_by_another(error) ? Stale::held : Stale::refused;
  }
  FileState state;
  DWORD attributes;
  bool removed = read_state(handle, state, attributes) &&
                 is_regular(handle, attributes) &&
                 state.identity != page_to_keep(page) &&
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

// Creates path for this run alone, open for writing its data, attributes
// and access rules and for the rename. It is shared for reading only: no
// other run can open it to remove it, or write or rename it, since this
// handle writes and deletes; but once it is the page, until it is closed,
// a run that reads the page sharing everything may open it.
HANDLE create_exclusive(const wchar_t* path) {
  return CreateFileW(
      path, GENERIC_WRITE | FILE_READ_ATTRIBUTES | WRITE_DAC | DELETE,
      FILE_SHARE_READ, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Makes the stream of the file this run just created. A file whose
// identity cannot be read is removed again; one left empty for want of
// memory for a stream is a stale file to the next run.
bool adopt(HANDLE handle, Temporary& temporary) {
  FileState state;
  DWORD attributes;
  if (!read_state(handle, state, attributes)) {
    remove_open_file(handle, 0);
    CloseHandle(handle);
    return false;
  }
  temporary.identity = state.identity;
  temporary.file = stream_of(handle, _O_WRONLY | _O_BINARY, "wb");
  return temporary.file != nullptr;
}

using SecurityDescriptor = std::unique_ptr<void, decltype(&LocalFree)>;

// True when the DACL has entries of the file's own, or is kept from
// inheriting, or is null (open to everyone).
bool has_own_entries(PSECURITY_DESCRIPTOR descriptor, PACL dacl,
                     bool& is_protected) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  is_protected = control & SE_DACL_PROTECTED;
  if (dacl == nullptr || is_protected) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace;
    if (GetAce(dacl, i, &ace) &&
        !(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE))
      return true;
  }
  return false;
}

// Gives the copy the page's DACL when the page has entries of its own; a
// DACL that the folder alone passes on is the copy's already. A file
// system without access rules has none to give.
bool give_access_rules(HANDLE page, HANDLE copy) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(page, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return true;
  SecurityDescriptor owned(descriptor, &LocalFree);
  bool is_protected;
  if (descriptor == nullptr || !has_own_entries(descriptor, dacl, is_protected))
    return true;
  SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                    : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return SetSecurityInfo(copy, SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                         nullptr) == ERROR_SUCCESS;
}

// Gives the copy the page's access rules, then its flags: Wine keeps the
// read-only flag in the permission bits that it maps the rules onto.
bool give_attributes(HANDLE page, HANDLE copy, DWORD& page_flags) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(page, FileBasicInfo, &basic, sizeof basic))
    return false;
  page_flags = basic.FileAttributes & kept_flags;
  return give_access_rules(page, copy) && set_attributes(copy, page_flags);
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

// Why a rename failed: a file held or one about to be deleted; a request
// this Windows or file system does not know; anything else.
Rename failed_rename() {
  switch (DWORD error = GetLastError()) {
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return Rename::unsupported;
    case ERROR_ACCESS_DENIED:
      return Rename::held;
    default:
      return held_by_another(error) ? Rename::held : Rename::refused;
  }
}

// The rename of Windows 10 and later: it replaces a page that a reader
// holds with delete sharing, and a read-only page.
Rename rename_posix(HANDLE copy, const Page& page) {
  if (rename_open_file(copy, page.path, file_rename_info_ex,
                       rename_replace_if_exists | rename_posix_semantics |
                           rename_ignore_readonly_attribute))
    return Rename::done;
  return failed_rename();
}

// Sets the page's attributes, through a handle of its own opened by name,
// when the name still names the page unchanged; the page's state then is
// the one the run goes on comparing with.
Rename set_page_attributes(Page& page, DWORD attributes) {
  HANDLE handle = CreateFileW(
      page.path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Rename::page_changed;
  FileState state;
  DWORD ignored;
  Rename set = Rename::page_changed;
  if (read_state(handle, state, ignored) && state == page.state)
    set = set_attributes(handle, attributes) &&
                  read_state(handle, page.state, ignored)
              ? Rename::done
              : Rename::refused;
  CloseHandle(handle);
  return set;
}

// The rename of older Windows and of file systems without POSIX
// semantics, which cannot replace a read-only file: the page's read-only
// flag is cleared just before and set again when the rename fails.
Rename rename_replacing(HANDLE copy, Page& page, DWORD page_flags) {
  bool read_only = page_flags & FILE_ATTRIBUTE_READONLY;
  if (read_only) {
    Rename cleared =
        set_page_attributes(page, page_flags & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (cleared != Rename::done) return cleared;
  }
  if (rename_open_file(copy, page.path, FileRenameInfo, TRUE))
    return Rename::done;
  Rename failed = failed_rename();
  if (read_only) set_page_attributes(page, page_flags);
  return failed == Rename::unsupported ? Rename::refused : failed;
}

// Renames the copy over the page, through the copy's handle, once the page
// is found unchanged; a page that another program holds is tried again
// until the deadline.
Commit rename_over_page(Page& page, HANDLE copy, DWORD page_flags,
                        const Deadline& deadline) {
  bool posix = true;
  for (Pause pause;;) {
    if (!name_unchanged(page)) return Commit::page_changed;
    Rename renamed = posix ? rename_posix(copy, page)
                           : rename_replacing(copy, page, page_flags);
    // Windows 10 before version 1809 may refuse a read-only page.
    if (renamed == Rename::unsupported ||
        (posix && renamed == Rename::held &&
         (page_flags & FILE_ATTRIBUTE_READONLY))) {
      posix = false;
      continue;
    }
    switch (renamed) {
      case Rename::done:
        return Commit::replaced;
      case Rename::page_changed:
        return Commit::page_changed;
      case Rename::refused:
      case Rename::unsupported:
        return Commit::cannot_rename;
      case Rename::held:
        break;
    }
    if (!pause.wait(deadline)) return Commit::cannot_rename;
  }
}

// Room for the UTF-8 of one name or argument: a path is at most max_path
// UTF-16 code units long, and so is the command line; each unit takes at
// most 3 bytes of UTF-8.
constexpr std::size_t max_argument_text = 3 * max_path;

// The UTF-8 that utf8_of gives, a buffer for each Text.
std::array<std::array<char, max_argument_text>,
           static_cast<std::size_t>(Text::url) + 1>
    utf8_texts;

// Room for the longest message: two names of the longest argument.
std::array<char, 2 * max_argument_text + 256> message;
std::array<wchar_t, 2 * max_argument_text + 256> console_message;

}  // namespace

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

Page::~Page() { close_stream(file); }

// Symbolic links are not followed by hand: the page is read through one,
// and its name is what the copy replaces.
PageOpen open_page(const wchar_t* name, std::span<wchar_t> path, Page& page) {
  close_stream(page.file);
  std::size_t length = std::wcslen(name);
  if (length >= path.size()) return PageOpen::name_too_long;
  std::wmemcpy(path.data(), name, length + 1);
  page.path = path.data();
  HANDLE handle = open_for_reading(name);
  if (handle == INVALID_HANDLE_VALUE) return PageOpen::cannot_open;
  DWORD attributes;
  if (!read_state(handle, page.state, attributes) ||
      !is_regular(handle, attributes)) {
    CloseHandle(handle);
    return PageOpen::not_a_regular_file;
  }
  page.file = stream_of(handle, _O_RDONLY | _O_BINARY, "rb");
  return page.file != nullptr ? PageOpen::opened : PageOpen::cannot_open;
}

bool page_unchanged(const Page& page) {
  return page.file != nullptr && name_unchanged(page);
}

Temporary::~Temporary() { close_stream(file); }

// Sharing is the lock: a file that another run holds cannot be opened
// with no sharing until that run is done with it. The page is closed
// while the run waits, for the run waited for to replace it.
Take take_temporary(Page& page, const wchar_t* path, const Deadline& deadline,
                    Temporary& temporary) {
  close_stream(temporary.file);
  temporary.path = path;
  temporary.waited = false;
  for (Pause pause;;) {
    HANDLE handle = create_exclusive(path);
    if (handle != INVALID_HANDLE_VALUE) {
      if (!adopt(handle, temporary)) return Take::cannot_open;
      if (page.file == nullptr) reopen_page(page);
      return Take::taken;
    }
    DWORD error = GetLastError();
    Stale stale = error == ERROR_FILE_EXISTS ? remove_stale(path, page)
                  : held_by_another(error)   ? Stale::held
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

bool keep_temporary(Temporary& temporary) {
  bool closed = std::fclose(temporary.file) == 0;
  temporary.file = nullptr;
  return closed;
}

void drop_temporary(const Page&, Temporary& temporary) {
  if (temporary.file == nullptr) return;
  HANDLE handle = handle_of(temporary.file);
  FILE_BASIC_INFO basic;
  remove_open_file(handle, GetFileInformationByHandleEx(handle, FileBasicInfo,
                                                        &basic, sizeof basic)
                               ? basic.FileAttributes
                               : FILE_ATTRIBUTE_READONLY);
  close_stream(temporary.file);
}

// The page's own handle is closed before the rename: an open file is one
// that the rename of older Windows cannot replace. After the rename the
// copy is flushed once more, which on NTFS commits the log that holds the
// rename, and only then closed.
Commit commit(Page& page, Temporary& temporary, const Deadline& deadline) {
  HANDLE copy = handle_of(temporary.file);
  DWORD page_flags;
  if (std::fflush(temporary.file) != 0 ||
      !give_attributes(handle_of(page.file), copy, page_flags) ||
      !FlushFileBuffers(copy))
    return Commit::cannot_write;
  close_stream(page.file);
  Commit renamed = rename_over_page(page, copy, page_flags, deadline);
  if (renamed != Commit::replaced) return renamed;
  bool durable = FlushFileBuffers(copy);
  bool closed = std::fclose(temporary.file) == 0;
  temporary.file = nullptr;
  if (!closed) return Commit::cannot_write;
  return durable ? Commit::replaced : Commit::not_durable;
}

void prepare_run() { _tzset(); }

bool local_time_now(std::tm& local) {
  std::time_t now = std::time(nullptr);
  return now != static_cast<std::time_t>(-1) && localtime_s(&local, &now) == 0;
}

const char* utf8_of(const wchar_t* text, Text which) {
  std::span<char> buffer = utf8_texts[static_cast<std::size_t>(which)];
  int size =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer.data(),
                          static_cast<int>(buffer.size()), nullptr, nullptr);
  if (size == 0) buffer[0] = '\0';
  return buffer.data();
}

void write_message(const char* format, std::va_list args, const char* reason) {
  int length = std::vsnprintf(message.data(), sizeof message, format, args);
  if (reason != nullptr && length > 0 &&
      static_cast<std::size_t>(length) < sizeof message &&
      message[static_cast<std::size_t>(length) - 1] == '\n')
    std::snprintf(message.data() + length - 1,
                  sizeof message - static_cast<std::size_t>(length) + 1,
                  ": %s\n", reason);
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

const char* failure_reason() { return nullptr; }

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
