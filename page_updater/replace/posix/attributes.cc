// The page's attributes given to the copy. Extended attributes, and the
// access control list among them, are Linux's calls.
#include "page_updater/replace/posix/attributes.h"

#include <errno.h>
#include <sys/stat.h>
#ifdef CALPAGE_HAVE_XATTR
#include <sys/xattr.h>
#endif

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

// The permission bits the copy takes: a set-user-ID bit only with the
// page's owner; with a group that could not be kept, no group bits, and
// "other" no more than the old group had.
mode_t mode_for(mode_t page_mode, const Temporary& temporary) {
  mode_t mode = page_mode & 07777;
  if (!temporary.held.owner_kept) mode &= static_cast<mode_t>(~S_ISUID);
  if (!temporary.held.group_kept) {
    mode_t group_as_other = (mode & S_IRWXG) >> 3;
    mode &=
        static_cast<mode_t>(~(S_ISGID | S_IRWXG | S_IRWXO)) | group_as_other;
  }
  return mode;
}

#ifdef CALPAGE_HAVE_XATTR
// Every extended attribute of a file, names one after another, each
// terminated; empty where the file system keeps none. False when they
// could not be listed for any other reason.
bool attribute_names(int fd, std::span<char> buffer, std::string_view& names) {
  ssize_t length = ::flistxattr(fd, buffer.data(), buffer.size());
  if (length < 0) {
    names = {};
    if (errno == ENOTSUP) return true;
    keep_reason();
    return false;
  }
  names = {buffer.data(), static_cast<std::size_t>(length)};
  return true;
}

bool lists(std::string_view names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    std::string_view listed(names.data() + at);
    if (listed == name) return true;
    at += listed.size() + 1;
  }
  return false;
}

// True when a failed call on the attribute name may be passed over: a
// privileged attribute (security.*, trusted.*) that the process may not
// set (EPERM, or EACCES from a security module), or one the file system
// takes no such attribute of. Any other failure fails the run.
bool may_be_skipped(std::string_view name, int error) {
  bool privileged =
      name.starts_with("security.") || name.starts_with("trusted.");
  return privileged &&
         (error == EPERM || error == EACCES || error == EOPNOTSUPP);
}

constexpr std::string_view access_acl = "system.posix_acl_access";

// The access control list as the kernel stores it: a version, then entries
// of a tag, rights and an ID.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_mask = 0x10;
constexpr std::uint16_t acl_other = 0x20;

std::uint16_t acl_field(std::span<const char> acl, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(acl[at]) |
                                    static_cast<unsigned char>(acl[at + 1])
                                        << 8);
}

// Takes from the list the rights of a group that could not be kept: its
// owning-group entry and mask give nothing, and "other" no more than the
// old group had, so that no one gains what the group's members lacked.
void drop_group_rights(std::span<char> acl) {
  std::uint16_t group = 07;
  std::uint16_t mask = 07;
  for (std::size_t at = acl_header_size; at + acl_entry_size <= acl.size();
       at += acl_entry_size) {
    std::uint16_t tag = acl_field(acl, at);
    if (tag == acl_group_obj) group = acl_field(acl, at + 2);
    if (tag == acl_mask) mask = acl_field(acl, at + 2);
  }
  for (std::size_t at = acl_header_size; at + acl_entry_size <= acl.size();
       at += acl_entry_size) {
    std::uint16_t tag = acl_field(acl, at);
    if (tag == acl_group_obj || tag == acl_mask) acl[at + 2] = acl[at + 3] = 0;
    if (tag == acl_other)
      acl[at + 2] = static_cast<char>(acl_field(acl, at + 2) & group & mask);
  }
}

// The names of the page's attributes, of the copy's, and one value.
std::array<char, 65536> page_attribute_names;
std::array<char, 65536> copy_attribute_names;
std::array<char, 65536> attribute_value;

// Extended attributes but the access control list, page to copy.
bool copy_extended_attributes(int page, std::string_view names, int copy) {
  for (std::size_t at = 0; at < names.size();) {
    std::string_view name(names.data() + at);
    at += name.size() + 1;
    if (name == access_acl) continue;
    ssize_t size = ::fgetxattr(page, name.data(), attribute_value.data(),
                               sizeof attribute_value);
    bool copied =
        size >= 0 && ::fsetxattr(copy, name.data(), attribute_value.data(),
                                 static_cast<std::size_t>(size), 0) == 0;
    if (!copied && !may_be_skipped(name, errno)) {
      keep_reason();
      return false;
    }
  }
  return true;
}

// Removes from the copy what it was given at its creation and the page
// lacks: an access control list inherited from the folder, above all.
bool remove_inherited_attributes(std::string_view page_names, int copy) {
  std::string_view inherited;
  if (!attribute_names(copy, copy_attribute_names, inherited)) return false;
  for (std::size_t at = 0; at < inherited.size();) {
    std::string_view name(inherited.data() + at);
    at += name.size() + 1;
    if (lists(page_names, name)) continue;
    if (::fremovexattr(copy, name.data()) != 0 && errno != ENODATA &&
        !may_be_skipped(name, errno)) {
      keep_reason();
      return false;
    }
  }
  return true;
}

// The page's access control list, less a group that was not kept.
bool copy_access_acl(int page, const Temporary& temporary, int copy) {
  ssize_t size = ::fgetxattr(page, access_acl.data(), attribute_value.data(),
                             sizeof attribute_value);
  if (size < 0) {
    keep_reason();
    return false;
  }
  std::span<char> acl(attribute_value.data(), static_cast<std::size_t>(size));
  if (!temporary.held.group_kept) drop_group_rights(acl);
  if (::fsetxattr(copy, access_acl.data(), acl.data(), acl.size(), 0) == 0)
    return true;
  keep_reason();
  return false;
}

#endif

}  // namespace

#ifdef CALPAGE_HAVE_XATTR
// In an order that never opens the page to anyone nor locks its owner
// out: extended attributes but the access control list, then what the
// page lacks removed, then the permission bits (only the owner's while an
// access control list is still to come, which gives the group's and
// others' rights), then the access control list.
bool copy_attributes(int page, mode_t page_mode, const Temporary& temporary,
                     int copy) {
  mode_t mode = mode_for(page_mode, temporary);
  std::string_view names;
  if (!attribute_names(page, page_attribute_names, names) ||
      !copy_extended_attributes(page, names, copy) ||
      !remove_inherited_attributes(names, copy))
    return false;
  bool has_acl = lists(names, access_acl);
  mode_t owner_only = mode & static_cast<mode_t>(~(S_IRWXG | S_IRWXO));
  if (::fchmod(copy, has_acl ? owner_only : mode) != 0) {
    keep_reason();
    return false;
  }
  return !has_acl || copy_access_acl(page, temporary, copy);
}
#else
// Systems without Linux's extended-attribute calls: the bits alone.
bool copy_attributes(int /*page*/, mode_t page_mode, const Temporary& temporary,
                     int copy) {
  if (::fchmod(copy, mode_for(page_mode, temporary)) == 0) return true;
  keep_reason();
  return false;
}
#endif

}  // namespace platform::posix
