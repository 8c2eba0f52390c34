/*
 * Feeds pages built as strings to check_page and compares the findings it reports, their order and
 * its verdict with tables of expected values. check() puts a page behind an input stream, lets a
 * RecordedReport collect what is reported and hands back both findings and result. The table of
 * whole pages and the table of single lines each drive a test of their own. A third test sends the
 * same pages through update_page by way of scan_replaces(), so that the check's verdict is also
 * held against what the scan does.
 */
#include "page_updater/page/page_check.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "page_updater/page/marker_scan.h"
#include "test_support.h"

namespace {

// One reported line number with its text. The defaulted comparison needs both to match, and
// comparing two vectors of findings also compares count and order, so a test fails when the right
// findings come in the wrong order.
struct Finding {
  std::uint64_t line;
  std::string text;
  friend bool operator==(const Finding&, const Finding&) = default;
  // Lets a failed EXPECT_EQ print a finding as "3: text"; without it the test library would fall
  // back to a dump of the object's bytes.
  friend std::ostream& operator<<(std::ostream& out, const Finding& f) {
    return out << f.line << ": " << f.text;
  }
};

// Stands in for the receiver of the findings: it keeps them in the order in which check_page calls
// finding(), which is the order the tables list.
class RecordedReport final : public CheckReport {
 public:
  void finding(std::uint64_t line, std::string_view text) override {
    // The text arrives as a view, which owns nothing. The copy into a string keeps it readable
    // after the call returns, whatever becomes of the caller's characters.
    findings.push_back({line, std::string(text)});
  }
  std::vector<Finding> findings;
};

// Findings and verdict of one and the same pass over a page, so a test can compare both without
// reading the page twice.
struct Checked {
  std::vector<Finding> findings;
  CheckResult result;
};

Checked check(const std::string& page) {
  // The file and the buffer are declared before the stream that is given them, so they are
  // destroyed after it. Keep that order: the stream gets only the raw handle from file.get().
  File file = stream_holding(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  RecordedReport report;
  CheckResult result = check_page(in, report);
  // A read error could pass for a shorter page and give believable findings, so it is made a test
  // failure of its own. The expectation does not stop the function: the findings gathered so far
  // are still returned and compared.
  EXPECT_FALSE(in.failed());
  return {report.findings, result};
}

// What the marker scan itself does with the page: true when it would have
// the page replaced.
bool scan_replaces(const std::string& page) {
  File file = stream_holding(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  // The renewed page written here is dropped; only the outcome of the scan counts.
  StringOutput out;
  // The fixed date keeps the answer from depending on the day the tests are run.
  return update_page(in, out, Mode::highlight, "",
                     FixedClock(date_of(2026, 12, 22))) ==
         ScanOutcome::replace_page;
}

// Lower case here, upper case in the end marker below, and CR LF after both: the case that uses
// them expects a closed block, so neither letter case nor this line end may keep a marker from
// matching.
const std::string start_crlf = "<!-- insert calender below -->\r\n";
const std::string end_crlf = "<!-- INSERT CALENDER ABOVE -->\r\n";
const std::string opens = "start marker: a block opens";
const std::string never_closes =
    "no end marker after this start marker: a run keeps the page as it is";
const std::string closes_1 = "end marker: closes the block of line 1";
const std::string closes_2 = "end marker: closes the block of line 2";
const std::string stray_end = "end marker outside a block: it closes nothing";
const std::string utf16 =
    "the page is UTF-16 (Notepad's \"Unicode\"), in which no marker "
    "matches: save it as UTF-8";
// Expected once for a page, at the first line that holds such a CR, however many follow.
const std::string lone_cr =
    "lines end in CR alone; calpage needs LF or CR LF line ends";
// Without an LF the line goes on, so what follows this marker is still on its line. At the top of
// a page it opens a block that the CR-ended end marker cannot close; after "<div>" and a CR it
// does not start a line and opens nothing.
const std::string start_cr = "<!-- Insert Calender Below -->\r";
const std::string end_cr = "<!-- Insert Calender Above -->\r";
const std::string long_line(5000, 'x');
const std::string one_piece(longest_piece, 'x');
// A piece of 2048 letters, each two bytes in UTF-8.
std::string two_byte_letters() {
  // Two bytes are added at a time, so the loop ends on exactly 4096 only because that is even; an
  // odd length would be overshot by a byte, and the text appended would no longer start a piece.
  std::string piece;
  while (piece.size() < longest_piece) piece += "\xc3\xa9";
  return piece;
}
// With 2048 letters before it, "<!" stands at columns 2049 and 2050 and the dash at 2051, the
// column expected below; counting bytes would give 4099.
const std::string two_byte_piece = two_byte_letters();

struct Case {
  const char* name;
  std::string page;
  std::vector<Finding> findings;
  // In these cases true needs at least one closed block and none left open at the page's end: a
  // closed block followed by an open one gives false.
  bool renews;
};

// Strings at namespace level are built in the order they are defined, so those used in this table
// must stay above it. In a sum of strings, one of the first two operands must be a std::string,
// since two literals cannot be added.
const Case cases[] = {
    {"one block",
     "<p>\n" + start + "old\n" + end + "</p>\n",
     {{2, opens}, {4, closes_2}},
     true},
    {"two blocks, any case, CR LF",
     start_crlf + end_crlf + start + end,
     {{1, opens},
      {2, closes_1},
      {3, opens},
      {4, "end marker: closes the block of line 3"}},
     true},
    {"no markers",
     "<html>\n<!-- a comment -->\n<!-- Insert here -->\n",
     {},
     false},
    {"empty page", "", {}, false},
    {"a byte-order mark before the first marker",
     "\xef\xbb\xbf" + start + "old\n" + end,
     {{1, "not a start marker: a UTF-8 byte-order mark stands before it"},
      {3, stray_end}},
     false},
    {"a UTF-16 page with its byte-order mark",
     std::string("\xff\xfe<\0!\0-\0-\0 \0I\0\n\0", 16),
     {{1, utf16}},
     false},
    {"a UTF-16 page without one",
     std::string("<\0!\0-\0-\0\n\0", 10),
     {{1, utf16}},
     false},
    {"a near miss of the end marker leaves the block open",
     start + "old\n" + "<!-- Insert Calendar Above -->\n",
     {{1, opens},
      {3,
       "not an end marker: \"Calendar\" where the marker has "
       "\"Calender\""},
      {1, never_closes}},
     false},
    {"both markers on one line",
     "<!-- Insert Calender Below --><!-- Insert Calender Above -->\nrest\n",
     {{1, opens},
      {1,
       "start and end marker on one line: the end marker must start a "
       "line of its own"},
      {1, never_closes}},
     false},
    {"both markers, the start one indented",
     " <!-- Insert Calender Below --> <!-- Insert Calender Above -->\n",
     {{1, "not a start marker: blanks or tabs stand before it"},
      {1,
       "start and end marker on one line: the end marker must start a "
       "line of its own"}},
     false},
    {"a start marker with no end marker",
     start + "old\nrest\n",
     {{1, opens}, {1, never_closes}},
     false},
    {"a closed block, then one left open",
     start + end + start + "rest\n",
     {{1, opens}, {2, closes_1}, {3, opens}, {3, never_closes}},
     false},
    {"an end marker before the block",
     end + start + end,
     {{1, stray_end}, {2, opens}, {3, closes_2}},
     true},
    {"a start marker inside a block",
     start + start + end,
     {{1, opens},
      {2,
       "start marker inside a block, dropped with its content: the "
       "block of line 1"},
      {3, closes_1}},
     true},
    // A marker is looked for at the start of every 4096-byte piece, the
    // rest of a start marker's line excepted.
    {"a marker that starts a piece within a long line",
     one_piece + start + end,
     {{1, opens}, {2, closes_1}},
     true},
    {"a long line's end marker within the start marker's line",
     start.substr(0, start.size() - 1) +
         std::string(longest_piece - (start.size() - 1), 'x') + end + "rest\n",
     {{1, opens}, {1, never_closes}},
     false},
    {"lines counted past long lines",
     long_line + "\n" + start + end,
     {{2, opens}, {3, closes_2}},
     true},
    // A near miss that starts a piece is named at its column on the line,
    // counted in characters.
    {"a near miss that starts a piece within a long line of 2-byte letters",
     two_byte_piece + "<!\xe2\x80\x94 Insert Calender Below -->\n" + end,
     {{1,
       "not a start marker: column 2051: U+2014 \"\xe2\x80\x94\" where the "
       "marker has \"-\""},
      {2, stray_end}},
     false},
    // Line ends an editor hides.
    {"CR-only line ends",
     "<p>\n<div>\r" + start_cr + "old\r" + end_cr + "</div>\r",
     {{2, lone_cr}},
     false},
    {"CR-only line ends from the start marker on",
     start_cr + "old\r" + end_cr + "\n",
     {{1, opens}, {1, lone_cr}, {1, never_closes}},
     false},
    {"CR-only line ends, and a near miss on one of them",
     "<div>\r" + start_cr + "<!-- Insert Calendar Above -->\r",
     {{1, lone_cr},
      {1,
       "not an end marker: \"Calendar\" where the marker has "
       "\"Calender\""}},
     false},
    {"an HTML-escaped > after a marker",
     "<!-- Insert Calender Below --&gt;\nold\n" + end,
     {{1, opens},
      {1,
       "the comment closes with \"--&gt;\", not \"-->\": a browser hides "
       "what follows it"},
      {3, closes_1}},
     true},
};

TEST(PageCheck, ReportsEachBlockAndNearMissWithItsLine) {
  for (const Case& c : cases) {
    Checked checked = check(c.page);
    // Expectations that do not stop the test, each with the case's name, let one run show every
    // case that fails.
    EXPECT_EQ(checked.findings, c.findings) << c.name;
    EXPECT_EQ(checked.result.renews(), c.renews) << c.name;
  }
}

// A line on its own that is no marker, and what the check says of it: a
// line within three edits of a marker's first 27 characters is named, by
// the first place it differs; plain words for what stands before it and
// for "Calendar".
struct NearMiss {
  const char* name;
  // The line end is part of the string, so that a case can leave it out, as the one at the page's
  // end does.
  std::string line;
  // Several texts stand for several faults in the order reported: a byte-order mark, a blank and
  // then "Calendar" give three, what stands before the marker coming first.
  std::vector<std::string> findings;  // each on line 1; none for a line
                                      // that must not be named
};

// Which of the two prefixes is expected depends on the marker the line comes closest to: "Bellow"
// and "Beyond" are near the start marker, "ABVE" near the end marker.
const std::string not_start = "not a start marker: ";
const std::string not_end = "not an end marker: ";
// Has no column, unlike the other differences inside a marker.
const std::string calendar = "\"Calendar\" where the marker has \"Calender\"";

// Columns start at 1 and include what stands before the marker: in " <!--insert" the "i" is at
// column 6. With "<p>" before a marker, the first "<" matches and the "p" at column 2 is named.
// Some literals are split after a hex escape because the escape would otherwise swallow following
// letters that are hex digits, such as the "C" of "Calender" or the "b" of "bove"; keep those
// splits.
const NearMiss near_misses[] = {
    // What stands before a marker, in plain words, however long.
    {"a byte-order mark",
     "\xef\xbb\xbf" + start,
     {not_start + "a UTF-8 byte-order mark stands before it"}},
    {"blanks", "  " + start, {not_start + "blanks or tabs stand before it"}},
    {"a tab", "\t" + end, {not_end + "blanks or tabs stand before it"}},
    {"an indentation of eight blanks",
     "        " + start,
     {not_start + "blanks or tabs stand before it"}},
    {"a byte-order mark, a blank and Calendar",
     "\xef\xbb\xbf <!-- Insert Calendar Below -->\n",
     {not_start + "a UTF-8 byte-order mark stands before it",
      not_start + "blanks or tabs stand before it", not_start + calendar}},
    {"Calendar", "<!-- Insert Calendar Below -->\n", {not_start + calendar}},
    {"Calendar in an end marker",
     "<!-- INSERT CALENDAR ABOVE -->\n",
     {not_end + calendar}},
    // The look-alikes a word processor or a keyboard layout types.
    {"an em dash for --",
     "<!\xe2\x80\x94 Insert Calender Below \xe2\x80\x94>\n",
     {not_start +
      "column 3: U+2014 \"\xe2\x80\x94\" where the marker has \"-\""}},
    {"an en dash for --",
     "<!\xe2\x80\x93 Insert Calender Above \xe2\x80\x93>\n",
     {not_end +
      "column 3: U+2013 \"\xe2\x80\x93\" where the marker has \"-\""}},
    {"a Cyrillic e in Calender",
     "<!-- Insert Cal\xd0\xb5nder Below -->\n",
     {not_start + "column 16: U+0435 \"\xd0\xb5\" where the marker has \"e\""}},
    {"a Cyrillic C in Calender",
     "<!-- Insert \xd0\xa1"
     "alender Below -->\n",
     {not_start + "column 13: U+0421 \"\xd0\xa1\" where the marker has \"C\""}},
    {"a Greek A in Above",
     "<!-- Insert Calender \xce\x91"
     "bove -->\n",
     {not_end + "column 22: U+0391 \"\xce\x91\" where the marker has \"A\""}},
    {"a Latin-1 no-break space",
     "<!-- Insert\xa0"
     "Calender Below -->\n",
     {not_start + "column 12: byte 0xA0 where the marker has a blank"}},
    {"a UTF-8 no-break space",
     "<!-- Insert\xc2\xa0"
     "Calender Below -->\n",
     {not_start +
      "column 12: U+00A0 (no-break space) where the marker has a blank"}},
    {"a UTF-8 no-break space after the last word",
     "<!-- Insert Calender Above\xc2\xa0-->\n",
     {not_end +
      "column 27: U+00A0 (no-break space) where the marker has a blank"}},
    {"a full-width <",
     "\xef\xbc\x9c!-- Insert Calender Below -->\n",
     {not_start +
      "column 1: U+FF1C \"\xef\xbc\x9c\" where the marker has \"<\""}},
    {"a full-width !",
     "<\xef\xbc\x81-- Insert Calender Below -->\n",
     {not_start +
      "column 2: U+FF01 \"\xef\xbc\x81\" where the marker has \"!\""}},
    {"an accented e, in UTF-8",
     "<!-- Insert Calend\xc3\xa9r Below -->\n",
     {not_start + "column 19: U+00E9 \"\xc3\xa9\" where the marker has \"e\""}},
    {"an accented e, in Latin-1",
     "<!-- Insert Calend\xe9r Below -->\n",
     {not_start + "column 19: byte 0xE9 where the marker has \"e\""}},
    {"a combining accent",
     "<!-- Insert Calende\xcc\x81r Below -->\n",
     {not_start + "column 20: an extra U+0301 (a combining accent)"}},
    {"accents in Insert and Below, in Latin-1",
     "<!-- \xcensert Calender Bel\xf6w -->\n",
     {not_start + "column 6: byte 0xCE where the marker has \"I\""}},
    {"an accented e in Above",
     "<!-- Insert Calender Abov\xc3\xa9 -->\n",
     {not_end + "column 26: U+00E9 \"\xc3\xa9\" where the marker has \"e\""}},
    // Characters an editor shows as nothing.
    {"a soft hyphen within a word",
     "<!-- Insert Calen\xc2\xad"
     "der Below -->\n",
     {not_start + "column 18: an extra U+00AD (soft hyphen)"}},
    {"a soft hyphen before a word",
     "<!-- Insert Calender \xc2\xad"
     "Below -->\n",
     {not_start + "column 22: an extra U+00AD (soft hyphen)"}},
    {"a zero-width space within a word",
     "<!-- Insert Calen\xe2\x80\x8b"
     "der Below -->\n",
     {not_start + "column 18: an extra U+200B (zero-width space)"}},
    {"a zero-width joiner between words",
     "<!-- Insert\xe2\x80\x8d Calender Below -->\n",
     {not_start + "column 12: an extra U+200D (zero-width joiner)"}},
    {"a zero-width space before the marker",
     "\xe2\x80\x8b" + start,
     {not_start + "column 1: an extra U+200B (zero-width space)"}},
    {"a zero-width space after the last word",
     "<!-- Insert Calender Below\xe2\x80\x8b-->\n",
     {not_start +
      "column 27: U+200B (zero-width space) where the marker has a blank"}},
    // HTML references, as a visual editor saves a marker.
    {"an HTML-escaped <",
     "&lt;!-- Insert Calender Below --&gt;\n",
     {not_start + "column 1: \"&lt;\" where the marker has \"<\""}},
    {"&nbsp; for a blank",
     "<!--&nbsp;Insert Calender Below -->\n",
     {not_start + "column 5: \"&nbsp;\" where the marker has a blank"}},
    // Blanks and letters changed, added or left out.
    {"text before the marker",
     "<p>" + start,
     {not_start + "column 2: an extra \"p\""}},
    {"no blank after <!--",
     "<!--Insert Calender Below -->\n",
     {not_start + "column 5: a blank is missing before \"I\""}},
    {"no blank after Below",
     "<!-- Insert Calender Below-->\n",
     {not_start + "column 27: a blank is missing before \"-\""}},
    {"no blank after Above, at the line's end",
     "<!-- Insert Calender Above\r\n",
     {not_end + "column 27: a blank is missing before the line's end"}},
    {"no blank, and no line end, at the page's end",
     "<!-- Insert Calender Above",
     {not_end + "column 27: a blank is missing at the line's end"}},
    {"a word run on to the next",
     "<!-- InsertCalender Below -->\n",
     {not_start + "column 12: a blank is missing before \"C\""}},
    {"Bellow",
     "<!-- Insert Calender Bellow -->\n",
     {not_start + "column 25: an extra \"l\""}},
    {"ABVE",
     "<!-- INSERT CALENDER ABVE -->\n",
     {not_end + "column 24: \"o\" is missing before \"V\""}},
    {"Insret",
     "<!-- Insret Calender Below -->\n",
     {not_start + "column 9: \"r\" where the marker has \"e\""}},
    {"Calendr",
     "<!-- Insert Calendr Below -->\n",
     {not_start + "column 19: \"e\" is missing before \"r\""}},
    {"Calandar",
     "<!-- Insert Calandar Below -->\n",
     {not_start + "column 16: \"a\" where the marker has \"e\""}},
    {"a tab for a blank",
     "<!-- Insert\tCalender Below -->\n",
     {not_start + "column 12: a tab where the marker has a blank"}},
    {"three faults after a blank",
     " <!--insert  calender below-->\n",
     {not_start + "blanks or tabs stand before it",
      not_start + "column 6: a blank is missing before \"i\""}},
    {"Beyond, three edits from Below ",
     "<!-- Insert Calender Beyond -->\n",
     {not_start + "column 24: \"y\" where the marker has \"l\""}},
    // Lines that must not be named.
    {"ordinary text with Insert in it", "<p>Insert your name below.</p>\n", {}},
    {"another comment", "<!-- Insert image below -->\n", {}},
    {"the marker's words outside a comment", "Insert Calender Below\n", {}},
    {"Calendar and a word of its own", "<!-- Insert Calendar here -->\n", {}},
    {"four faults after a blank", " <!--insert  calendar\tbelow-->\n", {}},
    {"a marker cut short", "<!-- Insert Calender\n", {}},
    {"text before it, more than three characters", "<div>" + start, {}},
    {"an empty comment", "<!---->\n", {}},
    {"bytes that are no UTF-8", "\xfc\xfd\xfe\xff\n", {}},
    {"a blank line", "\n", {}},
};

TEST(PageCheck, NamesEachNearMissByTheFirstPlaceItDiffers) {
  for (const NearMiss& n : near_misses) {
    std::vector<Finding> findings;
    for (const std::string& text : n.findings) findings.push_back({1, text});
    Checked checked = check(n.line);
    EXPECT_EQ(checked.findings, findings) << n.name;
    // Holds for lines near an end marker and for plain text alike: no line in the table opens and
    // closes a block.
    EXPECT_FALSE(checked.result.renews()) << n.name;
  }
}

// The check's verdict is the scan's: a page it says a run renews is one
// the scan replaces, and no other.
TEST(PageCheck, AgreesWithTheScan) {
  // Each side gets a stream of its own over the same page, since reading uses a stream up.
  for (const Case& c : cases)
    EXPECT_EQ(check(c.page).result.renews(), scan_replaces(c.page)) << c.name;
  // The end marker is added to make the test tell: if the scan took a near miss for a start
  // marker, the block would now close and the page would be replaced. Without it the block would
  // stay open and the result would be false either way.
  for (const NearMiss& n : near_misses)
    EXPECT_FALSE(scan_replaces(n.line + end)) << n.name;
}

}  // namespace
