/*
 * Feeds pages held in memory through update_page and checks two results of each scan: the bytes
 * written and the ScanOutcome returned. scan() builds the path a page takes, from a file stream
 * through InputStream and update_page into StringOutput. Most behaviour is pinned by the rows of
 * scan_cases, whose expected pages name tables by placeholder and are filled in by expand() when
 * the test runs. The single tests after them cover what depends on the clock, the mode or memory
 * use. Dates come from a Clock passed in, so no result depends on the day the tests run.
 */
#include "page_updater/page/marker_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "page_updater/page/streams.h"
#include "test_support.h"

namespace {

const LocalDate fixed_date = date_of(2026, 12, 22);

// Tells a different date at every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::vector<LocalDate> dates) : dates_(dates) {}
  std::optional<LocalDate> local_date() const override {
    // at() throws when the dates run out, so a scan that reads the clock more often than the test
    // planned fails instead of reusing a date.
    return dates_.at(static_cast<std::size_t>(next_++));
  }
  int readings() const { return next_; }

 private:
  std::vector<LocalDate> dates_;
  // Mutable because local_date() is const yet has to move on; it is both the index of the next
  // date and the count of readings so far.
  mutable int next_ = 0;
};

struct Scan {
  ScanOutcome outcome;
  std::string output;
};

// Runs one scan over page and returns what it wrote together with its outcome. A read failure is
// reported through EXPECT, so the test fails but the result still comes back for the caller's own
// checks.
Scan scan(std::string_view page, const Clock& clock,
          Mode mode = Mode::highlight, std::string_view url = "") {
  File file = stream_holding(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  StringOutput out;
  ScanOutcome outcome = update_page(in, out, mode, url, clock);
  EXPECT_FALSE(in.failed());
  return {outcome, out.text()};
}

// Stands for the table of fixed_date in an expected page: {T} with LF line
// ends, {C} with CR LF.
std::string expand(std::string_view text) {
  std::string expanded;
  // substr(i, 3) may come out shorter near the end, which then matches no placeholder and is
  // copied byte by byte. After a match, i += 2 and the loop's own ++i step over the three
  // characters.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "{T}") {
      expanded += table_for(fixed_date);
      i += 2;
    } else if (text.substr(i, 3) == "{C}") {
      expanded += table_for(fixed_date, Mode::highlight, "", LineEnd::crlf);
      i += 2;
    } else {
      expanded += text[i];
    }
  }
  return expanded;
}

// The outcome is separate from the text: a table is written as soon as a start marker line has
// passed, so an unclosed block has {T} in expected and still gives keep_page. In these cases
// replace_page needs at least one block and an end marker for the last one opened.
struct ScanCase {
  const char* name;
  std::string page;
  std::string expected;  // with {T} and {C} for tables
  ScanOutcome outcome;
};

// Both strings must stand above scan_cases, which is initialized after them in order of
// definition. The cases count on pieces of 4096 bytes: long_text spans two (4096 + 904), and
// one_piece fills one exactly.
const std::string long_text(5000, 'x');
const std::string one_piece(4096, 'y');

// A start marker line length bytes long, its line end included.
std::string long_start(std::size_t length, std::string_view line_end) {
  // The fixed text is 27 bytes and the z's make up the rest: for 4097 with CR LF that is 4068,
  // which puts CR at byte 4096 and LF at 4097. length must be at least 27 plus the line end, or
  // the unsigned subtraction wraps around.
  std::string line = "<!-- Insert Calender Below ";
  line.append(length - line.size() - line_end.size(), 'z');
  return line.append(line_end);
}

// Strings with a NUL inside are built with an explicit length, as the plain constructor would stop
// at the NUL; change the text and the count must follow. Literals are split after \xa0 because the
// B of "Below" would be read as another hex digit. After one_piece a marker begins a new piece and
// counts; after one_piece.substr(1), 4095 bytes, its first byte still belongs to the piece before,
// so it is text.
const ScanCase scan_cases[] = {
    {"one block", "a\n" + start + "old\nolder\n" + end + "b\n",
     "a\n" + start + "{T}" + end + "b\n", ScanOutcome::replace_page},
    {"lower case and comment left open",
     "<!-- insert calender below \nold\n<!-- insert calender above \n",
     "<!-- insert calender below \n{T}<!-- insert calender above \n",
     ScanOutcome::replace_page},
    {"mixed case, anything after the marker",
     "<!-- INSERT cAlEnDeR BELOW x\nold\n<!-- Insert Calender ABOVE -->x\n",
     "<!-- INSERT cAlEnDeR BELOW x\n{T}<!-- Insert Calender ABOVE -->x\n",
     ScanOutcome::replace_page},
    {"near misses are text",
     " " + start + "\t" + start + "<!-- Insert Calendar Below -->\n" +
         "<!-- Insert Calender Below-->\n<!-- Insert Calender Below\n" +
         "<!-- Insert Calender\xc2\xa0" + "Below -->\n" +
         std::string("<!-- Insert \0alender Below -->\n", 31) + end,
     " " + start + "\t" + start + "<!-- Insert Calendar Below -->\n" +
         "<!-- Insert Calender Below-->\n<!-- Insert Calender Below\n" +
         "<!-- Insert Calender\xc2\xa0" + "Below -->\n" +
         std::string("<!-- Insert \0alender Below -->\n", 31) + end,
     ScanOutcome::keep_page},
    {"empty block", start + end, start + "{T}" + end,
     ScanOutcome::replace_page},
    {"end marker alone", "a\n" + end + "b\n", "a\n" + end + "b\n",
     ScanOutcome::keep_page},
    {"start marker inside a block is content",
     start + "old\n" + start + "old\n" + end, start + "{T}" + end,
     ScanOutcome::replace_page},
    {"markers on one line make no block",
     "<!-- Insert Calender Below --><!-- Insert Calender Above -->\nold\n",
     "<!-- Insert Calender Below --><!-- Insert Calender Above -->\n{T}",
     ScanOutcome::keep_page},
    {"unclosed block", "a\n" + start + "old\nolder\n", "a\n" + start + "{T}",
     ScanOutcome::keep_page},
    {"unclosed marker as the last line", "a\n" + start, "a\n" + start + "{T}",
     ScanOutcome::keep_page},
    {"unclosed block after a closed one",
     start + "x\n" + end + "b\n" + start + "y\nz\n",
     start + "{T}" + end + "b\n" + start + "{T}", ScanOutcome::keep_page},
    {"last line without newline", start + end + "tail",
     start + "{T}" + end + "tail", ScanOutcome::replace_page},
    {"end marker without newline", start + "old\n<!-- Insert Calender Above ",
     start + "{T}<!-- Insert Calender Above ", ScanOutcome::replace_page},
    {"empty page", "", "", ScanOutcome::keep_page},
    {"long line outside a block", long_text + "\n" + start + end + long_text,
     long_text + "\n" + start + "{T}" + end + long_text,
     ScanOutcome::replace_page},
    {"long line inside a block",
     start + long_text + "\n" + long_text + "\n" + end, start + "{T}" + end,
     ScanOutcome::replace_page},
    {"marker starts a later piece of a long line",
     one_piece + start + "old\n" + end, one_piece + start + "{T}" + end,
     ScanOutcome::replace_page},
    {"marker past the start of a piece is text",
     one_piece.substr(1) + start + "old\n" + end,
     one_piece.substr(1) + start + "old\n" + end, ScanOutcome::keep_page},
    {"NUL, Ctrl-Z and lone CR outside blocks",
     std::string("a\0b\n\x1a z\n\rc\rd\n", 13) + start + end +
         std::string("\0\x1a\r", 3),
     std::string("a\0b\n\x1a z\n\rc\rd\n", 13) + start + "{T}" + end +
         std::string("\0\x1a\r", 3),
     ScanOutcome::replace_page},
    {"CR LF page gets a CR LF table",
     "a\r\n<!-- Insert Calender Below -->\r\nold\r\n"
     "<!-- Insert Calender Above -->\r\nb\r\n",
     "a\r\n<!-- Insert Calender Below -->\r\n{C}"
     "<!-- Insert Calender Above -->\r\nb\r\n",
     ScanOutcome::replace_page},
    {"lone CR before the newline is no CR LF",
     "<!-- Insert Calender Below -->\r\r\n" + end,
     "<!-- Insert Calender Below -->\r\r\n{C}" + end,
     ScanOutcome::replace_page},
    // A start marker line longer than a piece reaches the output whole, and
    // the table follows its own line end, even when a piece ends between
    // its CR and LF.
    {"start marker line of 4096 bytes",
     long_start(4096, "\n") + "old\n" + end + "b\n",
     long_start(4096, "\n") + "{T}" + end + "b\n", ScanOutcome::replace_page},
    {"start marker line of 4097 bytes",
     long_start(4097, "\n") + "old\n" + end + "b\n",
     long_start(4097, "\n") + "{T}" + end + "b\n", ScanOutcome::replace_page},
    {"start marker line of 10000 bytes",
     long_start(10000, "\n") + "old\n" + end,
     long_start(10000, "\n") + "{T}" + end, ScanOutcome::replace_page},
    {"CR LF start marker line of 4096 bytes",
     long_start(4096, "\r\n") + "old\r\n" + end,
     long_start(4096, "\r\n") + "{C}" + end, ScanOutcome::replace_page},
    {"CR LF start marker line of 4097 bytes, split between CR and LF",
     long_start(4097, "\r\n") + "old\r\n" + end,
     long_start(4097, "\r\n") + "{C}" + end, ScanOutcome::replace_page},
    {"CR LF start marker line of 10000 bytes",
     long_start(10000, "\r\n") + "old\r\n" + end,
     long_start(10000, "\r\n") + "{C}" + end, ScanOutcome::replace_page},
    {"long start marker line that ends the page", "a\n" + long_start(5000, ""),
     "a\n" + long_start(5000, "") + "{T}", ScanOutcome::keep_page},
    {"bytes above 127", "caf\xc3\xa9\n" + start + "\xff\xfe\n" + end + "\x80",
     "caf\xc3\xa9\n" + start + "{T}" + end + "\x80", ScanOutcome::replace_page},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ScanCase; without
// it a failure would show the struct as raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanCaseTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanCaseTest, CopiesAndRenews) {
  const ScanCase& c = GetParam();
  FixedClock clock(fixed_date);
  Scan result = scan(c.page, clock);
  EXPECT_EQ(result.output, expand(c.expected)) << c.name;
  EXPECT_EQ(result.outcome, c.outcome) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Pages, ScanCaseTest, ::testing::ValuesIn(scan_cases),
                         [](const auto& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so "one
                           // block" becomes one_block. Two case names that differ only in
                           // punctuation would become the same name, which GoogleTest rejects.
                           for (char c : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c))
                                         ? c
                                         : '_';
                           return name;
                         });

TEST(UpdatePage, ReadsTheClockAnewForEveryBlock) {
  LocalDate first = date_of(2026, 12, 31);
  LocalDate second = date_of(2027, 1, 1);
  // The two dates lie on either side of midnight at New Year, so the tables differ in month and
  // year, and a date kept from the first block would show in the second.
  SteppingClock clock({first, second});
  Scan result = scan(start + end + "x\n" + start + "old\n" + end, clock);
  EXPECT_EQ(clock.readings(), 2);
  EXPECT_EQ(result.output, start + table_for(first) + end + "x\n" + start +
                               table_for(second) + end);
  EXPECT_EQ(result.outcome, ScanOutcome::replace_page);
}

TEST(UpdatePage, LinksTodayInLinkMode) {
  FixedClock clock(fixed_date);
  for (std::string_view url : {"http://example.org/?a=1&b=2", ""}) {
    Scan result = scan(start + "old\n" + end, clock, Mode::link, url);
    // The expected table is made with the same mode and url, so this checks that update_page hands
    // both on, an empty url included; the markup itself is not examined here.
    EXPECT_EQ(result.output,
              start + table_for(fixed_date, Mode::link, url) + end);
  }
}

TEST(UpdatePage, WritesNoTableWithoutALocalDate) {
  FixedClock clock(std::nullopt);
  Scan result = scan("a\n" + start + "old\n" + end + "b\n", clock);
  EXPECT_EQ(result.outcome, ScanOutcome::no_local_date);
  // The start marker line is already out when the clock is found to have no date, and nothing
  // follows it: the output is a cut-off page, not one to put in place of the original.
  EXPECT_EQ(result.output, "a\n" + start);

  // The same clock does no harm to a page without a block, since no table needs a date there.
  Scan no_block = scan("a\nb\n", clock);
  EXPECT_EQ(no_block.outcome, ScanOutcome::keep_page);
  EXPECT_EQ(no_block.output, "a\nb\n");
}

// The scan of a page with many blocks and long lines allocates nothing:
// the probe, a program of its own, counts malloc while it runs one.
TEST_F(TempDirTest, TheScanAllocatesNothing) {
  // The probe takes the place of the usual binary and gets no arguments; its exit status is
  // checked as well as its count.
  RunResult probe = run_calpage(
      {}, {.directory = dir_, .binary = CALPAGE_ALLOCATION_PROBE}, "probe");
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.output, "0 allocations" + newline);
}

}  // namespace
