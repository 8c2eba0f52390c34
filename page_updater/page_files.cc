// Opening and finishing the page and its temporary file.
#include "page_updater/page_files.h"

#include <cstring>
#include <optional>

#include "page_updater/platform.h"

namespace {

constexpr std::string_view temporary_suffix = ".tmp";

}  // namespace

bool copy_name(std::string_view name, std::span<char> buffer) {
  if (name.size() >= buffer.size()) return false;
  std::memcpy(buffer.data(), name.data(), name.size());
  buffer[name.size()] = '\0';
  return true;
}

bool derive_temporary_name(std::string_view page_name, std::span<char> buffer) {
  std::size_t kept = page_name.size() >= temporary_suffix.size()
                         ? page_name.size() - temporary_suffix.size()
                         : page_name.size();
  if (kept + temporary_suffix.size() >= buffer.size()) return false;
  std::memcpy(buffer.data(), page_name.data(), kept);
  std::memcpy(buffer.data() + kept, temporary_suffix.data(),
              temporary_suffix.size());
  buffer[kept + temporary_suffix.size()] = '\0';
  return true;
}

File open_page(const char* name) {
  return File(platform::open_for_reading(name));
}

// The identity is checked before the open, so that the page is never
// opened for writing, and again after it, for a file that took the name
// in between.
File open_temporary(const char* name, std::FILE* page) {
  std::optional<platform::FileIdentity> page_identity =
      platform::identity_of(page);
  if (!page_identity || platform::identity_of(name) == page_identity)
    return File();
  File temporary(platform::open_for_writing(name, page));
  if (!temporary) return File();
  std::optional<platform::FileIdentity> identity =
      platform::identity_of(temporary.get());
  if (!identity || *identity == *page_identity ||
      !platform::truncate(temporary.get()))
    return File();
  return temporary;
}

bool finish_temporary(File& temporary, OutputStream& out, std::FILE* page,
                      bool replacing) {
  bool written = out.flush();
  if (written && replacing) {
    platform::copy_attributes(page, temporary.get());
    written = platform::sync(temporary.get());
  }
  return temporary.close() && written;
}
