// The marker scan: copies a page and renews every marked block in it with
// the current month's table.
#ifndef CALPAGE_PAGE_MARKER_SCAN_H
#define CALPAGE_PAGE_MARKER_SCAN_H

#include <cstddef>
#include <optional>
#include <string_view>

#include "month_table/month_table.h"
#include "page_updater/page/streams.h"

// Today in red, or today in red as a link.
enum class Mode { highlight, link };

// Tells the scan the local date, once for every block.
class Clock {
 public:
  // Empty when the current time has no local date on this platform.
  virtual std::optional<LocalDate> local_date() const = 0;

 protected:
  ~Clock() = default;
};

// The platform's clock under its local time-zone rules.
class SystemClock final : public Clock {
 public:
  std::optional<LocalDate> local_date() const override;
};

// What the run is to do with the page after the scan.
enum class ScanOutcome {
  keep_page,      // no block closed, or one never closed
  replace_page,   // a block closed and none was left open
  no_local_date,  // the clock could not be read; the output is incomplete
};

// A line that opens or closes a block starts with one of these, in any case
// of the letters.
inline constexpr std::string_view start_marker = "<!-- Insert Calender Below ";
inline constexpr std::string_view end_marker = "<!-- Insert Calender Above ";

// The longest piece the scan reads at once; a marker is looked for at the
// start of every piece.
inline constexpr std::size_t longest_piece = 4096;

// True when piece starts with marker, the letters A to Z in either case.
bool starts_with_marker(std::string_view piece, std::string_view marker);

// Copies in to out, writing a table for clock's date into every block.
// In link mode today links to url. Writes only to out, closes neither.
ScanOutcome update_page(InputStream& in, TextOutput& out, Mode mode,
                        std::string_view url, const Clock& clock);

#endif
