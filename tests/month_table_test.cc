#include "month_table/month_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "test_support.h"

namespace {

// A table read back: its title and its week rows. A cell is "" when blank,
// "N" for a plain day, "*N" for a highlighted one and "@N" for a linked one.
struct ParsedTable {
  std::string title;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> hrefs;
};

std::string heading_for(const std::string& title) {
  return "<table><tr>\n"
         "<td align=\"center\" colspan=\"7\"><nobr><b>" +
         title +
         "</b></nobr></td>\n"
         "</tr>\n<tr>\n"
         "<td align=\"right\">S</td>\n<td align=\"right\">M</td>\n"
         "<td align=\"right\">T</td>\n<td align=\"right\">W</td>\n"
         "<td align=\"right\">T</td>\n<td align=\"right\">F</td>\n"
         "<td align=\"right\">S</td>\n</tr>\n<tr>\n";
}

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::string take_until(std::string_view& text, std::string_view end) {
  std::size_t at = text.find(end);
  if (at == std::string_view::npos) at = text.size();
  std::string taken(text.substr(0, at));
  text.remove_prefix(std::min(text.size(), at + end.size()));
  return taken;
}

std::string marked(char mark, std::string day) {
  day.insert(day.begin(), mark);
  return day;
}

// Reads a table written with LF line ends; any markup out of place fails
// the test.
ParsedTable parse_table(std::string_view text) {
  ParsedTable table;
  std::string_view title_start = "<td align=\"center\" colspan=\"7\"><nobr><b>";
  std::size_t at = text.find(title_start);
  if (at == std::string_view::npos) {
    ADD_FAILURE() << "no title in " << text;
    return table;
  }
  std::string_view rest = text.substr(at + title_start.size());
  table.title = take_until(rest, "</b>");
  std::string heading = heading_for(table.title);
  if (!text.starts_with(heading)) {
    ADD_FAILURE() << "heading differs:\n" << text;
    return table;
  }
  text.remove_prefix(heading.size());
  std::vector<std::string> row;
  while (!text.empty()) {
    if (take(text, "</tr>\n")) {
      table.rows.push_back(row);
      row.clear();
      if (take(text, "</table>\n")) break;
      if (!take(text, "<tr>\n")) {
        ADD_FAILURE() << "bad row break before: " << text.substr(0, 40);
        break;
      }
    } else if (take(text, "<td>&nbsp;</td>\n")) {
      row.push_back("");
    } else if (take(text, "<td align=\"right\"><font color=FF0000>")) {
      row.push_back(marked('*', take_until(text, "</font></td>\n")));
    } else if (take(text, "<td align=\"right\"><a href=\"")) {
      table.hrefs.push_back(take_until(text, "\"><font color=FF0000>"));
      row.push_back(marked('@', take_until(text, "</font></a></td>\n")));
    } else if (take(text, "<td align=\"right\">")) {
      row.push_back(take_until(text, "</td>\n"));
    } else {
      ADD_FAILURE() << "unexpected markup: " << text.substr(0, 40);
      break;
    }
  }
  EXPECT_TRUE(text.empty()) << "text after the table: " << text;
  return table;
}

// The week rows of a month as a calendar computed with std::chrono lays
// them out, marks left off.
std::vector<std::vector<std::string>> expected_rows(int year, unsigned month) {
  using namespace std::chrono;
  year_month first{std::chrono::year(year), std::chrono::month(month)};
  unsigned lead = weekday(sys_days(first / 1)).c_encoding();
  unsigned length = static_cast<unsigned>((first / last).day());
  std::vector<std::vector<std::string>> rows(1);
  for (unsigned i = 0; i < lead; ++i) rows.back().push_back("");
  for (unsigned day = 1; day <= length; ++day) {
    if (rows.back().size() == 7) rows.emplace_back();
    rows.back().push_back(std::to_string(day));
  }
  while (rows.back().size() < 7) rows.back().push_back("");
  return rows;
}

std::vector<std::vector<std::string>> without_marks(
    std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows)
    for (std::string& cell : row)
      if (!cell.empty() && (cell[0] == '*' || cell[0] == '@')) cell.erase(0, 1);
  return rows;
}

std::vector<std::string> marked_cells(const ParsedTable& table) {
  std::vector<std::string> marked;
  for (const auto& row : table.rows)
    for (const std::string& cell : row)
      if (!cell.empty() && (cell[0] == '*' || cell[0] == '@'))
        marked.push_back(cell);
  return marked;
}

TEST(MonthTable, WritesMarch2025ByteForByte) {
  std::string expected = heading_for("March 2025");
  for (int i = 0; i < 6; ++i) expected += "<td>&nbsp;</td>\n";
  for (int day = 1; day <= 31; ++day) {
    if (day == 15)
      expected += "<td align=\"right\"><font color=FF0000>15</font></td>\n";
    else
      expected += "<td align=\"right\">" + std::to_string(day) + "</td>\n";
    if (day == 1 || day == 8 || day == 15 || day == 22 || day == 29)
      expected += "</tr>\n<tr>\n";
  }
  for (int i = 0; i < 5; ++i) expected += "<td>&nbsp;</td>\n";
  expected += "</tr>\n</table>\n";

  EXPECT_EQ(table_for(date_of(2025, 3, 15)), expected);
  EXPECT_EQ(heading_for("%s %d").size(), 271u);
}

// The last week's row is closed by the closing, so a month whose last day
// is a Saturday has no empty row after it.
TEST(MonthTable, EndsAMonthThatEndsOnSaturdayWithItsLastDay) {
  std::string table = table_for(date_of(2015, 2, 14));
  EXPECT_TRUE(table.ends_with(
      "<td align=\"right\">27</td>\n<td align=\"right\">28</td>\n"
      "</tr>\n</table>\n"))
      << table;
}

struct MonthCase {
  int year;
  unsigned month;
  unsigned day;
  const char* title;
  int length;
  bool ends_on_saturday;
};

void PrintTo(const MonthCase& c, std::ostream* os) {
  *os << c.year << "-" << c.month << "-" << c.day;
}

class MonthTableCase : public ::testing::TestWithParam<MonthCase> {};

TEST_P(MonthTableCase, HasTitleLengthAndLayout) {
  const MonthCase& c = GetParam();
  ParsedTable table = parse_table(table_for(date_of(c.year, c.month, c.day)));
  EXPECT_EQ(table.title, c.title);
  EXPECT_EQ(without_marks(table.rows), expected_rows(c.year, c.month));
  EXPECT_EQ(table.rows.back().size(), 7u);
  EXPECT_EQ(without_marks(table.rows).back().back() == std::to_string(c.length),
            c.ends_on_saturday);
  int days = 0;
  for (const auto& row : table.rows)
    for (const std::string& cell : row) days += !cell.empty();
  EXPECT_EQ(days, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Months, MonthTableCase,
    ::testing::Values(
        // February 2015 starts on a Sunday: on the 1st the lead comes out
        // as 0, on the 7th as 7; both start the first row with day 1.
        MonthCase{2015, 2, 1, "February 2015", 28, true},
        MonthCase{2015, 2, 7, "February 2015", 28, true},
        MonthCase{2026, 11, 1, "November 2026", 30, false},
        MonthCase{2026, 11, 28, "November 2026", 30, false},
        MonthCase{2024, 2, 29, "February 2024", 29, false},
        MonthCase{2023, 2, 10, "February 2023", 28, false},
        MonthCase{2100, 2, 10, "February 2100", 28, false},
        MonthCase{2000, 2, 10, "February 2000", 29, false},
        MonthCase{2026, 9, 30, "September 2026", 30, false},
        MonthCase{2025, 5, 31, "May 2025", 31, true},
        MonthCase{1900, 1, 1, "January 1900", 31, false},
        MonthCase{12345, 6, 1, "June 12345", 30, true}));

// Every month from 1970 to 2100, with every one of its days as today:
// the layout matches std::chrono's calendar and only today is marked.
TEST(MonthTable, LaysOutEveryMonthLikeChrono) {
  using namespace std::chrono;
  for (int year = 1970; year <= 2100; ++year) {
    for (unsigned month = 1; month <= 12; ++month) {
      auto rows = expected_rows(year, month);
      year_month ym{std::chrono::year(year), std::chrono::month(month)};
      unsigned length = static_cast<unsigned>((ym / last).day());
      for (unsigned day = 1; day <= length; ++day) {
        ParsedTable table = parse_table(table_for(date_of(year, month, day)));
        ASSERT_EQ(without_marks(table.rows), rows)
            << year << "-" << month << "-" << day;
        ASSERT_EQ(marked_cells(table),
                  std::vector<std::string>{marked('*', std::to_string(day))})
            << year << "-" << month << "-" << day;
      }
    }
  }
}

TEST(MonthTable, MarksTheHighlightedOrLinkedDayOnly) {
  struct {
    int highlighted;
    int linked;
    std::vector<std::string> marked;
  } cases[] = {
      {12, 0, {"*12"}},       {0, 12, {"@12"}}, {0, 0, {}},
      {12, 12, {"*12"}},  // the highlighted day is tested first
      {3, 30, {"*3", "@30"}},
  };
  for (const auto& c : cases) {
    StringOutput out;
    write_month_table(date_of(2026, 4, 12), out, c.highlighted, c.linked,
                      "http://example.org/", LineEnd::lf);
    ParsedTable table = parse_table(out.text());
    EXPECT_EQ(marked_cells(table), c.marked)
        << c.highlighted << " " << c.linked;
    EXPECT_EQ(table.hrefs.size(), c.linked && c.linked != c.highlighted)
        << "the URL stands only in the linked cell";
  }
}

TEST(MonthTable, EscapesTheUrlAsAnAttributeValue) {
  struct {
    std::string_view url;
    std::string_view attribute;
  } cases[] = {
      {"http://example.org/day?d=1&m=2", "http://example.org/day?d=1&amp;m=2"},
      {"\"><script>alert('x')</script>",
       "&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
      {"caf\xc3\xa9 x%20y", "caf\xc3\xa9 x%20y"},
  };
  for (const auto& c : cases) {
    ParsedTable table =
        parse_table(table_for(date_of(2026, 12, 22), Mode::link, c.url));
    ASSERT_EQ(table.hrefs.size(), 1u);
    EXPECT_EQ(table.hrefs[0], c.attribute) << c.url;
  }
}

TEST(MonthTable, EndsEveryLineInCrLfWhenAsked) {
  for (Mode mode : {Mode::highlight, Mode::link}) {
    LocalDate date = date_of(2015, 2, 14);
    std::string lf = table_for(date, mode, "u", LineEnd::lf);
    std::string crlf = table_for(date, mode, "u", LineEnd::crlf);
    std::string expected;
    for (char c : lf)
      expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(crlf, expected);
  }
}

#ifndef _WIN32

// The page tidy checks: HTML 4.01 Transitional, the dialect of the table's
// align, font and nobr.
std::string page_of_tables(std::string_view tables) {
  return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
         "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
         "<html><head><title>Calendar</title></head><body>\n" +
         std::string(tables) + "</body></html>\n";
}

// What tidy says of the markup as it was made and is kept: the table has
// no summary, the colour is "FF0000" without "#", nobr is no W3C element.
bool kept_by_design(std::string_view message) {
  for (std::string_view known : {
           "Warning: <table> lacks \"summary\" attribute",
           "Warning: <font> attribute \"color\" had invalid value "
           "\"FF0000\" and has been replaced",
           "Warning: <nobr> is not approved by W3C",
       })
    if (message == known) return true;
  return false;
}

using MonthTableHtmlTest = TempDirTest;

// Every month from 1990 to 2040, with a highlighted and a linked day, is
// HTML that tidy finds no error in, nor any warning but those the markup
// has by design: no stray end tag, no empty row. The markup is the same
// on every platform; this runs where tidy does.
TEST_F(MonthTableHtmlTest, EveryMonthFrom1990To2040IsValidHtml) {
  if (!tool_available("tidy -v"))
    GTEST_SKIP() << "tidy is not installed (Debian: tidy)";
  // The years side by side, each in files of its own.
  side_by_side(2040 - 1990 + 1, [&](std::size_t number) {
    const int year = 1990 + static_cast<int>(number);
    fs::path page = path("calendar-" + std::to_string(year) + ".htm");
    fs::path report = scratch("tidy-" + std::to_string(year) + ".txt");
    std::string tables;
    for (unsigned month = 1; month <= 12; ++month) {
      using namespace std::chrono;
      year_month ym{std::chrono::year(year), std::chrono::month(month)};
      int last_day = static_cast<int>(static_cast<unsigned>((ym / last).day()));
      StringOutput out;
      write_month_table(date_of(year, month, 1), out, 1, last_day,
                        "https://example.org/diary?d=1&m=2", LineEnd::lf);
      tables += out.text();
    }
    write_file(page, page_of_tables(tables));
    std::string command =
        "tidy -q -e '" + page.string() + "' > '" + report.string() + "' 2>&1";
    int status = std::system(command.c_str());
    // 0: nothing to say, 1: warnings, 2: errors.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 2) << command;
    EXPECT_NE(WEXITSTATUS(status), 2) << year << ": tidy finds errors";
    std::istringstream lines(read_file(report));
    for (std::string line; std::getline(lines, line);) {
      // "line 3 column 1 - Warning: ..."
      std::size_t dash = line.find(" - ");
      std::string_view message = line;
      if (dash != std::string::npos) message.remove_prefix(dash + 3);
      EXPECT_TRUE(kept_by_design(message)) << year << ": " << line;
    }
  });
}

#endif

}  // namespace
