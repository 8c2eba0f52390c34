// What the Windows sources of the page's replacement share: handles and
// streams, a file's state and identity, the flags a page keeps, the
// reason kept for a failure, the page's real path, its security carried
// to the copy, and the one step Wine needs that Windows does not.
#ifndef CALPAGE_REPLACE_WIN32_WIN32_H
#define CALPAGE_REPLACE_WIN32_WIN32_H

#include <windows.h>

#include <cstdio>
#include <span>
#include <string_view>

#include "page_updater/replace/replace.h"

// The status of the native call behind the last error: it tells a file
// about to be deleted from one that may not be opened, which both give
// ERROR_ACCESS_DENIED.
extern "C" LONG NTAPI RtlGetLastNtStatus();
// A query of an open file's information, of the classes Windows' own
// calls do not give (io: the call's IO_STATUS_BLOCK).
extern "C" LONG NTAPI NtQueryInformationFile(HANDLE file, void* io,
                                             PVOID information, ULONG length,
                                             int information_class);

namespace platform::win32 {

// Windows 10's delete with POSIX semantics, with the values of
// Microsoft's headers: MinGW-w64 guards some of them with a test that
// compares _WIN32_WINNT with an NTDDI value, and lacks others.
inline constexpr auto file_disposition_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
inline constexpr DWORD dispose_delete = 0x01;
inline constexpr DWORD dispose_posix_semantics = 0x02;
inline constexpr DWORD dispose_ignore_readonly_attribute = 0x10;
inline constexpr LONG status_delete_pending = static_cast<LONG>(0xC0000056);

// Windows 10's rename with POSIX semantics (FileRenameInfoEx and its
// flags), and an answer of file systems that lack it.
inline constexpr auto file_rename_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
inline constexpr DWORD rename_replace_if_exists = 0x01;
inline constexpr DWORD rename_posix_semantics = 0x02;
inline constexpr DWORD rename_ignore_readonly_attribute = 0x40;
inline constexpr DWORD error_file_system_limitation = 665;
inline constexpr int file_internal_information = 6;

// The attributes the new page takes from the old one. It is new content,
// so it is always to be archived, whether or not a backup had cleared the
// old page's flag.
inline constexpr DWORD kept_flags =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
inline constexpr DWORD new_content_flags = FILE_ATTRIBUTE_ARCHIVE;
inline constexpr DWORD share_all =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void close_stream(std::FILE*& file);

HANDLE handle_of(std::FILE* file);

// A moment as Windows counts it, in 100-nanosecond steps since 1601.
FileTime time_from(LARGE_INTEGER ticks);

// The volume serial number and 128-bit file ID where the file system
// gives them (ReFS's IDs do not fit the older 64-bit index), the file
// index otherwise.
FileIdentity identity_of(HANDLE handle,
                         const BY_HANDLE_FILE_INFORMATION& information);

// The state of the open file and its attributes; false when Windows
// cannot tell them.
bool read_state(HANDLE handle, FileState& state, DWORD& attributes);

// The state of the open file, beside a file whose state is known, in the
// page's folder and so on its volume: read in the calls that ask the file
// system alone (its index, from FileInternalInformation as read_state's,
// size and times), with the known file's volume;
// in full where the known file's identity needs more than the index
// (ReFS's 128-bit IDs). False when Windows cannot tell it.
bool read_state_beside(HANDLE handle, const FileState& known, FileState& state,
                       DWORD& attributes);

// A file on disk that is neither a directory nor a link: a reparse point
// that stands in for another name (a symbolic link, a junction) is none,
// but one that keeps the file in place (a cloud placeholder, a
// deduplicated or WOF-compressed file) is.
bool is_regular(HANDLE handle, DWORD attributes);

// A stream that owns handle; null, and handle closed, when none can be
// made.
std::FILE* stream_of(HANDLE handle, int flags, const char* mode);

// True when a failed open or rename met a file that another program holds
// open, or one about to be deleted: a hold that ends.
bool held_by_another(DWORD error);

// Sets the attributes of the open file; the settable ones are replaced.
bool set_attributes(HANDLE handle, DWORD attributes);

// Deletes the file open as handle, a read-only one too: its name goes at
// once where the file system can, when handle is closed otherwise.
bool remove_open_file(HANDLE handle, DWORD attributes);

// The state of what path names, its data left unopened; false when
// nothing is there.
bool state_at(const wchar_t* path, FileState& state);

// True while the page's name names the file opened, with its state then.
bool name_unchanged(const Page& page);

// The file a run must never remove, since it is the page: the one it
// holds open, or, once it has closed the page to wait, what the page's name
// names now (the file it held may be gone, and its identity another
// file's).
FileIdentity page_to_keep(const Page& page);

// Opens name for reading, sharing everything with everyone.
HANDLE open_for_reading(const wchar_t* name);

// Opens what stands at path as a run does to remove it: with no sharing,
// so that the open fails while another run holds it, a link as itself.
HANDLE open_stale(const wchar_t* path);

// True when the file open as handle is one a run removes: a regular file,
// not the page, whose own name is path's last component. Its attributes
// go into attributes.
bool removable(HANDLE handle, const wchar_t* path, const Page& page,
               DWORD& attributes);

// True when the open file's own name, as stored, is exactly the last
// component of path.
bool named_exactly(HANDLE handle, const wchar_t* path);

enum class Stale { removed, gone, held, refused };

// Removes a regular file left at path by a run that is over; a file
// another run holds, a link, a directory, the page, and a file whose own
// name is not path's are left.
Stale remove_stale(const wchar_t* path, const Page& page);

// Where the page's name names no file: the name, in the page's folder,
// of a regular file beside it under one of the page's private names
// (.index.htm.calpage-Xk3f9Q), where an earlier version of calpage moved
// the old page aside for an instant and a kill or crash left it; null
// when there is none. Valid until the next call.
const wchar_t* old_text_beside(const wchar_t* page_path);

// The files beside a page under its private names, one after another,
// each as a verbatim path; none where the folder cannot be read.
class PrivateFiles {
 public:
  explicit PrivateFiles(const wchar_t* page_path);
  PrivateFiles(const PrivateFiles&) = delete;
  PrivateFiles& operator=(const PrivateFiles&) = delete;
  ~PrivateFiles();
  // The next one's path, valid until the next call; null at the end.
  const wchar_t* next();

 private:
  HANDLE search_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found_{};
  bool first_ = true;
  std::size_t name_at_ = 0;  // where names go in the path
  std::wstring_view page_name_;
};

// Opens the page again, when its name still names it unchanged.
void reopen_page(Page& page);

// The path that names the page on disk, from the page's open handle: its
// folder as typed and its name as stored (long name, stored case), or,
// when the name typed is a link to a file in another folder, the final
// path the link leads to. False when the names cannot be read or the path
// does not fit.
bool real_path(HANDLE page, const wchar_t* typed, std::span<wchar_t> path);

// The verbatim form (\\?\C:\folder\name, \\?\UNC\server\share\name) of a
// path: its folder made whole, its last component kept as it stands, so
// that a name Windows maps to a device (NUL.tmp, Con.tmp, COM1.tmp) names
// a file in that folder. False when it does not fit.
bool verbatim_path(const wchar_t* path, std::span<wchar_t> verbatim);

// The device Windows takes path's last component for, upper-cased ("NUL"
// for NUL.htm, "COM1" for com1.txt: a reserved name, whatever follows it
// after a dot, in any folder), or empty; a verbatim path names no device.
std::string_view device_named(const wchar_t* path);

// The security the copy is created with, read from the page once per run
// before the copy is made: the page's DACL (and its owner, where the
// process may set it). False, with the reason kept, when the page's
// security cannot be read on a volume that has access rules.
bool read_page_security(HANDLE page);

// SeRestorePrivilege enabled for the lifetime of the object, where the
// process holds it, and put back as it was after: it lets the copy be
// created with, and given, the page's owner, and it would let every open
// with backup semantics pass over access rules, so it is enabled for
// those calls alone.
class OwnerPrivilege {
 public:
  OwnerPrivilege();
  OwnerPrivilege(const OwnerPrivilege&) = delete;
  OwnerPrivilege& operator=(const OwnerPrivilege&) = delete;
  ~OwnerPrivilege();

 private:
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES previous_{};
  bool adjusted_ = false;
};

// The attributes to create the copy with: the page's security, or none
// where the volume has no access rules; under Wine those of
// wine_creation_attributes.
SECURITY_ATTRIBUTES* copy_security_attributes();

// Under Wine, once Wine has widened the copy's mode for an attribute set
// on it (a writable file's owner gets read and write): its mode again from
// the page's DACL. True elsewhere.
bool keep_unix_mode(HANDLE copy);

// The access the copy's handle needs for give_page_security.
DWORD copy_security_access();

// Gives the copy exactly the page's DACL, inherited entries and
// protection included, and its owner where the process may; under Wine
// the page's Unix mode. False, with the reason kept, on a failure.
bool give_page_security(HANDLE copy);

// True when the program runs under Wine.
bool under_wine();

// Under Wine, which keeps a file's access rules as its Unix mode: the
// attributes that create the copy with the mode give_unix_mode gives it,
// from the page's descriptor; an empty DACL, mode 0, where they cannot be
// made; null when not even that can.
SECURITY_ATTRIBUTES* wine_creation_attributes(PSECURITY_DESCRIPTOR page);

// Under Wine: gives the copy the Unix mode of the page whose descriptor
// (DACL and owner) is page, never more open to anyone. Wine maps an entry
// of the file's owner onto the owner's and the group's bits alike, and
// every read right onto execute too, so the entry is given to an owner
// outside the process's token, which Wine maps onto the owner's bits
// alone, and execute is left out. Wine shows the page's "other" bits as
// Everyone's entry but its group's bits nowhere, and would give
// Everyone's entry to the copy's group too: so the copy's group and
// "other" bits, "other" capped by the group's as the POSIX build caps
// them, are none. A 0600 page's copy is 0600, a 0644 or 0604 page's
// 0600, a 0024 page's 0000. False, with the reason kept, when Wine
// refused.
bool give_unix_mode(HANDLE copy, PSECURITY_DESCRIPTOR page);

}  // namespace platform::win32

#endif
