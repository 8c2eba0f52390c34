// The page's owner, group and attributes given to the copy, and whose the
// copy would be, as --check tells it. Extended attributes, and the access
// control list among them, are Linux's calls.
#include "page_updater/replace/posix/attributes.h"

#include <errno.h>
#include <sys/stat.h>
#ifdef CALPAGE_HAVE_XATTR
#include <sys/xattr.h>
#elif defined(CALPAGE_HAVE_ACL_EXTENDED_NP) || \
    defined(CALPAGE_HAVE_ACL_IS_TRIVIAL_NP)
#include <sys/acl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

// True when fchown's error says that the process may not give the ID
// (EPERM; EINVAL for one the user namespace does not map); false, with
// the reason kept, for any other.
bool may_not_give(int error) {
  if (error == EPERM || error == EINVAL) return true;
  keep_reason(error);
  return false;
}

// The permission bits the copy takes: with a group that could not be
// kept, no set-group-ID bit, no group bits, and "other" no more than the
// old group had.
mode_t mode_for(const Page& page, const Temporary& temporary) {
  auto mode = static_cast<mode_t>(page.held.mode & 07777);
  if (temporary.held.group_kept) return mode;
  return mode & (static_cast<mode_t>(~(S_ISGID | S_IRWXG | S_IRWXO)) |
                 (mode & S_IRWXG) >> 3);
}

#ifdef CALPAGE_HAVE_XATTR
constexpr std::string_view access_acl = "system.posix_acl_access";

// The names of the page's and of the copy's attributes, and a value: for
// the access control list, with room for the two entries that
// move_group_rights may add.
std::array<char, 65536> page_names;
std::array<char, 65536> copy_names;
constexpr std::size_t acl_entry = 8;
std::array<char, 65536 + 2 * acl_entry> value;

// True when the attribute call that failed with errno loses nothing of
// the page's: the attribute is not there (ENODATA), the file system keeps
// no such attribute (EOPNOTSUPP) where none is at stake (a listing, the
// list of a page without one), or a privileged attribute (security.*,
// trusted.*) may not be set (EPERM, a security module's EACCES,
// EOPNOTSUPP). Any other error fails the run, with its reason kept.
bool passed_over(std::string_view name, bool at_stake) {
  int error = errno;
  bool privileged =
      name.starts_with("security.") || name.starts_with("trusted.");
  if (error == ENODATA || (error == EOPNOTSUPP && !at_stake) ||
      (privileged &&
       (error == EPERM || error == EACCES || error == EOPNOTSUPP)))
    return true;
  keep_reason(error);
  return false;
}

// Calls step on each of names (each terminated) while it returns true.
template <typename Step>
bool each_name(std::string_view names, Step step) {
  for (std::size_t at = 0; at < names.size();) {
    std::string_view name(names.data() + at);
    at += name.size() + 1;
    if (!step(name)) return false;
  }
  return true;
}

bool lists(std::string_view names, std::string_view name) {
  return !each_name(names, [&](std::string_view n) { return n != name; });
}

// The names of every extended attribute of fd; false, with the reason
// kept, where they cannot be listed.
bool attribute_names(int fd, std::span<char> buffer, std::string_view& names) {
  ssize_t length = ::flistxattr(fd, buffer.data(), buffer.size());
  names = {buffer.data(),
           static_cast<std::size_t>(std::max<ssize_t>(length, 0))};
  return length >= 0 || passed_over({}, false);
}

// True when reading the page's attribute name failed in a way that loses
// nothing (passed_over); where it was not found (ENODATA), only once the
// page lists it no more: one listed still fails the run, so that the copy
// never lacks an attribute (an access control list above all) that the
// page has.
bool read_passed_over(int page, std::string_view name) {
  std::string_view names;
  if (errno != ENODATA) return passed_over(name, true);
  if (!attribute_names(page, copy_names, names)) return false;
  if (!lists(names, name)) return true;
  keep_reason(ENODATA);
  return false;
}

// The extended attributes but the access control list, page to copy.
bool copy_extended_attributes(int page, std::string_view names, int copy) {
  return each_name(names, [&](std::string_view name) {
    if (name == access_acl) return true;
    ssize_t size = ::fgetxattr(page, name.data(), value.data(), value.size());
    if (size < 0) return read_passed_over(page, name);
    return ::fsetxattr(copy, name.data(), value.data(),
                       static_cast<std::size_t>(size), 0) == 0 ||
           passed_over(name, true);
  });
}

// The attributes the copy was given at its creation and the page lacks
// (an access control list inherited from the folder) removed.
bool remove_inherited_attributes(std::string_view page_names, int copy) {
  std::string_view inherited;
  return attribute_names(copy, copy_names, inherited) &&
         each_name(inherited, [&](std::string_view name) {
           return lists(page_names, name) ||
                  ::fremovexattr(copy, name.data()) == 0 ||
                  passed_over(name, true);
         });
}

// The access control list as the kernel stores it: a version of 4 bytes,
// then entries of a tag and rights (2 bytes each) and an ID (4 bytes),
// little-endian, in the order of tag, then ID.
constexpr std::size_t acl_header = 4;
enum AclTag : std::uint32_t {
  user_obj = 0x01,
  group_obj = 0x04,
  named_group = 0x08,
  acl_mask = 0x10,
  other = 0x20,
};
constexpr std::uint32_t no_id = 0xffffffff;

std::uint32_t field(std::size_t at, std::size_t bytes) {
  std::uint32_t result = 0;
  for (std::size_t i = bytes; i-- > 0;)
    result = result << 8 | static_cast<unsigned char>(value[at + i]);
  return result;
}

void set_field(std::size_t at, std::size_t bytes, std::uint32_t to) {
  for (std::size_t i = 0; i < bytes; ++i, to >>= 8)
    value[at + i] = static_cast<char>(to & 0xff);
}

// Puts an entry in its place in the list of size bytes; the list's size.
std::size_t insert_entry(std::size_t size, std::uint32_t tag,
                         std::uint32_t rights, std::uint32_t id) {
  std::size_t at = acl_header;
  while (at < size &&
         (field(at, 2) < tag || (field(at, 2) == tag && field(at + 4, 4) < id)))
    at += acl_entry;
  std::memmove(&value[at + acl_entry], &value[at], size - at);
  set_field(at, 2, tag);
  set_field(at + 2, 2, rights);
  set_field(at + 4, 4, id);
  return size + acl_entry;
}

// Where the copy's group is not the page's, the old group's rights go to
// an entry naming it (merged with one that named it already), and the
// copy's group gets no more than "other" had and than any group's entry
// gives: a member of it, who was "other" or a member of those groups,
// gains nothing, and one it names keeps its rights through that entry.
// The mask stays, so that an entry it masked stays masked (a list of the
// bits alone gets the group's bits as its mask). While the bits give the
// group nothing (the mask is empty) the kernel reads no entry and tells
// the old group's members apart by the bits alone, which now stand for
// the copy's group: "other" keeps no more than the old group had, nothing.
std::size_t move_group_rights(std::size_t size, const Page& page) {
  std::size_t group_at = 0;
  std::size_t old_named_at = 0;
  std::size_t other_at = 0;
  std::uint32_t every_group = 7;
  bool masked = false;
  for (std::size_t at = acl_header; at < size; at += acl_entry) {
    std::uint32_t tag = field(at, 2);
    if (tag == group_obj || tag == named_group) every_group &= field(at + 2, 2);
    if (tag == group_obj) group_at = at;
    if (tag == named_group && field(at + 4, 4) == page.held.group)
      old_named_at = at;
    masked = masked || tag == acl_mask;
    if (tag == other) other_at = at;
  }
  if ((page.held.mode & S_IRWXG) == 0) {
    set_field(other_at + 2, 2, 0);
    return size;
  }
  std::uint32_t old_rights = field(group_at + 2, 2);
  set_field(group_at + 2, 2, field(other_at + 2, 2) & every_group);
  if (old_named_at != 0)
    set_field(old_named_at + 2, 2, field(old_named_at + 2, 2) | old_rights);
  else
    size = insert_entry(size, named_group, old_rights, page.held.group);
  return masked ? size
                : insert_entry(size, acl_mask, page.held.mode >> 3 & 7, no_id);
}

// The page's access control list given to the copy: where the copy's
// group is another, rebuilt by move_group_rights from the page's list, or
// from the list its bits stand for. Where the file system keeps no list,
// and the page has none, the bits alone (mode_for).
bool copy_access_acl(const Page& page, bool listed, const Temporary& temporary,
                     int copy) {
  ssize_t read = -1;
  if (listed &&
      (read = ::fgetxattr(::fileno(page.file), access_acl.data(), value.data(),
                          value.size() - 2 * acl_entry)) < 0 &&
      !read_passed_over(::fileno(page.file), access_acl))
    return false;
  bool has_acl = read >= 0;
  std::size_t size = has_acl ? static_cast<std::size_t>(read) : acl_header;
  if (!has_acl) {
    set_field(0, acl_header, 2);
    size = insert_entry(size, user_obj, page.held.mode >> 6 & 7, no_id);
    size = insert_entry(size, group_obj, page.held.mode >> 3 & 7, no_id);
    size = insert_entry(size, other, page.held.mode & 7, no_id);
  }
  if (!temporary.held.group_kept) size = move_group_rights(size, page);
  if (::fsetxattr(copy, access_acl.data(), value.data(), size, 0) == 0)
    return true;
  if (!passed_over(access_acl, has_acl)) return false;
  if (::fchmod(copy, mode_for(page, temporary)) == 0) return true;
  keep_reason();
  return false;
}
#endif

}  // namespace

bool give_ownership(int fd, const struct stat& created, const Page& page,
                    Temporary& temporary) {
  CopyHeld& held = temporary.held;
  held.owner_kept = created.st_uid == page.held.owner ||
                    ::fchown(fd, page.held.owner, static_cast<gid_t>(-1)) == 0;
  held.owner_refused = held.owner_kept ? 0 : errno;
  held.group_kept = true;
  if (!held.owner_kept) return may_not_give(held.owner_refused);
  held.group_kept = created.st_gid == page.held.group ||
                    ::fchown(fd, static_cast<uid_t>(-1), page.held.group) == 0;
  return held.group_kept || may_not_give(errno);
}

// In an order that never opens the page to anyone nor locks its owner
// out: the extended attributes but the access control list; those the
// copy has and the page lacks (an access control list inherited from the
// folder) removed; the permission bits (only the owner's while a list is
// still to come, which gives the group's and others' rights); the list.
bool copy_attributes(const Page& page, const Temporary& temporary, int copy) {
  mode_t mode = mode_for(page, temporary);
#ifdef CALPAGE_HAVE_XATTR
  int fd = ::fileno(page.file);
  std::string_view names;
  if (!attribute_names(fd, page_names, names) ||
      !copy_extended_attributes(fd, names, copy) ||
      !remove_inherited_attributes(names, copy))
    return false;
  bool listed = lists(names, access_acl);
  if (listed || !temporary.held.group_kept) {
    if (::fchmod(copy, mode & ~mode_t{S_IRWXG | S_IRWXO}) == 0)
      return copy_access_acl(page, listed, temporary, copy);
    keep_reason();
    return false;
  }
#endif
  if (::fchmod(copy, mode) == 0) return true;
  keep_reason();
  return false;
}

#ifdef CALPAGE_HAVE_XATTR
bool acl_not_kept(const Page& /*page*/) { return false; }
#else
// True when reading a list failed because the file system keeps none.
[[maybe_unused]] static bool keeps_no_acls(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL ||
         error == ENOSYS;
}

bool acl_not_kept(const Page& page) {
  int fd = ::fileno(page.file);
#if defined(CALPAGE_HAVE_ACL_EXTENDED_NP)
  // macOS: any extended entry at all.
  acl_t acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (acl == nullptr) return errno != ENOENT && !keeps_no_acls(errno);
  ::acl_free(acl);
  return true;
#elif defined(CALPAGE_HAVE_ACL_IS_TRIVIAL_NP)
  // The BSDs: NFSv4 or POSIX.1e lists, trivial where the bits say it all.
  acl_type_t type;
  if (::fpathconf(fd, _PC_ACL_NFS4) > 0)
    type = ACL_TYPE_NFS4;
  else if (::fpathconf(fd, _PC_ACL_EXTENDED) > 0)
    type = ACL_TYPE_ACCESS;
  else
    return false;
  acl_t acl = ::acl_get_fd_np(fd, type);
  if (acl == nullptr) return !keeps_no_acls(errno);
  int trivial = 0;
  bool beyond_bits = ::acl_is_trivial_np(acl, &trivial) != 0 || trivial == 0;
  ::acl_free(acl);
  return beyond_bits;
#else
  (void)fd;
  return false;
#endif
}
#endif

}  // namespace platform::posix

namespace platform {

using namespace posix;

namespace {

std::array<gid_t, 65536> member_groups;

// True when a file this process makes in the page's folder can be of the
// page's group: the group it takes there (the folder's, where it is
// set-group-ID), or one the process is a member of; the super-user gives
// any.
bool may_give_group(const Page& page) {
  struct stat folder {};
  bool inherited = ::fstatat(page.held.directory, ".", &folder, 0) == 0 &&
                   (folder.st_mode & S_ISGID) != 0;
  if (::geteuid() == 0 ||
      (inherited ? folder.st_gid : ::getegid()) == page.held.group)
    return true;
  int count =
      ::getgroups(static_cast<int>(member_groups.size()), member_groups.data());
  return std::count(member_groups.begin(),
                    member_groups.begin() + std::max(count, 0),
                    page.held.group) > 0;
}

}  // namespace

Ownership look_at_ownership(const Page& page) {
  uid_t runner = ::geteuid();
  Ownership ownership{.owner_changes = runner != 0 && runner != page.held.owner,
                      .group_changes = !may_give_group(page),
                      .group_bits = (page.held.mode & S_IRWXG) != 0,
                      .owner = page.held.owner,
                      .group = page.held.group,
                      .runner = runner};
  if (ownership.owner_changes || !ownership.group_changes) return ownership;
#ifdef CALPAGE_HAVE_XATTR
  ownership.acls =
      ::fgetxattr(::fileno(page.file), access_acl.data(), nullptr, 0) >= 0 ||
      passed_over(access_acl, true);
  if (!ownership.acls) ownership.reason = failure_reason();
#else
  keep_reason(ENOTSUP);
  ownership.acls = false;
  ownership.reason = failure_reason();
#endif
  return ownership;
}

bool rights_kept(const Page& /*page*/, const Temporary& temporary) {
  if (temporary.held.owner_kept) return true;
  keep_reason(temporary.held.owner_refused);
  return false;
}

}  // namespace platform
