// The near misses of markers: a line that is no marker but within three
// edits of one, and where it differs; findings go to a CheckReport.
#ifndef CALPAGE_PAGE_NEAR_MISS_H
#define CALPAGE_PAGE_NEAR_MISS_H

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Where the findings go: one a call, with the number of the line it is on.
class CheckReport {
 public:
  virtual void finding(std::uint64_t line, std::string_view text) = 0;

 protected:
  ~CheckReport() = default;
};

// A finding's text, put together in fixed storage.
class FindingText {
 public:
  FindingText& operator<<(std::string_view text) {
    std::size_t taken = std::min(text.size(), sizeof text_ - length_);
    std::copy_n(text.begin(), taken, text_.begin() + length_);
    length_ += taken;
    return *this;
  }
  FindingText& operator<<(std::uint64_t number) {
    char digits[24];
    auto* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return *this << std::string_view(digits,
                                     static_cast<std::size_t>(end - digits));
  }
  std::string_view text() const { return {text_.data(), length_}; }

 private:
  std::array<char, 160> text_{};
  std::size_t length_ = 0;
};

// Reports, once for the piece, a marker or a near miss after a CR that no
// LF follows, from from on.
void report_lone_cr(std::string_view piece, std::size_t from,
                    std::uint64_t line, CheckReport& report);

// Reports the markers and near misses on the rest of a line from from on;
// after_start when a start marker, or a near miss of one, stands before
// them on the line.
void report_rest_of_line(std::string_view piece, std::size_t from,
                         bool after_start, std::uint64_t line,
                         CheckReport& report);

// Reports a piece that is no marker but within three edits of one (its
// first character at column of its line), and what follows on its line.
void report_near_miss(std::string_view piece, std::uint64_t line,
                      std::uint64_t column, CheckReport& report);

// Reports a marker line whose comment closes with "--&gt;".
void report_escaped_close(std::string_view piece, std::uint64_t line,
                          CheckReport& report);

#endif
