// A file's mode, owner, group and extended attributes, as one stamp.
#include "page_updater/replace/posix/attribute_stamp.h"

#include <errno.h>
#include <sys/stat.h>
#ifdef CALPAGE_HAVE_XATTR
#include <sys/xattr.h>
#endif

#include <array>
#include <string_view>

#include "page_updater/replace/posix/files.h"

namespace platform::posix {

namespace {

// FNV-1a, 64 bits: a change of any byte changes the digest.
constexpr std::uint64_t digest_start = 14695981039346656037ULL;

[[maybe_unused]] std::uint64_t digest(std::uint64_t sum,
                                      std::string_view bytes) {
  for (char byte : bytes) {
    sum ^= static_cast<unsigned char>(byte);
    sum *= 1099511628211ULL;
  }
  return sum;
}

#ifdef CALPAGE_HAVE_XATTR
// The kernel's limits on a list of names and on one value.
std::array<char, 65536> names_buffer;
std::array<char, 65536> value_buffer;

// The digest of every attribute's name and value; false when they cannot
// be read (a file system that keeps none has none).
bool attributes_digest(int fd, std::uint64_t& sum) {
  sum = digest_start;
  ssize_t length = ::flistxattr(fd, names_buffer.data(), names_buffer.size());
  if (length < 0) {
    if (errno == ENOTSUP) return true;
    keep_reason();
    return false;
  }
  std::string_view names(names_buffer.data(), static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < names.size();) {
    std::string_view name(names.data() + at);
    at += name.size() + 1;
    ssize_t size =
        ::fgetxattr(fd, name.data(), value_buffer.data(), value_buffer.size());
    // An attribute removed since the list was read is a change too.
    std::string_view value =
        size < 0 ? std::string_view("\0\1", 2)
                 : std::string_view(value_buffer.data(),
                                    static_cast<std::size_t>(size));
    if (size < 0 && errno != ENODATA) {
      keep_reason();
      return false;
    }
    sum = digest(sum, std::string_view(name.data(), name.size() + 1));
    sum = digest(sum, std::string_view(reinterpret_cast<const char*>(&size),
                                       sizeof size));
    sum = digest(sum, value);
  }
  return true;
}
#else
bool attributes_digest(int, std::uint64_t& sum) {
  sum = digest_start;
  return true;
}
#endif

}  // namespace

bool stamp_of(int fd, AttributeStamp& stamp) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    keep_reason();
    return false;
  }
  stamp.mode = static_cast<std::uint32_t>(status.st_mode);
  stamp.owner = static_cast<std::uint32_t>(status.st_uid);
  stamp.group = static_cast<std::uint32_t>(status.st_gid);
  return attributes_digest(fd, stamp.attributes);
}

}  // namespace platform::posix
