// File operations on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "page_updater/platform.h"

namespace platform {

namespace {

FileIdentity identity_from(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

// The directory that holds name, into directory; false if it does not fit.
bool directory_of(const char* name, std::span<char> directory) {
  std::string_view path(name);
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                         : slash == 0                    ? path.substr(0, 1)
                                      : path.substr(0, slash);
  if (dir.size() >= directory.size()) return false;
  std::memcpy(directory.data(), dir.data(), dir.size());
  directory[dir.size()] = '\0';
  return true;
}

// Makes a rename in the directory that holds name durable.
void sync_directory_of(const char* name) {
  std::array<char, max_path> directory;
  if (!directory_of(name, directory)) return;
  int fd = ::open(directory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<FileIdentity> identity_of(const char* name) {
  struct stat status;
  if (::stat(name, &status) != 0) return std::nullopt;
  return identity_from(status);
}

std::optional<FileIdentity> identity_of(std::FILE* file) {
  struct stat status;
  if (::fstat(::fileno(file), &status) != 0) return std::nullopt;
  return identity_from(status);
}

std::FILE* open_for_reading(const char* name) { return std::fopen(name, "rb"); }

std::FILE* open_for_writing(const char* name, std::FILE* page) {
  struct stat status;
  if (::fstat(::fileno(page), &status) != 0) return nullptr;
  mode_t mode = (status.st_mode & 0777) | S_IRUSR | S_IWUSR;
  int fd = ::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool truncate(std::FILE* file) { return ::ftruncate(::fileno(file), 0) == 0; }

void copy_attributes(std::FILE* page, std::FILE* file) {
  struct stat status;
  if (::fstat(::fileno(page), &status) != 0) return;
  int fd = ::fileno(file);
  // Ownership first: changing it can clear the set-user-ID bits.
  if (::fchown(fd, status.st_uid, status.st_gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), status.st_gid);
  }
  (void)::fchmod(fd, status.st_mode & 07777);
}

bool sync(std::FILE* file) {
  return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

bool replace(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return false;
  sync_directory_of(to);
  return true;
}

bool to_local_time(std::time_t time, std::tm& local) {
  return ::localtime_r(&time, &local) != nullptr;
}

}  // namespace platform
