// What a file's change time stands for beyond its content: its mode,
// owner, group and extended attributes (the access control list among
// them). A rename moves the change time; a run that looks at the page it
// read once the page's name has moved on compares this instead.
#ifndef CALPAGE_REPLACE_POSIX_ATTRIBUTE_STAMP_H
#define CALPAGE_REPLACE_POSIX_ATTRIBUTE_STAMP_H

#include <cstdint>

namespace platform::posix {

struct AttributeStamp {
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // A digest of every extended attribute's name and value, in the order
  // the file system lists them.
  std::uint64_t attributes = 0;
  friend bool operator==(const AttributeStamp&,
                         const AttributeStamp&) = default;
};

// Reads the stamp of the open file fd; false, with the reason kept, when
// its status or attributes cannot be read.
bool stamp_of(int fd, AttributeStamp& stamp);

}  // namespace platform::posix

#endif
