// The page's security carried to the copy: read from the page once per
// run, given to the copy when it is created, so that nobody who may not
// read the page can read the copy at any moment, kept or not, and then set
// on it exactly, inherited entries and protection included.
#include <aclapi.h>
#include <windows.h>

#include <array>
#include <cstddef>

#include "page_updater/replace/win32/win32.h"

namespace platform::win32 {

namespace {

// Room for the largest security descriptor: an ACL holds at most 64 KiB,
// and an owner SID at most 68 bytes.
alignas(SECURITY_DESCRIPTOR_RELATIVE)
    std::array<std::byte, 65536 + 1024> page_descriptor;

// What was read of the page: nothing where its volume has no access
// rules; its DACL and owner otherwise.
bool have_descriptor = false;
SECURITY_INFORMATION descriptor_parts = 0;
SECURITY_ATTRIBUTES copy_attributes{sizeof copy_attributes,
                                    page_descriptor.data(), FALSE};

// The LUID of SeRestorePrivilege; false when Windows does not know it.
bool restore_privilege(LUID& luid) {
  return LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &luid);
}

// True when the process's token holds SeRestorePrivilege, enabled or not:
// it may then give a file any owner, with the privilege enabled for that
// call alone (OwnerPrivilege).
bool may_set_any_owner() {
  static const bool held = [] {
    HANDLE token;
    LUID luid;
    if (!restore_privilege(luid) ||
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
      return false;
    alignas(TOKEN_PRIVILEGES) std::array<std::byte, 4096> buffer;
    DWORD size = 0;
    bool found = false;
    if (GetTokenInformation(token, TokenPrivileges, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &size)) {
      const auto* privileges =
          reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
      for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        const LUID& each = privileges->Privileges[i].Luid;
        found = found || (each.LowPart == luid.LowPart &&
                          each.HighPart == luid.HighPart);
      }
    }
    CloseHandle(token);
    return found;
  }();
  return held;
}

// True unless the volume of the open file is known to keep no access
// rules (FAT, exFAT).
bool volume_has_access_rules(HANDLE file) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags,
                                     nullptr, 0))
    return true;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// Keeps the page's protection and automatic inheritance in the descriptor
// that is set on the copy: a set DACL takes them from its control bits.
void keep_inheritance_bits(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return;
  if (control & SE_DACL_AUTO_INHERITED)
    SetSecurityDescriptorControl(
        descriptor, SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED,
        SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED);
}

}  // namespace

OwnerPrivilege::OwnerPrivilege() {
  LUID luid;
  if (!may_set_any_owner() || !restore_privilege(luid) ||
      !OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_))
    return;
  TOKEN_PRIVILEGES enable{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  DWORD size = 0;
  adjusted_ = AdjustTokenPrivileges(token_, FALSE, &enable, sizeof previous_,
                                    &previous_, &size) &&
              GetLastError() == ERROR_SUCCESS;
}

// The last error stays the guarded call's.
OwnerPrivilege::~OwnerPrivilege() {
  if (token_ == nullptr) return;
  DWORD error = GetLastError();
  // previous_ holds no privilege when it was enabled already.
  if (adjusted_ && previous_.PrivilegeCount > 0)
    AdjustTokenPrivileges(token_, FALSE, &previous_, 0, nullptr, nullptr);
  CloseHandle(token_);
  SetLastError(error);
}

bool read_page_security(HANDLE page) {
  have_descriptor = false;
  // The owner is read where the process may give it, and under Wine,
  // which maps the owner's entry onto the owner's bits.
  descriptor_parts =
      DACL_SECURITY_INFORMATION |
      (under_wine() || may_set_any_owner() ? OWNER_SECURITY_INFORMATION : 0);
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(page, descriptor_parts, page_descriptor.data(),
                               static_cast<DWORD>(page_descriptor.size()),
                               &needed)) {
    keep_reason();
    return !volume_has_access_rules(page);
  }
  keep_inheritance_bits(page_descriptor.data());
  have_descriptor = true;
  return true;
}

SECURITY_ATTRIBUTES* copy_security_attributes() {
  if (!have_descriptor) return nullptr;
  if (under_wine()) return wine_creation_attributes(page_descriptor.data());
  return &copy_attributes;
}

DWORD copy_security_access() {
  return READ_CONTROL | WRITE_DAC |
         (under_wine() || may_set_any_owner() ? WRITE_OWNER : 0);
}

bool give_page_security(HANDLE copy) {
  if (!have_descriptor) return true;
  if (under_wine()) return give_unix_mode(copy, page_descriptor.data());
  OwnerPrivilege privilege;
  if (SetKernelObjectSecurity(copy, descriptor_parts, page_descriptor.data()))
    return true;
  keep_reason();
  return false;
}

bool keep_unix_mode(HANDLE copy) {
  if (!have_descriptor || !under_wine()) return true;
  return give_unix_mode(copy, page_descriptor.data());
}

}  // namespace platform::win32
