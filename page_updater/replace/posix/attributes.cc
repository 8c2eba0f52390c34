// The page's attributes given to the copy. Extended attributes, and the
// access control list among them, are Linux's calls.
#include "page_updater/replace/posix/attributes.h"

#include <errno.h>
#include <sys/stat.h>
#ifdef CALPAGE_HAVE_XATTR
#include <sys/xattr.h>
#elif defined(CALPAGE_HAVE_ACL_EXTENDED_NP) || \
    defined(CALPAGE_HAVE_ACL_IS_TRIVIAL_NP)
#include <sys/acl.h>
#endif

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

// The permission bits the copy takes: with a group that could not be
// kept, no set-group-ID bit, no group bits, and "other" no more than the
// old group had.
mode_t mode_for(mode_t page_mode, const Temporary& temporary) {
  mode_t mode = page_mode & 07777;
  if (!temporary.held.group_kept) {
    mode_t group_as_other = (mode & S_IRWXG) >> 3;
    mode &=
        static_cast<mode_t>(~(S_ISGID | S_IRWXG | S_IRWXO)) | group_as_other;
  }
  return mode;
}

// Gives the file one of the page's owner and group: kept, or not where
// the process may not give it (EPERM; EINVAL for an ID the user namespace
// does not map), with that error kept in refused; false, with the reason
// kept, on any other error.
bool give_id(int fd, uid_t owner, gid_t group, bool& kept, int& refused) {
  kept = ::fchown(fd, owner, group) == 0;
  if (kept) return true;
  refused = errno;
  if (errno == EPERM || errno == EINVAL) return true;
  keep_reason();
  return false;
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

// One entry of an access control list, as it is read and written.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t rights;
  std::uint32_t id;
};
constexpr std::uint16_t acl_user_obj = 0x01;
constexpr std::uint16_t acl_group = 0x08;
constexpr std::uint32_t acl_no_id = 0xffffffff;
constexpr std::size_t max_acl_entries = 65536 / acl_entry_size;

// The entries of the list being rebuilt.
std::array<AclEntry, max_acl_entries + 2> acl_entries;

// The access control list that the bits of mode stand for.
std::size_t entries_of_mode(mode_t mode) {
  acl_entries[0] = {acl_user_obj, static_cast<std::uint16_t>(mode >> 6 & 7),
                    acl_no_id};
  acl_entries[1] = {acl_group_obj, static_cast<std::uint16_t>(mode >> 3 & 7),
                    acl_no_id};
  acl_entries[2] = {acl_other, static_cast<std::uint16_t>(mode & 7), acl_no_id};
  return 3;
}

std::size_t entries_of(std::span<const char> acl) {
  std::size_t count = 0;
  for (std::size_t at = acl_header_size;
       at + acl_entry_size <= acl.size() && count < max_acl_entries;
       at += acl_entry_size) {
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(
          static_cast<unsigned char>(acl[at + i]));
    };
    acl_entries[count++] = {
        acl_field(acl, at), acl_field(acl, at + 2),
        byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24};
  }
  return count;
}

// Writes the entries, in the kernel's order, into buffer; the list's size.
std::size_t write_entries(std::size_t count, std::span<char> buffer) {
  std::sort(acl_entries.begin(),
            acl_entries.begin() + static_cast<std::ptrdiff_t>(count),
            [](const AclEntry& a, const AclEntry& b) {
              return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
            });
  std::array<char, acl_header_size> version{2, 0, 0, 0};
  std::copy(version.begin(), version.end(), buffer.begin());
  std::size_t at = acl_header_size;
  for (std::size_t i = 0; i < count; ++i, at += acl_entry_size) {
    const AclEntry& e = acl_entries[i];
    const std::uint32_t fields[] = {e.tag, e.rights, e.id};
    buffer[at] = static_cast<char>(fields[0] & 0xff);
    buffer[at + 1] = static_cast<char>(fields[0] >> 8 & 0xff);
    buffer[at + 2] = static_cast<char>(fields[1] & 0xff);
    buffer[at + 3] = static_cast<char>(fields[1] >> 8 & 0xff);
    for (int b = 0; b < 4; ++b)
      buffer[at + 4 + static_cast<std::size_t>(b)] =
          static_cast<char>(fields[2] >> (8 * b) & 0xff);
  }
  return at;
}

// Where the copy's group is another than the page's (new_group, not
// old_group), the old group's rights go to an entry naming it, merged with
// one that named it already, so that its members keep what they had. The
// copy's group gets what it had as a named group, or else no more than
// "other" had and than any group's entry gives: a member of it, who was
// "other" or a member of those groups, gains nothing. The mask stays, so
// that an entry it masked stays masked (a list of the bits alone gets the
// old group's bits as its mask). While the bits give the group nothing
// (the mask is empty) the kernel looks at no entry, and tells the old
// group's members apart by the bits alone, which now stand for the copy's
// group: there "other" keeps no more than the old group had, nothing.
std::size_t move_group_rights(std::size_t count, mode_t page_mode,
                              std::uint32_t old_group,
                              std::uint32_t new_group) {
  if ((page_mode & S_IRWXG) == 0) {
    for (std::size_t i = 0; i < count; ++i)
      if (acl_entries[i].tag == acl_other) acl_entries[i].rights = 0;
    return count;
  }
  std::uint16_t other_rights = 0;
  std::uint16_t old_group_rights = 0;
  std::uint16_t every_group = 7;  // what each group's entry gives
  int new_group_named = -1;       // the copy's group's own rights, if named
  bool masked = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const AclEntry& e = acl_entries[i];
    if (e.tag == acl_other) other_rights = e.rights;
    if (e.tag == acl_mask) masked = true;
    if (e.tag == acl_group_obj || e.tag == acl_group) every_group &= e.rights;
    if (e.tag == acl_group_obj || (e.tag == acl_group && e.id == old_group)) {
      old_group_rights |= e.rights;
      continue;
    }
    if (e.tag == acl_group && e.id == new_group) {
      new_group_named = e.rights;
      continue;
    }
    acl_entries[kept++] = e;
  }
  if (!masked)
    acl_entries[kept++] = {
        acl_mask, static_cast<std::uint16_t>(page_mode >> 3 & 7), acl_no_id};
  acl_entries[kept++] = {acl_group, old_group_rights, old_group};
  acl_entries[kept++] = {
      acl_group_obj,
      new_group_named >= 0
          ? static_cast<std::uint16_t>(new_group_named)
          : static_cast<std::uint16_t>(other_rights & every_group),
      acl_no_id};
  return kept;
}

// The names of the page's attributes, of the copy's, and one value.
std::array<char, 65536> page_attribute_names;
std::array<char, 65536> copy_attribute_names;
std::array<char, 65536> attribute_value;

// True when the page's file system keeps access control lists, as the
// look for the page's list tells: there or absent (ENODATA).
bool keeps_acls(int page) {
  if (::fgetxattr(page, access_acl.data(), nullptr, 0) >= 0 || errno == ENODATA)
    return true;
  keep_reason();
  return false;
}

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

// The page's access control list; where the copy's group is another,
// rebuilt from the page's list or its bits by move_group_rights. Where the
// file system takes no list, the bits alone: no group bits, and "other"
// no more than the old group had.
bool copy_access_acl(const Page& page, bool has_acl, const Temporary& temporary,
                     int copy) {
  auto page_mode = static_cast<mode_t>(page.held.mode);
  std::size_t size = 0;
  if (has_acl) {
    ssize_t read = ::fgetxattr(::fileno(page.file), access_acl.data(),
                               attribute_value.data(), sizeof attribute_value);
    if (read < 0) {
      keep_reason();
      return false;
    }
    size = static_cast<std::size_t>(read);
  }
  if (!temporary.held.group_kept) {
    std::size_t count = has_acl ? entries_of({attribute_value.data(), size})
                                : entries_of_mode(page_mode);
    if (count + 2 > max_acl_entries) {
      keep_reason(E2BIG);
      return false;
    }
    struct stat copied {};
    if (::fstat(copy, &copied) != 0) {
      keep_reason();
      return false;
    }
    count = move_group_rights(count, page_mode, page.held.group, copied.st_gid);
    size = write_entries(count, attribute_value);
  }
  if (::fsetxattr(copy, access_acl.data(), attribute_value.data(), size, 0) ==
      0)
    return true;
  if (!has_acl && errno == EOPNOTSUPP &&
      ::fchmod(copy, mode_for(page_mode, temporary)) == 0)
    return true;
  keep_reason();
  return false;
}

#endif

}  // namespace

bool give_ownership(int fd, const struct stat& created, const Page& page,
                    Temporary& temporary) {
  CopyHeld& held = temporary.held;
  held.owner_kept = held.group_kept = true;
  held.owner_refused = 0;
  if (created.st_uid != page.held.owner &&
      !give_id(fd, page.held.owner, static_cast<gid_t>(-1), held.owner_kept,
               held.owner_refused))
    return false;
  if (!held.owner_kept) return true;
  int group_refused = 0;
  return created.st_gid == page.held.group ||
         give_id(fd, static_cast<uid_t>(-1), page.held.group, held.group_kept,
                 group_refused);
}

#ifdef CALPAGE_HAVE_XATTR
// In an order that never opens the page to anyone nor locks its owner
// out: extended attributes but the access control list, then what the
// page lacks removed, then the permission bits (only the owner's while an
// access control list is still to come, which gives the group's and
// others' rights), then the access control list.
bool copy_attributes(const Page& page, const Temporary& temporary, int copy) {
  int fd = ::fileno(page.file);
  std::string_view names;
  if (!attribute_names(fd, page_attribute_names, names) ||
      !copy_extended_attributes(fd, names, copy) ||
      !remove_inherited_attributes(names, copy))
    return false;
  bool has_acl = lists(names, access_acl);
  bool with_acl = has_acl || !temporary.held.group_kept;
  mode_t mode = mode_for(page.held.mode, temporary);
  mode_t owner_only = mode & static_cast<mode_t>(~(S_IRWXG | S_IRWXO));
  if (::fchmod(copy, with_acl ? owner_only : mode) != 0) {
    keep_reason();
    return false;
  }
  return !with_acl || copy_access_acl(page, has_acl, temporary, copy);
}
bool acl_not_kept(const Page& /*page*/) { return false; }
#else
// Systems without Linux's extended-attribute calls: the bits alone.
bool copy_attributes(const Page& page, const Temporary& temporary, int copy) {
  if (::fchmod(copy,
               mode_for(static_cast<mode_t>(page.held.mode), temporary)) == 0)
    return true;
  keep_reason();
  return false;
}

namespace {

// True when an error of reading a file's access control list says that its
// file system keeps none.
[[maybe_unused]] bool keeps_no_acls(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL ||
         error == ENOSYS;
}

}  // namespace

// True when the page carries an access control list beyond its bits, which
// this build cannot give the copy, or one that cannot be read.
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
  // A system without access control lists.
  (void)fd;
  return false;
#endif
}
#endif

}  // namespace platform::posix

namespace platform {

using namespace posix;

namespace {

// The groups this process is a member of.
std::array<gid_t, 65536> member_groups;

// True when a file made in the page's folder by this process can be of the
// page's group: the group it takes there, or one the process is a member
// of (the super-user gives any).
bool may_give_group(const Page& page) {
  gid_t group = page.held.group;
  struct stat folder {};
  bool inherited = ::fstatat(page.held.directory, ".", &folder, 0) == 0 &&
                   (folder.st_mode & S_ISGID) != 0;
  if (::geteuid() == 0 || (inherited ? folder.st_gid : ::getegid()) == group)
    return true;
  int count =
      ::getgroups(static_cast<int>(member_groups.size()), member_groups.data());
  std::span<const gid_t> groups(member_groups.data(),
                                static_cast<std::size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

Ownership look_at_ownership(const Page& page) {
  Ownership ownership;
  ownership.owner = page.held.owner;
  ownership.group = page.held.group;
  ownership.runner = ::geteuid();
  ownership.owner_changes =
      ownership.runner != 0 && ownership.runner != page.held.owner;
  ownership.group_changes = !may_give_group(page);
  ownership.group_bits = (page.held.mode & S_IRWXG) != 0;
  if (!ownership.owner_changes && ownership.group_changes) {
#ifdef CALPAGE_HAVE_XATTR
    ownership.acls = keeps_acls(::fileno(page.file));
    if (!ownership.acls) ownership.reason = failure_reason();
#else
    keep_reason(ENOTSUP);
    ownership.acls = false;
    ownership.reason = failure_reason();
#endif
  }
  return ownership;
}

bool rights_kept(const Page& /*page*/, const Temporary& temporary) {
  if (temporary.held.owner_kept) return true;
  keep_reason(temporary.held.owner_refused);
  return false;
}

}  // namespace platform
