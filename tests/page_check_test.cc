/*
 * Runs pages held in strings through check_page and compares what it reports, line by line, with a
 * table of expected findings. check() puts a page behind an InputStream, collects the findings in
 * a RecordedReport and returns them with the CheckResult; scan_replaces() gives the same page to
 * update_page and keeps only whether the outcome is replace_page. Both tests walk the one table,
 * so a case added there is tried against the check and against the scan. The first test holds the
 * check to the table, the second holds the check's verdict to the scan's, without looking at the
 * table's own verdict.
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

// One reported line number with its message. The table writes these by hand and RecordedReport
// builds them from the calls, so both sides of a comparison have the same type.
struct Finding {
  std::uint64_t line;
  std::string text;
  // Line and text must both match: the right message on the wrong line fails the case. The vector
  // comparison in the first test relies on this operator.
  friend bool operator==(const Finding&, const Finding&) = default;
  // GoogleTest prints a value through this operator when an expectation fails, so a mismatch reads
  // as "2: start marker: a block opens" rather than as the bytes of the struct.
  friend std::ostream& operator<<(std::ostream& out, const Finding& f) {
    return out << f.line << ": " << f.text;
  }
};

class RecordedReport final : public CheckReport {
 public:
  void finding(std::uint64_t line, std::string_view text) override {
    // The view is copied into a string of its own, because the characters it refers to need not
    // outlive this call, while the findings are compared after the check has ended.
    findings.push_back({line, std::string(text)});
  }
  std::vector<Finding> findings;
};

struct Checked {
  std::vector<Finding> findings;
  CheckResult result;
};

// Puts the page into a stream, checks it and hands back both results at once, so that a test can
// compare findings and verdict from a single pass.
Checked check(const std::string& page) {
  // The InputStream is given the raw pointer and the array declared here. Locals are destroyed in
  // reverse order, so declaring both before it keeps them alive for as long as it exists.
  File file = stream_holding(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  RecordedReport report;
  CheckResult result = check_page(in, report);
  // A read error could pass for a shorter page and so for plausible but wrong findings; this tells
  // the two apart. It has to be an EXPECT, as GoogleTest's ASSERT macros work only in functions
  // that return void.
  EXPECT_FALSE(in.failed());
  // The findings are copied out because the report ends with this function.
  return {report.findings, result};
}

// What the marker scan itself does with the page: true when it would have
// the page replaced.
bool scan_replaces(const std::string& page) {
  // A fresh stream, not one shared with check(): reading moves a stream's position, so each of the
  // two passes needs its own start of the page.
  File file = stream_holding(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  StringOutput out;
  // The date is fixed so that the outcome cannot vary with the day the test runs. What is written
  // to the output is dropped; only the outcome counts here.
  return update_page(in, out, Mode::highlight, "",
                     FixedClock(date_of(2026, 12, 22))) ==
         ScanOutcome::replace_page;
}

// Together with the upper-case end marker below, this pins that case does not matter and that CR
// LF ends a marker's line as LF does. These strings must stay above the table: objects at
// namespace scope in one source file are initialised from top to bottom, and the table copies
// them.
const std::string start_crlf = "<!-- insert calender below -->\r\n";
const std::string end_crlf = "<!-- INSERT CALENDER ABOVE -->\r\n";
const std::string opens = "start marker: a block opens";
const std::string never_closes =
    "no end marker after this start marker: a run keeps the page as it is";
const std::string closes_1 = "end marker: closes the block of line 1";
const std::string closes_2 = "end marker: closes the block of line 2";
// Also expected after a near miss of a start marker: no block was opened, so a correct end marker
// on the next line has nothing to close.
const std::string stray_end = "end marker outside a block: it closes nothing";
const std::string utf16 =
    "the page is UTF-16 (Notepad's \"Unicode\"), in which no marker "
    "matches: save it as UTF-8";
const std::string lone_cr =
    "lines end in CR alone; calpage needs LF or CR LF line ends";
// At the very start of a page this still opens a block. The end marker after it does not close the
// block, since a lone CR does not put it at the start of a line.
const std::string start_cr = "<!-- Insert Calender Below -->\r";
const std::string end_cr = "<!-- Insert Calender Above -->\r";
const std::string long_line(5000, 'x');
const std::string one_piece(longest_piece, 'x');

struct Case {
  const char* name;
  std::string page;
  // In the order of reporting, which is not always that of the lines: a block left open is named
  // after later lines, as in 1, 3, 1. An empty list is a claim too, that the check says nothing
  // about the page.
  std::vector<Finding> findings;
  // True in the table where at least one block closes and none is open at the end of the page.
  // Findings alone do not decide it: a stray end marker before a good block leaves it true, while
  // a closed block followed by an open one makes it false.
  bool renews;
};

// Some literals are split after a hex escape because such an escape takes in as many hex digits as
// follow it: the C and a of Calender, or the d and e of der, would become part of the number. Keep
// the split when editing those pages. Where the next character is no hex digit, such as r, w or a
// blank, one literal is enough.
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
    {"markers after blanks and a tab",
     "  " + start + "old\n" + "\t" + end,
     {{1, "not a start marker: blanks or tabs stand before it"},
      {3, "not an end marker: blanks or tabs stand before it"}},
     false},
    {"text before a marker on its line",
     "<p>" + start + end,
     {{1, "not a start marker: text stands before it on its line"},
      {2, stray_end}},
     false},
    {"Calendar for Calender",
     "<!-- Insert Calendar Below -->\n" + end,
     {{1,
       "not a start marker: \"Calendar\" where the marker has "
       "\"Calender\""},
      {2, stray_end}},
     false},
    {"no blank after <!--",
     "<!--Insert Calender Below -->\n" + end,
     {{1, "not a start marker: no blank after \"<!--\""}, {2, stray_end}},
     false},
    {"no blank after Below, nor after Above",
     "<!-- Insert Calender Below-->\n<!-- Insert Calender Above\r\n",
     {{1, "not a start marker: no blank after \"Below\""},
      {2, "not an end marker: no blank after \"Above\""}},
     false},
    {"a near miss of the end marker leaves the block open",
     start + "old\n" + "<!-- Insert Calendar Above -->\n",
     {{1, opens},
      {3,
       "not an end marker: \"Calendar\" where the marker has "
       "\"Calender\""},
      {1, never_closes}},
     false},
    {"every fault of one line",
     " <!--insert  calendar\tbelow-->\n",
     {{1, "not a start marker: blanks or tabs stand before it"},
      {1, "not a start marker: no blank after \"<!--\""},
      {1, "not a start marker: not one blank after \"Insert\""},
      {1,
       "not a start marker: \"Calendar\" where the marker has "
       "\"Calender\""},
      {1, "not a start marker: not one blank after \"Calendar\""},
      {1, "not a start marker: no blank after \"Below\""}},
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
    // Near misses an editor hides: the line ends, the bytes of a blank,
    // HTML escapes, a marker word one edit away.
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
    {"a no-break space for a blank",
     "<!-- Insert\xc2\xa0"
     "Calender Below -->\n" +
         end,
     {{1,
       "not a start marker: a no-break space after \"Insert\" where the "
       "marker has a blank"},
      {2, stray_end}},
     false},
    {"a no-break space for the blank after the word",
     start + "<!-- Insert Calender Above\xc2\xa0-->\n",
     {{1, opens},
      {2,
       "not an end marker: a no-break space after \"Above\" where the "
       "marker has a blank"},
      {1, never_closes}},
     false},
    {"&nbsp; for a blank",
     "<!--&nbsp;Insert Calender Below -->\n" + end,
     {{1,
       "not a start marker: \"&nbsp;\" after \"<!--\" where the marker "
       "has a blank"},
      {2, stray_end}},
     false},
    {"a soft hyphen within a word",
     "<!-- Insert Calen\xc2\xad"
     "der Below -->\n" +
         end,
     {{1, "not a start marker: a soft hyphen (invisible) in \"Calender\""},
      {2, stray_end}},
     false},
    {"a soft hyphen before a word",
     "<!-- Insert Calender \xc2\xad"
     "Below -->\n" +
         end,
     {{1, "not a start marker: a soft hyphen (invisible) after \"Calender\""},
      {2, stray_end}},
     false},
    {"HTML-escaped < and >",
     "&lt;!-- Insert Calender Below --&gt;\n" + end,
     {{1, "not a start marker: \"&lt;\" where the marker has \"<\""},
      {1,
       "not a start marker: \"--&gt;\" where the comment closes with "
       "\"-->\""},
      {2, stray_end}},
     false},
    {"an HTML-escaped > after a marker",
     "<!-- Insert Calender Below --&gt;\nold\n" + end,
     {{1, opens},
      {1,
       "the comment closes with \"--&gt;\", not \"-->\": a browser hides "
       "what follows it"},
      {3, closes_1}},
     true},
    {"Bellow for Below",
     "<!-- Insert Calender Bellow -->\n" + end,
     {{1, "not a start marker: \"Bellow\" where the marker has \"Below\""},
      {2, stray_end}},
     false},
    {"Abve for Above",
     start + "old\n" + "<!-- INSERT CALENDER ABVE -->\n",
     {{1, opens},
      {3, "not an end marker: \"ABVE\" where the marker has \"Above\""},
      {1, never_closes}},
     false},
    {"Insret for Insert",
     "<!-- Insret Calender Below -->\n" + end,
     {{1, "not a start marker: \"Insret\" where the marker has \"Insert\""},
      {2, stray_end}},
     false},
    {"Calendr for Calender",
     "<!-- Insert Calendr Below -->\n" + end,
     {{1,
       "not a start marker: \"Calendr\" where the marker has "
       "\"Calender\""},
      {2, stray_end}},
     false},
    {"Calandar, one edit from Calendar",
     "<!-- Insert Calandar Below -->\n" + end,
     {{1,
       "not a start marker: \"Calandar\" where the marker has "
       "\"Calender\""},
      {2, stray_end}},
     false},
    {"a word run on to the next",
     "<!-- InsertCalender Below -->\n" + end,
     {{1, "not a start marker: no blank after \"Insert\""}, {2, stray_end}},
     false},
    // Characters that look like nothing, or like the marker's own: the
    // start line is named, in UTF-8 and in Latin-1.
    {"a zero-width space within a word",
     "<!-- Insert Calen\xe2\x80\x8b"
     "der Below -->\n" +
         end,
     {{1,
       "not a start marker: a zero-width space (invisible) in "
       "\"Calender\""},
      {2, stray_end}},
     false},
    {"a zero-width joiner between words",
     "<!-- Insert\xe2\x80\x8d Calender Below -->\n" + end,
     {{1,
       "not a start marker: a zero-width joiner (invisible) after "
       "\"Insert\""},
      {2, stray_end}},
     false},
    {"a zero-width space before the marker",
     "\xe2\x80\x8b" + start + end,
     {{1,
       "not a start marker: a zero-width space (invisible) stands before "
       "it"},
      {2, stray_end}},
     false},
    {"a zero-width space after the last word",
     "<!-- Insert Calender Below\xe2\x80\x8b-->\n" + end,
     {{1,
       "not a start marker: a zero-width space (invisible) after "
       "\"Below\""},
      {2, stray_end}},
     false},
    {"a full-width <",
     "\xef\xbc\x9c!-- Insert Calender Below -->\n" + end,
     {{1,
       "not a start marker: a full-width \"\xef\xbc\x9c\" where the marker "
       "has \"<\""},
      {2, stray_end}},
     false},
    {"a full-width !",
     "<\xef\xbc\x81-- Insert Calender Below -->\n" + end,
     {{1,
       "not a start marker: a full-width \"\xef\xbc\x81\" where the marker "
       "has \"!\""},
      {2, stray_end}},
     false},
    {"Calender with an accent, in UTF-8",
     "<!-- Insert Calend\xc3\xa9r Below -->\n" + end,
     {{1,
       "not a start marker: a letter with a diacritic, \"\xc3\xa9\" "
       "(UTF-8), in \"Calender\""},
      {2, stray_end}},
     false},
    {"Calender with an accent, in Latin-1",
     "<!-- Insert Calend\xe9r Below -->\n" + end,
     {{1,
       "not a start marker: a letter with a diacritic, \"\xc3\xa9\" (the "
       "Latin-1 byte E9), in \"Calender\""},
      {2, stray_end}},
     false},
    {"a combining accent on a letter",
     "<!-- Insert Calende\xcc\x81r Below -->\n" + end,
     {{1,
       "not a start marker: a letter with a diacritic, \"e\xcc\x81\" "
       "(UTF-8, a combining accent), in \"Calender\""},
      {2, stray_end}},
     false},
    {"Insert and Below with accents, in Latin-1",
     "<!-- \xcensert Calender Bel\xf6w -->\n" + end,
     {{1,
       "not a start marker: a letter with a diacritic, \"\xc3\x8e\" (the "
       "Latin-1 byte CE), in \"Insert\""},
      {1,
       "not a start marker: a letter with a diacritic, \"\xc3\xb6\" (the "
       "Latin-1 byte F6), in \"Below\""},
      {2, stray_end}},
     false},
    {"Above with an accent leaves the block open",
     start + "old\n" + "<!-- Insert Calender Abov\xc3\xa9 -->\n",
     {{1, opens},
      {3,
       "not an end marker: a letter with a diacritic, \"\xc3\xa9\" "
       "(UTF-8), in \"Above\""},
      {1, never_closes}},
     false},
    {"words two edits away are no marker's",
     "<!-- Insert Calender Beyond -->\n<!-- Insert Calendar here -->\n",
     {},
     false},
};

// The expectations do not stop the loop, so one run shows each case that fails, and the case name
// added to the message tells which page it was.
TEST(PageCheck, ReportsEachBlockAndNearMissWithItsLine) {
  for (const Case& c : cases) {
    Checked checked = check(c.page);
    // Compares element by element, so a missing, extra or reordered finding fails as much as a
    // wrong text does.
    EXPECT_EQ(checked.findings, c.findings) << c.name;
    EXPECT_EQ(checked.result.renews(), c.renews) << c.name;
  }
}

// The check's verdict is the scan's: a page it says a run renews is one
// the scan replaces, and no other.
TEST(PageCheck, AgreesWithTheScan) {
  for (const Case& c : cases)
    EXPECT_EQ(check(c.page).result.renews(), scan_replaces(c.page)) << c.name;
}

}  // namespace
