// The month table: one HTML table for the month of a local date, with at
// most one day shown in red, plainly or as a link.
#ifndef CALPAGE_MONTH_TABLE_H
#define CALPAGE_MONTH_TABLE_H

#include <string_view>

#include "month_table/text_output.h"

// A date broken down by the local-time conversion of the platform.
struct LocalDate {
  int day;              // day of the month, 1 to 31
  int month;            // 0 to 11, January is 0
  int year_since_1900;  // calendar year minus 1900
  int weekday;          // 0 to 6, Sunday is 0
};

// How each line of a table ends.
enum class LineEnd { lf, crlf };

// Writes the table for the month of date into out. The day equal to
// highlighted_day is shown in red, the day equal to linked_day in red as a
// link to url; 0 marks neither.
void write_month_table(const LocalDate& date, TextOutput& out,
                       int highlighted_day, int linked_day,
                       std::string_view url, LineEnd line_end);

#endif
