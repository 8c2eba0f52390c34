// The temporary file's name.
#include "page_updater/page/temporary_name.h"

#include <algorithm>

namespace {

// Single characters rather than a string literal, so std::size counts four and no terminator.
constexpr platform::PathChar temporary_suffix[] = {'.', 't', 'm', 'p'};

}  // namespace

bool derive_temporary_name(platform::PathView page_name,
                           std::span<platform::PathChar> buffer) {
  std::size_t file_name_length =
      page_name.size() - platform::file_name_start(page_name);
  // Measuring the file name alone keeps the cut out of the directory: "d/cal.htm" gives
  // "d/cal.tmp", "d/a.b" gives "d/a.b.tmp".
  std::size_t kept = file_name_length >= std::size(temporary_suffix)
                         ? page_name.size() - std::size(temporary_suffix)
                         : page_name.size();
  // Equality fails too, as the terminator needs one more place; buffer is then untouched.
  if (kept + std::size(temporary_suffix) >= buffer.size()) return false;
  auto out = std::copy_n(page_name.begin(), kept, buffer.begin());
  out =
      std::copy(std::begin(temporary_suffix), std::end(temporary_suffix), out);
  *out = '\0';
  return true;
}
