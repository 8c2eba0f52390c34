// What the Windows sources of the file operations share: the reason kept
// for a failure, the page's real path, its security carried to the copy,
// and the one step Wine needs that Windows does not.
#ifndef CALPAGE_PLATFORM_WIN32_H
#define CALPAGE_PLATFORM_WIN32_H

#include <windows.h>

#include <span>

namespace platform::win32 {

// Keeps error, or GetLastError(), as the reason of the failure at hand;
// called at the failing call, before cleanup can change the last error.
void keep_reason(DWORD error);
void keep_reason();

// The path that names the page on disk, from the page's open handle: its
// folder as typed and its name as stored (long name, stored case), or,
// when the name typed is a link to a file in another folder, the final
// path the link leads to. False when the names cannot be read or the path
// does not fit.
bool real_path(HANDLE page, const wchar_t* typed, std::span<wchar_t> path);

// The security the copy is created with, read from the page once per run
// before the copy is made: the page's DACL (and its owner, where the
// process may set it). False, with the reason kept, when the page's
// security cannot be read on a volume that has access rules.
bool read_page_security(HANDLE page);

// The attributes to create the copy with: the page's security, or none
// where the volume has no access rules; under Wine those of
// wine_creation_attributes.
SECURITY_ATTRIBUTES* copy_security_attributes();

// The access the copy's handle needs for give_page_security.
DWORD copy_security_access();

// Gives the copy exactly the page's DACL, inherited entries and
// protection included, and its owner where the process may; under Wine
// the page's Unix mode. False, with the reason kept, on a failure.
bool give_page_security(HANDLE copy);

// True for the errors with which a file system or an older Windows
// refuses the extended rename (FileRenameInfoEx) as a request it does not
// know, rather than refusing this rename: the plain rename is tried then.
bool rename_unsupported(DWORD error);

// True when the program runs under Wine.
bool under_wine();

// Under Wine, which keeps a file's access rules as its Unix mode: an empty
// DACL, which Wine creates as mode 0, a file that nobody may open.
SECURITY_ATTRIBUTES* wine_creation_attributes();

// Under Wine: gives the copy the Unix mode of the page whose descriptor
// (DACL and owner) is page. Wine maps an entry of the file's owner onto
// the owner's and the group's bits alike, and every read right onto
// execute too, so the entry is given to an owner outside the process's
// token, which Wine maps onto the owner's bits alone, and execute is left
// out: a 0600 page's copy is 0600, a 0644 page's 0644; a group's rights,
// which Wine shows in no DACL, are not carried. False, with the reason
// kept, when Wine refused.
bool give_unix_mode(HANDLE copy, PSECURITY_DESCRIPTOR page);

}  // namespace platform::win32

#endif
