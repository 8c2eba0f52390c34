// File operations on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <array>
#include <cstring>
#include <string_view>

#include "page_updater/platform.h"

namespace platform {

namespace {

// How many symbolic links a page name may pass through, as the kernel
// allows.
constexpr int max_link_hops = 40;

FileIdentity identity_from(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

FileState state_from(const struct stat& status) {
  return {identity_from(status), static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
              status.st_mtim.tv_nsec};
}

bool copy_path(std::string_view path, std::span<char> buffer) {
  if (path.size() >= buffer.size()) return false;
  std::memcpy(buffer.data(), path.data(), path.size());
  buffer[path.size()] = '\0';
  return true;
}

// Replaces the symbolic link at path, in place, by the path it points to,
// read relative to the link's own directory.
bool follow_link(std::span<char> path) {
  std::array<char, max_path> link;
  ssize_t length = ::readlink(path.data(), link.data(), sizeof link);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link)
    return false;
  std::string_view points_to(link.data(), static_cast<std::size_t>(length));
  if (points_to.front() == '/') return copy_path(points_to, path);
  std::size_t directory_length = file_name_start(path.data());
  if (directory_length + points_to.size() >= path.size()) return false;
  std::memcpy(path.data() + directory_length, points_to.data(),
              points_to.size());
  path[directory_length + points_to.size()] = '\0';
  return true;
}

// Follows path, in place, through symbolic links to the file they name.
bool resolve_links(std::span<char> path) {
  for (int hops = 0; hops <= max_link_hops; ++hops) {
    struct stat status;
    if (::lstat(path.data(), &status) != 0) return false;
    if (!S_ISLNK(status.st_mode)) return true;
    if (!follow_link(path)) return false;
  }
  return false;
}

// True while name names the file of that identity.
bool names(const char* name, const FileIdentity& identity) {
  struct stat named;
  return ::lstat(name, &named) == 0 && identity_from(named) == identity;
}

// True when status is of a regular file other than the page.
bool is_stale_candidate(const struct stat& status, const FileIdentity& page) {
  return S_ISREG(status.st_mode) && identity_from(status) != page;
}

// Removes a regular file left at name by a run that is over: never the
// page, never a file that a run at work holds, never anything but a
// regular file, and never a file that took the name meanwhile. It is
// looked at before it is opened, so that a FIFO or a device is never
// opened, and again once open, for a file that took the name in between.
bool remove_stale(const char* name, const FileIdentity& page) {
  struct stat named;
  if (::lstat(name, &named) != 0 || !is_stale_candidate(named, page))
    return false;
  int fd =
      ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened;
  bool removed = ::fstat(fd, &opened) == 0 &&
                 is_stale_candidate(opened, page) &&
                 ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 names(name, identity_from(opened)) && ::unlink(name) == 0;
  ::close(fd);
  return removed;
}

// Creates name for this run alone: fails when it exists, or when another
// run took the new file from the name before this one held it.
int create_exclusive(const char* name) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
  if (fd < 0) return -1;
  struct stat created;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &created) != 0 ||
      !names(name, identity_from(created))) {
    ::close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

// Sets every extended attribute of from, the access control list among
// them, on to. Only attributes that need privileges the process may lack
// are allowed to fail.
bool copy_extended_attributes([[maybe_unused]] int from,
                              [[maybe_unused]] int to) {
#ifdef __linux__
  static std::array<char, 65536> names;
  static std::array<char, 65536> value;
  ssize_t length = ::flistxattr(from, names.data(), sizeof names);
  if (length < 0) return errno == ENOTSUP;
  for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    std::string_view space(name);
    bool privileged =
        space.starts_with("security.") || space.starts_with("trusted.");
    ssize_t size = ::fgetxattr(from, name, value.data(), sizeof value);
    bool copied =
        size >= 0 && ::fsetxattr(to, name, value.data(),
                                 static_cast<std::size_t>(size), 0) == 0;
    if (!copied && !privileged) return false;
  }
#endif
  return true;
}

// Makes a rename in the directory that holds name durable.
void sync_directory_of(const char* name) {
  std::array<char, max_path> directory;
  std::string_view path(name);
  std::size_t start = file_name_start(path);
  std::string_view dir = start == 0 ? "." : path.substr(0, start);
  if (!copy_path(dir, directory)) return;
  int fd = ::open(directory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool is_separator(PathChar c) { return c == '/'; }

std::size_t file_name_start(PathView path) {
  std::size_t slash = path.rfind('/');
  return slash == PathView::npos ? 0 : slash + 1;
}

PageOpen open_page(const char* name, std::span<char> target, OpenedPage& page) {
  if (!copy_path(name, target)) return PageOpen::name_too_long;
  int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PageOpen::cannot_open;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return PageOpen::not_a_regular_file;
  }
  std::FILE* file = resolve_links(target) ? ::fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    ::close(fd);
    return PageOpen::cannot_open;
  }
  page = {file, state_from(status)};
  return PageOpen::opened;
}

std::FILE* create_temporary(const char* name, const FileIdentity& page) {
  int fd = create_exclusive(name);
  if (fd < 0 && errno == EEXIST && remove_stale(name, page))
    fd = create_exclusive(name);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool copy_attributes(std::FILE* page, std::FILE* file) {
  struct stat status;
  if (::fstat(::fileno(page), &status) != 0) return false;
  int fd = ::fileno(file);
  mode_t mode = status.st_mode & 07777;
  // Ownership first: changing it can clear the set-ID bits. Bits meant for
  // an owner or group the file cannot have are not given to another.
  if (::fchown(fd, status.st_uid, status.st_gid) != 0) {
    mode &= ~S_ISUID;
    if (::fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0)
      mode &= ~(S_ISGID | S_IRWXG);
  }
  // The access control list rewrites the group bits, so it comes after.
  return ::fchmod(fd, mode) == 0 &&
         copy_extended_attributes(::fileno(page), fd);
}

bool sync(std::FILE* file) {
  return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

bool unchanged(const char* name, const FileState& state) {
  struct stat status;
  return ::stat(name, &status) == 0 && state_from(status) == state;
}

// The temporary file stays open, and so locked, until it has the page's
// name.
Replacement replace(std::FILE* temporary, const char* from, const char* to) {
  if (std::rename(from, to) != 0) {
    std::fclose(temporary);
    return Replacement::rename_failed;
  }
  sync_directory_of(to);
  return std::fclose(temporary) == 0 ? Replacement::done
                                     : Replacement::close_failed;
}

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

bool local_time_now(std::tm& local) {
  static bool zone_read = false;
  if (!zone_read) {
    ::tzset();
    zone_read = true;
  }
  std::time_t now = std::time(nullptr);
  return now != static_cast<std::time_t>(-1) &&
         ::localtime_r(&now, &local) != nullptr;
}

const char* text_of(const char* argument, std::span<char>) { return argument; }

void write_message(const char* format, std::va_list args) {
  std::vfprintf(stdout, format, args);
  std::fflush(stdout);
}

std::ptrdiff_t read_descriptor(std::FILE* file, std::span<char> buffer) {
  return ::read(::fileno(file), buffer.data(), buffer.size());
}

bool write_descriptor(std::FILE* file, std::string_view bytes) {
  int fd = ::fileno(file);
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace platform
