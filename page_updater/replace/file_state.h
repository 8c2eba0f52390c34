// What makes a file itself, and the state a run checks again before it
// replaces the page.
#ifndef CALPAGE_REPLACE_FILE_STATE_H
#define CALPAGE_REPLACE_FILE_STATE_H

#include <compare>
#include <cstdint>

namespace platform {

// What makes a file itself, whatever names it has.
struct FileIdentity {
  std::uint64_t volume;
  std::uint64_t index_high;  // the upper half of a 128-bit file ID, or 0
  std::uint64_t index;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A moment of a file's life, seconds and nanoseconds kept apart, so that
// any time the file system can store compares exactly.
struct FileTime {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What a run checks again before it replaces the page: the same file, of
// the same size, written and changed (its attributes included) at the same
// times.
struct FileState {
  FileIdentity identity;
  std::uint64_t size;
  FileTime modified;
  FileTime changed;  // status change; Windows: its change time where known
  friend bool operator==(const FileState&, const FileState&) = default;
};

}  // namespace platform

#endif
