// The file operations that differ between platforms. One source file per
// platform implements them.
#ifndef CALPAGE_PLATFORM_H
#define CALPAGE_PLATFORM_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

namespace platform {

// The longest path name the platform takes, its terminator included.
#ifdef _WIN32
inline constexpr std::size_t max_path = 260;
#else
inline constexpr std::size_t max_path = PATH_MAX;
#endif

// What makes a file itself, whatever names it has.
struct FileIdentity {
  std::uint64_t volume;
  std::uint64_t index;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const char* name);
std::optional<FileIdentity> identity_of(std::FILE* file);

// Opens name for binary reading.
std::FILE* open_for_reading(const char* name);

// Opens name for binary writing, creating it if it is missing, without
// following a symbolic link at name and without emptying it. A new file
// is created no more open to others than page.
std::FILE* open_for_writing(const char* name, std::FILE* page);

// Empties an open file.
bool truncate(std::FILE* file);

// Gives file the permission bits, owner and group of page, as far as the
// platform and the process allow.
void copy_attributes(std::FILE* page, std::FILE* file);

// Writes what the system holds of file to disk.
bool sync(std::FILE* file);

// Puts the file named from in the place of the file named to, in one step
// that leaves to either old or new, and makes the change durable.
bool replace(const char* from, const char* to);

// Breaks time down into the local date; false when the platform's calendar
// cannot represent it.
bool to_local_time(std::time_t time, std::tm& local);

}  // namespace platform

#endif
