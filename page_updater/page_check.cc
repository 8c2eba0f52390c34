// The check of a page, and the statuses that tell a scheduler why a page
// was not renewed.
#include "page_updater/page_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "page_updater/page_updater.h"

namespace {

// How a piece that holds the words of a marker falls short of one. The
// words are "<!--", "Insert", "Calender" (or "Calendar") and "Below" or
// "Above", in that order, with blanks or tabs or nothing between them.
struct Resemblance {
  bool found = false;
  bool start = false;  // "Below": a start marker; "Above": an end marker
  bool byte_order_mark = false;
  bool blanks_before = false;
  bool text_before = false;
  std::string_view gap_after_comment;
  std::string_view gap_after_insert;
  bool calendar = false;
  std::string_view gap_after_calender;
  bool blank_after_word = false;
  std::size_t end = 0;  // just past "Below" or "Above"
};

constexpr std::string_view utf8_byte_order_mark = "\xef\xbb\xbf";

char folded(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when text holds word at at, the letters A to Z in either case.
bool holds_word(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() < at || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (folded(text[at + i]) != word[i]) return false;
  return true;
}

// The blanks and tabs at at.
std::string_view gap_at(std::string_view text, std::size_t at) {
  std::size_t end = text.find_first_not_of(" \t", at);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(at, end - at);
}

// Matches the marker's words from the "<!--" at at, loosely.
Resemblance resemblance_at(std::string_view piece, std::size_t at) {
  Resemblance r;
  std::size_t i = at + 4;
  r.gap_after_comment = gap_at(piece, i);
  i += r.gap_after_comment.size();
  if (!holds_word(piece, i, "insert")) return r;
  i += 6;
  r.gap_after_insert = gap_at(piece, i);
  i += r.gap_after_insert.size();
  if (holds_word(piece, i, "calendar")) {
    r.calendar = true;
  } else if (!holds_word(piece, i, "calender")) {
    return r;
  }
  i += 8;
  r.gap_after_calender = gap_at(piece, i);
  i += r.gap_after_calender.size();
  if (holds_word(piece, i, "below")) {
    r.start = true;
  } else if (!holds_word(piece, i, "above")) {
    return r;
  }
  r.end = i + 5;
  r.blank_after_word = r.end < piece.size() && piece[r.end] == ' ';
  std::string_view before = piece.substr(0, at);
  if (before.starts_with(utf8_byte_order_mark)) {
    r.byte_order_mark = true;
    before.remove_prefix(utf8_byte_order_mark.size());
  }
  if (!before.empty()) {
    r.blanks_before = before.find_first_not_of(" \t") == std::string_view::npos;
    r.text_before = !r.blanks_before;
  }
  r.found = true;
  return r;
}

// The first set of the marker's words in piece from from on.
Resemblance first_resemblance(std::string_view piece, std::size_t from) {
  for (std::size_t at = piece.find("<!--", from); at != std::string_view::npos;
       at = piece.find("<!--", at + 1)) {
    Resemblance r = resemblance_at(piece, at);
    if (r.found) return r;
  }
  return {};
}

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

void report_gap(std::string_view gap, std::string_view word,
                std::string_view marker, std::uint64_t line,
                CheckReport& report) {
  if (gap == " ") return;
  FindingText text;
  text << marker
       << (gap.empty() ? "no blank after \"" : "not one blank after \"") << word
       << "\"";
  report.finding(line, text.text());
}

// Reports each way in which r falls short of a marker.
void explain(const Resemblance& r, std::uint64_t line, CheckReport& report) {
  std::string_view marker =
      r.start ? "not a start marker: " : "not an end marker: ";
  auto tell = [&](std::string_view reason) {
    FindingText text;
    text << marker << reason;
    report.finding(line, text.text());
  };
  if (r.byte_order_mark) tell("a UTF-8 byte-order mark stands before it");
  if (r.blanks_before) tell("blanks or tabs stand before it");
  if (r.text_before) tell("text stands before it on its line");
  report_gap(r.gap_after_comment, "<!--", marker, line, report);
  report_gap(r.gap_after_insert, "Insert", marker, line, report);
  if (r.calendar) tell("\"Calendar\" where the marker has \"Calender\"");
  report_gap(r.gap_after_calender, r.calendar ? "Calendar" : "Calender", marker,
             line, report);
  if (!r.blank_after_word) {
    FindingText text;
    text << marker << "no blank after \"" << (r.start ? "Below" : "Above")
         << "\"";
    report.finding(line, text.text());
  }
}

// Reports an end marker's words after a start marker's on the same line:
// the scan looks for the end marker only on the lines that follow.
void report_end_on_start_line(std::string_view piece, std::size_t from,
                              std::uint64_t line, CheckReport& report) {
  for (Resemblance r = first_resemblance(piece, from); r.found;
       r = first_resemblance(piece, r.end)) {
    if (!r.start) {
      report.finding(line,
                     "start and end marker on one line: the end marker "
                     "must start a line of its own");
      return;
    }
  }
}

// Reports a line that looks like a marker but is none.
void report_near_miss(std::string_view piece, std::uint64_t line,
                      CheckReport& report) {
  Resemblance r = first_resemblance(piece, 0);
  if (!r.found) return;
  explain(r, line, report);
  if (r.start) report_end_on_start_line(piece, r.end, line, report);
}

// Notepad's "Unicode" is UTF-16: a byte-order mark FF FE or FE FF, or
// ASCII with a NUL byte beside each character.
bool is_utf16(std::string_view first_piece) {
  if (first_piece.starts_with("\xff\xfe") ||
      first_piece.starts_with("\xfe\xff"))
    return true;
  if (first_piece.size() < 2) return false;
  char a = first_piece[0];
  char b = first_piece[1];
  return (a == '\0') != (b == '\0') && (a == '<' || b == '<');
}

void report_block_line(std::uint64_t line, std::string_view what,
                       std::uint64_t block_line, CheckReport& report) {
  FindingText text;
  text << what << block_line;
  report.finding(line, text.text());
}

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  platform::write_message(format, args);
  va_end(args);
}

// Prints each finding as "page:line: text".
class PrintedReport final : public CheckReport {
 public:
  explicit PrintedReport(const char* page) : page_(page) {}
  void finding(std::uint64_t line, std::string_view text) override {
    FindingText number;
    number << line;
    std::string_view digits = number.text();
    say("%s:%.*s: %.*s\n", page_, static_cast<int>(digits.size()),
        digits.data(), static_cast<int>(text.size()), text.data());
  }

 private:
  const char* page_;
};

}  // namespace

// Follows the scan's steps: outside a block every piece is looked at for a
// start marker, inside one for an end marker, and the rest of a start
// marker's line is copied without being looked at.
CheckResult check_page(InputStream& in, CheckReport& report) {
  std::array<char, longest_piece> buffer;
  CheckResult result;
  std::uint64_t line = 1;
  std::uint64_t block_line = 0;  // where the open block starts; 0 outside
  bool rest_of_start_line = false;
  bool first_piece = true;
  for (;;) {
    std::string_view piece = in.read_piece(buffer);
    if (piece.empty()) break;
    if (first_piece && is_utf16(piece))
      report.finding(line,
                     "the page is UTF-16 (Notepad's \"Unicode\"), in which "
                     "no marker matches: save it as UTF-8");
    first_piece = false;
    if (rest_of_start_line) {
    } else if (block_line == 0 && starts_with_marker(piece, start_marker)) {
      report.finding(line, "start marker: a block opens");
      report_end_on_start_line(piece, start_marker.size(), line, report);
      block_line = line;
      rest_of_start_line = true;
    } else if (block_line == 0 && starts_with_marker(piece, end_marker)) {
      report.finding(line, "end marker outside a block: it closes nothing");
    } else if (block_line != 0 && starts_with_marker(piece, end_marker)) {
      report_block_line(line, "end marker: closes the block of line ",
                        block_line, report);
      ++result.blocks_closed;
      block_line = 0;
    } else if (block_line != 0 && starts_with_marker(piece, start_marker)) {
      report_block_line(line,
                        "start marker inside a block, dropped with its "
                        "content: the block of line ",
                        block_line, report);
    } else {
      report_near_miss(piece, line, report);
    }
    if (piece.ends_with('\n')) {
      ++line;
      rest_of_start_line = false;
    }
  }
  if (block_line != 0) {
    report.finding(block_line,
                   "no end marker after this start marker: a run keeps the "
                   "page as it is");
    result.block_left_open = true;
  }
  return result;
}

int check_page_file(std::FILE* file, const char* page) {
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file, buffer);
  PrintedReport report(page);
  CheckResult result = check_page(in, report);
  if (in.failed()) {
    say("Cannot read input file %s\n", page);
    return 1;
  }
  if (result.renews()) {
    FindingText count;
    count << result.blocks_closed;
    std::string_view digits = count.text();
    say("%s: a run renews the page: %.*s %s\n", page,
        static_cast<int>(digits.size()), digits.data(),
        result.blocks_closed == 1 ? "block closes" : "blocks close");
    return 0;
  }
  say("%s: a run leaves the page as it is: %s\n", page,
      result.block_left_open ? "a block has no end marker" : "no block closes");
  return 1;
}

int distinct_status(int status, bool failed, const char* page) {
  if (failed) return 1;
  if (status == 1) return 0;
  say("No block closed in %s\n", page);
  return 2;
}
