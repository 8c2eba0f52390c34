// What Wine needs that Windows does not: Wine keeps a file's access rules
// as its Unix mode and maps DACLs onto it, so the copy's DACL is written
// in the form that Wine maps back onto the page's mode.
#include <windows.h>

#include <array>
#include <cstddef>

#include "page_updater/replace/win32/win32.h"

namespace platform::win32 {

namespace {

// The owner the copy's entries are given to: Nobody (S-1-0-0), a SID in
// no process's token.
alignas(SID) std::array<std::byte, SECURITY_MAX_SID_SIZE> nobody;
// Everyone (S-1-1-0), whose entry Wine maps onto the group's bits and the
// others' alike.
alignas(SID) std::array<std::byte, SECURITY_MAX_SID_SIZE> everyone;

// The descriptor the copy is created with and then given, and its DACL.
SECURITY_DESCRIPTOR copy_descriptor;
// An ACL holds at most 65532 bytes, in DWORDs.
alignas(DWORD) std::array<std::byte, 65532> copy_dacl;
SECURITY_ATTRIBUTES creation{sizeof creation, &copy_descriptor, FALSE};

// Makes copy_descriptor a descriptor of Nobody with an empty DACL.
bool empty_descriptor() {
  SID_IDENTIFIER_AUTHORITY null_authority = SECURITY_NULL_SID_AUTHORITY;
  auto* dacl = reinterpret_cast<ACL*>(copy_dacl.data());
  return InitializeSid(nobody.data(), &null_authority, 1) &&
         InitializeAcl(dacl, static_cast<DWORD>(copy_dacl.size()),
                       ACL_REVISION) &&
         InitializeSecurityDescriptor(&copy_descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&copy_descriptor, nobody.data(), FALSE) &&
         SetSecurityDescriptorDacl(&copy_descriptor, TRUE, dacl, FALSE);
}

// The file rights of mask, generic rights spelt out, without execute:
// Wine shows every read right of a file's mode with execute.
DWORD without_execute(DWORD mask) {
  if (mask & GENERIC_ALL) mask |= FILE_ALL_ACCESS;
  if (mask & GENERIC_READ) mask |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) mask |= FILE_GENERIC_WRITE;
  return mask & ~DWORD{GENERIC_ALL | GENERIC_READ | GENERIC_WRITE |
                       GENERIC_EXECUTE | FILE_EXECUTE};
}

// True when sid is Everyone.
bool is_everyone(PSID sid) {
  DWORD size = static_cast<DWORD>(everyone.size());
  return CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &size) &&
         EqualSid(sid, everyone.data());
}

// Adds to the copy's DACL the page's entry ace, an entry of the page's
// owner given to Nobody instead. Everyone's rights are not given: Wine
// shows in them the page's "other" bits, but would give them to the
// copy's group as well, and the page's group may have had fewer (a 0604
// page) or none; what the group had, Wine shows nowhere, so the copy's
// "other" bits, capped by the group's, are none.
bool add_entry(ACL* dacl, const ACE_HEADER* ace, PSID owner) {
  if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE &&
      ace->AceType != ACCESS_DENIED_ACE_TYPE)
    return true;  // Wine maps no other kind onto a mode
  // Allowed and denied entries have one layout.
  const auto* entry = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
  PSID sid = const_cast<DWORD*>(&entry->SidStart);
  if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE && is_everyone(sid)) return true;
  if (owner != nullptr && EqualSid(sid, owner)) sid = nobody.data();
  DWORD mask = without_execute(entry->Mask);
  return ace->AceType == ACCESS_ALLOWED_ACE_TYPE
             ? AddAccessAllowedAce(dacl, ACL_REVISION, mask, sid)
             : AddAccessDeniedAce(dacl, ACL_REVISION, mask, sid);
}

}  // namespace

bool under_wine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                          "wine_get_version") != nullptr;
  return wine;
}

namespace {

// Makes copy_descriptor the descriptor of Nobody whose DACL Wine maps onto
// the mode the copy is to have, from the page's descriptor. False, with
// the reason kept, when it cannot be made.
bool mode_descriptor(PSECURITY_DESCRIPTOR page) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL page_dacl = nullptr;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorDacl(page, &present, &page_dacl, &defaulted) ||
      !GetSecurityDescriptorOwner(page, &owner, &defaulted) ||
      !empty_descriptor()) {
    keep_reason();
    return false;
  }
  auto* dacl = reinterpret_cast<ACL*>(copy_dacl.data());
  if (!present || page_dacl == nullptr) {
    // No DACL: Wine shows a mode of 0777, the group's rights among them;
    // the copy keeps the owner's, as an entry of Nobody's.
    if (!AddAccessAllowedAce(dacl, ACL_REVISION,
                             without_execute(FILE_ALL_ACCESS), nobody.data())) {
      keep_reason();
      return false;
    }
    return true;
  }
  for (DWORD i = 0; i < page_dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(page_dacl, i, &ace) ||
        !add_entry(dacl, static_cast<const ACE_HEADER*>(ace), owner)) {
      keep_reason();
      return false;
    }
  }
  return true;
}

}  // namespace

// The copy is created with its mode at once, so that another run of the
// same user never meets it closed to its owner (mode 0, which it could
// only take for a refusal); where that descriptor cannot be made, with an
// empty DACL, mode 0.
SECURITY_ATTRIBUTES* wine_creation_attributes(PSECURITY_DESCRIPTOR page) {
  if (mode_descriptor(page) || empty_descriptor()) return &creation;
  return nullptr;
}

bool give_unix_mode(HANDLE copy, PSECURITY_DESCRIPTOR page) {
  if (!mode_descriptor(page)) return false;
  if (SetKernelObjectSecurity(
          copy, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &copy_descriptor))
    return true;
  keep_reason();
  return false;
}

}  // namespace platform::win32
