// Feeds arbitrary bytes as a page through the marker scan, in both modes,
// and checks the result against a model of the page convention written
// apart from the scan:
//   1. the output is the input with every block's content replaced by one
//      table: outside blocks nothing is lost or changed;
//   2. the scan asks to replace the page exactly when a block closed and
//      none was left open;
//   3. every table is well formed: title, weekday row, rows of seven, day
//      cells 1 to the month's length, exactly today marked;
//   4. --check's verdict is the scan's, and each of its findings names a
//      line of the page.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page_updater/page/marker_scan.h"
#include "page_updater/page/page_check.h"
#include "page_updater/page/streams.h"
#include "test_doubles.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

struct Day {
  int year;
  unsigned month;
  unsigned day;
};

// Months that start on each weekday, a leap February, one ending on a
// Saturday, and September.
constexpr Day days[] = {{2015, 2, 7}, {2024, 2, 29}, {2025, 3, 31},
                        {2025, 5, 1}, {2026, 9, 15}, {2026, 12, 22},
                        {2100, 2, 1}, {2027, 8, 8}};
constexpr std::string_view month_names[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view url = "http://example.org/?a=1&b=\"2\"<'>";
constexpr std::string_view escaped_url =
    "http://example.org/?a=1&amp;b=&quot;2&quot;&lt;&#39;&gt;";

// The page split as the convention reads it: at each newline and after
// every 4096 bytes of a line.
std::vector<std::string_view> pieces_of(std::string_view page) {
  std::vector<std::string_view> pieces;
  while (!page.empty()) {
    std::size_t length = std::min<std::size_t>(page.size(), 4096);
    std::size_t newline = page.substr(0, length).find('\n');
    if (newline != std::string_view::npos) length = newline + 1;
    pieces.push_back(page.substr(0, length));
    page.remove_prefix(length);
  }
  return pieces;
}

bool is_marker(std::string_view piece, std::string_view word) {
  std::string expected = "<!-- insert calender " + std::string(word) + " ";
  if (piece.size() < expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(piece[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c != static_cast<unsigned char>(expected[i])) return false;
  }
  return true;
}

// What the output must be: text, or a table whose lines end as given.
struct Segment {
  std::string_view text;
  bool table;
  bool crlf;
};

struct Model {
  std::vector<Segment> segments;
  bool replace;
};

// A start marker line is kept whole, however many pieces it spans; the
// block's content starts on the next line.
Model model_of(std::string_view page) {
  Model model{{}, false};
  bool closed = false;
  bool open = false;
  std::vector<std::string_view> pieces = pieces_of(page);
  for (std::size_t i = 0; i < pieces.size() && !open; ++i) {
    if (!is_marker(pieces[i], "below")) {
      model.segments.push_back({pieces[i], false, false});
      continue;
    }
    auto line_start = static_cast<std::size_t>(pieces[i].data() - page.data());
    std::size_t newline = page.find('\n', line_start);
    std::string_view line = page.substr(
        line_start,
        newline == std::string_view::npos ? newline : newline - line_start + 1);
    model.segments.push_back({line, false, false});
    model.segments.push_back({{}, true, line.ends_with("\r\n")});
    std::size_t j = i + 1;
    while (j < pieces.size() && pieces[j].data() < line.data() + line.size())
      ++j;
    while (j < pieces.size() && !is_marker(pieces[j], "above")) ++j;
    if (j == pieces.size()) {
      open = true;
    } else {
      closed = true;
      model.segments.push_back({pieces[j], false, false});
    }
    i = j;
  }
  model.replace = closed && !open;
  return model;
}

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Reads one table from the front of out and checks it.
void check_table(std::string_view& out, const Day& today, Mode mode,
                 bool crlf) {
  std::string_view eol = crlf ? "\r\n" : "\n";
  auto line = [&](std::string_view text) {
    check(take(out, text), "table markup");
    check(take(out, eol), "table line end");
  };
  using namespace std::chrono;
  year_month month{year(today.year), std::chrono::month(today.month)};
  unsigned length = static_cast<unsigned>((month / last).day());
  unsigned lead = weekday(sys_days(month / 1)).c_encoding();

  line("<table><tr>");
  line("<td align=\"center\" colspan=\"7\"><nobr><b>" +
       std::string(month_names[today.month - 1]) + " " +
       std::to_string(today.year) + "</b></nobr></td>");
  line("</tr>");
  line("<tr>");
  for (char c : std::string_view("SMTWTFS"))
    line("<td align=\"right\">" + std::string(1, c) + "</td>");
  line("</tr>");
  line("<tr>");
  unsigned column = 0;
  for (; column < lead; ++column) line("<td>&nbsp;</td>");
  int marked = 0;
  for (unsigned day = 1; day <= length; ++day) {
    std::string number = std::to_string(day);
    std::string highlighted =
        "<td align=\"right\"><font color=FF0000>" + number + "</font></td>";
    std::string linked = "<td align=\"right\"><a href=\"" +
                         std::string(escaped_url) + "\"><font color=FF0000>" +
                         number + "</font></a></td>";
    std::string plain = "<td align=\"right\">" + number + "</td>";
    if (day == today.day) {
      line(mode == Mode::highlight ? highlighted : linked);
      ++marked;
    } else {
      line(plain);
    }
    if (++column == 7 && day < length) {
      line("</tr>");
      line("<tr>");
    }
    column %= 7;
  }
  check(marked == 1, "exactly one day marked");
  if (column != 0)
    for (; column < 7; ++column) line("<td>&nbsp;</td>");
  line("</tr>");
  line("</table>");
}

// The page as a stream. The stream reads its file's descriptor, so the
// page is a file, if only in memory.
// Owns a FILE*, closed when it goes.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File page_file(std::string_view page) {
  int fd = memfd_create("page", MFD_CLOEXEC);
  check(fd >= 0, "page file");
  check(write(fd, page.data(), page.size()) ==
                static_cast<ssize_t>(page.size()) &&
            lseek(fd, 0, SEEK_SET) == 0,
        "page written");
  File file(fdopen(fd, "rb"));
  check(static_cast<bool>(file), "page stream");
  return file;
}

// Takes the check's findings, each of which must name a line of the page.
class LineCheckingReport final : public CheckReport {
 public:
  explicit LineCheckingReport(std::uint64_t lines) : lines_(lines) {}
  void finding(std::uint64_t line, std::string_view text) override {
    check(line >= 1 && line <= lines_, "a finding names a line of the page");
    check(!text.empty(), "a finding says something");
  }

 private:
  std::uint64_t lines_;
};

void check_check(std::string_view page) {
  File file = page_file(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  LineCheckingReport report(
      static_cast<std::uint64_t>(std::count(page.begin(), page.end(), '\n')) +
      1);
  CheckResult result = check_page(in, report);
  check(!in.failed(), "no read error in the check");
  check(result.renews() == model_of(page).replace,
        "the check's verdict is the scan's");
}

void check_scan(std::string_view page, const Day& today, Mode mode) {
  File file = page_file(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  StringOutput output;
  std::chrono::year_month_day date{std::chrono::year(today.year),
                                   std::chrono::month(today.month),
                                   std::chrono::day(today.day)};
  FixedClock clock(LocalDate{
      static_cast<int>(today.day), static_cast<int>(today.month) - 1,
      today.year - 1900,
      static_cast<int>(
          std::chrono::weekday(std::chrono::sys_days(date)).c_encoding())});
  ScanOutcome outcome = update_page(in, output, mode, url, clock);
  check(!in.failed(), "no read error");

  Model model = model_of(page);
  check((outcome == ScanOutcome::replace_page) == model.replace,
        "replace exactly when a block closed and none stayed open");
  std::string_view out = output.text();
  for (const Segment& segment : model.segments) {
    if (segment.table)
      check_table(out, today, mode, segment.crlf);
    else
      check(take(out, segment.text), "text outside blocks kept");
  }
  check(out.empty(), "nothing more in the output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const Day& today = days[size ? data[0] % std::size(days) : 0];
  std::string_view page = size ? input.substr(1) : input;
  check_scan(page, today, Mode::highlight);
  check_scan(page, today, Mode::link);
  check_check(page);
  return 0;
}
