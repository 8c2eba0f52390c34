// Stand-ins the scan and the table writer are given in tests: an output
// that collects into a string and a clock that tells a fixed date.
#ifndef CALPAGE_TEST_DOUBLES_H
#define CALPAGE_TEST_DOUBLES_H

#include <optional>
#include <string>
#include <string_view>

#include "month_table/month_table.h"
#include "page_updater/page/marker_scan.h"

// Collects what is written into a string.
class StringOutput final : public TextOutput {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Always tells the same date, or none.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::optional<LocalDate> date) : date_(date) {}
  std::optional<LocalDate> local_date() const override { return date_; }

 private:
  std::optional<LocalDate> date_;
};

#endif
