// Writes the calendar table for one month.
#include "month_table/month_table.h"

#include <array>
#include <charconv>

namespace {

constexpr std::array<std::string_view, 12> month_names = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

constexpr std::array<int, 12> days_in_month = {31, 28, 31, 30, 31, 30,
                                               31, 31, 30, 31, 30, 31};

constexpr int days_in_week = 7;

// The heading after its title line: the weekday row and the start of the
// first week, one entry per line, without its line end.
constexpr std::array<std::string_view, 11> weekday_rows = {
    "</tr>",
    "<tr>",
    "<td align=\"right\">S</td>",
    "<td align=\"right\">M</td>",
    "<td align=\"right\">T</td>",
    "<td align=\"right\">W</td>",
    "<td align=\"right\">T</td>",
    "<td align=\"right\">F</td>",
    "<td align=\"right\">S</td>",
    "</tr>",
    "<tr>",
};

// Writes the parts of the markup, each line closed by the chosen line end.
class TableWriter {
 public:
  TableWriter(TextOutput& out, LineEnd line_end)
      : out_(out), line_end_(line_end == LineEnd::crlf ? "\r\n" : "\n") {}

  void text(std::string_view text) { out_.write(text); }
  void end_line() { out_.write(line_end_); }
  void line(std::string_view line_text) {
    text(line_text);
    end_line();
  }

  void number(long long value) {
    std::array<char, 24> digits;
    auto result =
        std::to_chars(digits.data(), digits.data() + sizeof digits, value);
    out_.write(
        {digits.data(), static_cast<std::size_t>(result.ptr - digits.data())});
  }

  // Writes url as an HTML attribute value.
  void attribute(std::string_view url) {
    while (!url.empty()) {
      std::size_t plain = url.find_first_of("&<>\"'");
      out_.write(url.substr(0, plain));
      if (plain == std::string_view::npos) return;
      out_.write(entity_for(url[plain]));
      url.remove_prefix(plain + 1);
    }
  }

 private:
  static std::string_view entity_for(char c) {
    switch (c) {
      case '&':
        return "&amp;";
      case '<':
        return "&lt;";
      case '>':
        return "&gt;";
      case '"':
        return "&quot;";
      default:
        return "&#39;";
    }
  }

  TextOutput& out_;
  std::string_view line_end_;
};

// Gregorian rule: every fourth year, but not centuries unless by 400.
bool is_leap_year(long long year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int month_length(int month, long long year) {
  int length = days_in_month[static_cast<std::size_t>(month)];
  if (month == 1 && is_leap_year(year)) ++length;
  return length;
}

// The title row and the weekday row, up to the first week's row.
void write_heading(TableWriter& w, std::string_view month_name,
                   long long year) {
  w.line("<table><tr>");
  w.text("<td align=\"center\" colspan=\"7\"><nobr><b>");
  w.text(month_name);
  w.text(" ");
  w.number(year);
  w.line("</b></nobr></td>");
  for (std::string_view row : weekday_rows) w.line(row);
}

void write_blank_cells(TableWriter& w, int count) {
  for (int i = 0; i < count; ++i) w.line("<td>&nbsp;</td>");
}

// The weekday column of the 1st, from the weekday of date.
int first_column(const LocalDate& date) {
  int lead = date.weekday + 1 - date.day % days_in_week;
  if (lead < 0) lead += days_in_week;
  return lead == days_in_week ? 0 : lead;
}

void write_day_cell(TableWriter& w, int day, int highlighted_day,
                    int linked_day, std::string_view url) {
  w.text("<td align=\"right\">");
  if (day == highlighted_day) {
    w.text("<font color=FF0000>");
    w.number(day);
    w.text("</font>");
  } else if (day == linked_day) {
    w.text("<a href=\"");
    w.attribute(url);
    w.text("\"><font color=FF0000>");
    w.number(day);
    w.text("</font></a>");
  } else {
    w.number(day);
  }
  w.line("</td>");
}

}  // namespace

void write_month_table(const LocalDate& date, TextOutput& out,
                       int highlighted_day, int linked_day,
                       std::string_view url, LineEnd line_end) {
  TableWriter w(out, line_end);
  long long year = date.year_since_1900 + 1900LL;
  write_heading(w, month_names[static_cast<std::size_t>(date.month)], year);

  int column = first_column(date);
  write_blank_cells(w, column);
  int length = month_length(date.month, year);
  for (int day = 1; day <= length; ++day) {
    write_day_cell(w, day, highlighted_day, linked_day, url);
    if (++column == days_in_week) {
      column = 0;
      // A new row only for days still to come: the closing ends the last.
      if (day < length) {
        w.line("</tr>");
        w.line("<tr>");
      }
    }
  }
  if (column != 0) write_blank_cells(w, days_in_week - column);
  w.line("</tr>");
  w.line("</table>");
}
