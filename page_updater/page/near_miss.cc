// The near misses of markers, by one rule: a line whose first characters
// are within three edits of a marker's, and the first place it differs.
#include "page_updater/page/near_miss.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <span>

#include "page_updater/page/ascii.h"
#include "page_updater/page/marker_scan.h"

namespace {

// A near miss is at most this many edits (a character changed, added or
// left out) from a marker.
constexpr std::size_t most_edits = 3;

// A marker's length, in characters; a near miss takes at most most_edits
// more of the line's.
constexpr std::size_t marker_length = start_marker.size();
static_assert(end_marker.size() == marker_length);
constexpr std::size_t looked_at = marker_length + most_edits;

constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// One character of a line as the rule compares it: a code point where the
// line is valid UTF-8, else a byte; an HTML character reference ("&lt;",
// "&nbsp;") is one character too, unlike any of a marker's.
struct Unit {
  enum class Kind { character, byte, reference };
  Kind kind = Kind::character;
  char32_t code = 0;      // a character's code point, or the byte
  std::string_view text;  // as the line has it
  std::uint64_t column = 0;
};

// The first characters of a line, from a column on.
struct Line {
  std::array<Unit, looked_at> units{};
  std::size_t count = 0;
  std::span<const Unit> all() const { return std::span(units).first(count); }
};

// The size of the UTF-8 sequence that text starts with, when it is a
// valid one (no overlong form, no surrogate, nothing past U+10FFFF); 0
// otherwise.
std::size_t utf8_size(std::string_view text) {
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t size = lead >= 0xc2 && lead <= 0xdf   ? 2
                     : lead >= 0xe0 && lead <= 0xef ? 3
                     : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                    : 0;
  if (size == 0 || text.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  unsigned second = byte(1);
  if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
      (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f))
    return 0;
  return size;
}

// True when text is the start of a valid UTF-8 sequence that goes on
// past it.
bool cut_sequence(std::string_view text) {
  std::array<char, 4> whole = {'\x80', '\x80', '\x80', '\x80'};
  std::copy(text.begin(), text.end(), whole.begin());
  std::size_t size = utf8_size({whole.data(), whole.size()});
  return size > text.size();
}

char32_t code_of(std::string_view sequence) {
  auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  return std::accumulate(
      sequence.begin() + 1, sequence.end(),
      char32_t{lead & (0x7fU >> sequence.size())}, [](char32_t code, char c) {
        return (code << 6) | (static_cast<unsigned char>(c) & 0x3fU);
      });
}

// True when piece is valid UTF-8; a sequence cut at the end of a piece
// that its line goes on after counts as valid.
bool is_utf8(std::string_view piece) {
  if (std::none_of(piece.begin(), piece.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80U) != 0;
      }))
    return true;
  while (!piece.empty()) {
    std::size_t size = utf8_size(piece);
    if (size == 0) return piece.size() < 4 && cut_sequence(piece);
    piece.remove_prefix(size);
  }
  return true;
}

// The size of the HTML character reference text starts with ("&lt;",
// "&#160;"), or 0.
std::size_t reference_size(std::string_view text) {
  if (!text.starts_with('&')) return 0;
  std::size_t end = text.find(';');
  if (end == std::string_view::npos || end < 2 || end > 9) return 0;
  std::string_view name = text.substr(1, end - 1);
  bool named = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '#';
  });
  return named ? end + 1 : 0;
}

// The first characters of text, the first of them at column.
Line line_of(std::string_view text, bool utf8, std::uint64_t column) {
  Line line;
  while (!text.empty() && line.count < looked_at) {
    Unit unit;
    std::size_t size = reference_size(text);
    std::size_t columns = size;
    if (size > 0) {
      unit.kind = Unit::Kind::reference;
    } else if (utf8 && (size = utf8_size(text)) > 0) {
      unit.code = code_of(text.substr(0, size));
      columns = 1;
    } else {
      size = columns = 1;
      unit.code = static_cast<unsigned char>(text[0]);
      if (unit.code >= 0x80) unit.kind = Unit::Kind::byte;
    }
    unit.text = text.substr(0, size);
    unit.column = column;
    line.units[line.count++] = unit;
    column += columns;
    text.remove_prefix(size);
  }
  return line;
}

// True when unit is the marker's character c, the letters A to Z in
// either case.
bool same(const Unit& unit, char c) {
  return unit.kind == Unit::Kind::character && unit.code < 0x80 &&
         ascii_lower(static_cast<char>(unit.code)) == ascii_lower(c);
}

// The fewest edits that make some start of units the marker (or the end
// of one), most_edits + 1 when more are needed.
std::size_t edits_to(std::span<const Unit> units, std::string_view marker) {
  constexpr std::size_t too_many = most_edits + 1;
  // Row i: from the first i units to the marker's first j characters, for
  // the j within most_edits of i (the others need more); too_many where
  // more are needed.
  std::array<std::size_t, marker_length + 2> row{};
  std::array<std::size_t, marker_length + 2> next{};
  row.fill(too_many);
  for (std::size_t j = 0; j <= std::min(marker.size(), most_edits); ++j)
    row[j] = j;
  std::size_t fewest = row[marker.size()];
  for (std::size_t i = 1; i <= units.size(); ++i) {
    const Unit& unit = units[i - 1];
    std::size_t low = i > most_edits ? i - most_edits : 0;
    std::size_t high = std::min(marker.size(), i + most_edits);
    if (low > marker.size()) break;
    next.fill(too_many);
    std::size_t least = too_many;
    for (std::size_t j = low; j <= high; ++j) {
      std::size_t edits = row[j] + 1;
      if (j > 0)
        edits = std::min({edits, next[j - 1] + 1,
                          row[j - 1] + (same(unit, marker[j - 1]) ? 0 : 1)});
      next[j] = std::min(edits, too_many);
      least = std::min(least, next[j]);
    }
    row = next;
    fewest = std::min(fewest, row[marker.size()]);
    // No later row has fewer edits than this one's least.
    if (least == too_many) break;
  }
  return fewest;
}

// The marker a line is nearest to, and how many edits away.
struct Nearest {
  bool start = true;
  std::size_t edits = most_edits + 1;
  std::string_view marker() const { return start ? start_marker : end_marker; }
};

Nearest nearest(const Line& line) {
  std::size_t to_start = edits_to(line.all(), start_marker);
  std::size_t to_end = edits_to(line.all(), end_marker);
  return to_start <= to_end ? Nearest{true, to_start} : Nearest{false, to_end};
}

// The first place a line differs from a marker: everything before at is
// the same, and at the line has a character that the marker has another
// in place of, or one that it lacks, or lacks the marker's character.
struct Difference {
  enum class Edit { changed, added, left_out };
  Edit edit;
  std::size_t at;
};

Difference first_difference(const Line& line, std::string_view marker) {
  std::span<const Unit> units = line.all();
  std::size_t at = 0;
  while (at < units.size() && at < marker.size() && same(units[at], marker[at]))
    ++at;
  if (at == units.size()) return {Difference::Edit::left_out, at};
  std::size_t changed = edits_to(units.subspan(at + 1), marker.substr(at + 1));
  std::size_t added = edits_to(units.subspan(at + 1), marker.substr(at));
  std::size_t left_out = edits_to(units.subspan(at), marker.substr(at + 1));
  std::size_t fewest = std::min({changed, added, left_out});
  // Where either would do, a blank is left out before what an editor
  // shows apart ("Below-->"); any other character is changed ("<!—").
  if (left_out == fewest && marker[at] == ' ' &&
      units[at].kind == Unit::Kind::character && units[at].code < 0x80)
    return {Difference::Edit::left_out, at};
  if (changed == fewest) return {Difference::Edit::changed, at};
  if (added == fewest) return {Difference::Edit::added, at};
  return {Difference::Edit::left_out, at};
}

// The name of a character an editor shows as nothing, or "".
std::string_view invisible_name(char32_t code) {
  switch (code) {
    case 0x00a0:
      return "no-break space";
    case 0x00ad:
      return "soft hyphen";
    case 0x200b:
      return "zero-width space";
    case 0x200c:
      return "zero-width non-joiner";
    case 0x200d:
      return "zero-width joiner";
    case 0x2060:
      return "word joiner";
    case 0xfeff:
      return "zero-width no-break space";
    default:
      return "";
  }
}

void write_hex(std::uint32_t value, int digits, FindingText& text) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::array<char, 8> out{};
  for (int i = digits - 1; i >= 0; --i, value >>= 4)
    out[static_cast<std::size_t>(i)] = hex[value & 0xf];
  text << std::string_view(out.data(), static_cast<std::size_t>(digits));
}

// A character of a line as a finding shows it: "x", a blank, U+2014 "—",
// U+00AD (soft hyphen), byte 0xA0.
void write_unit(const Unit& unit, FindingText& text) {
  bool printable = unit.kind == Unit::Kind::reference ||
                   (unit.kind == Unit::Kind::character && unit.code > ' ' &&
                    unit.code < 0x7f);
  if (printable) {
    text << "\"" << unit.text << "\"";
  } else if (unit.kind == Unit::Kind::byte) {
    text << "byte 0x";
    write_hex(unit.code, 2, text);
  } else if (unit.code == ' ') {
    text << "a blank";
  } else if (unit.code == '\t') {
    text << "a tab";
  } else if (unit.code == '\n' || unit.code == '\r') {
    text << "the line's end";
  } else {
    text << "U+";
    write_hex(unit.code, unit.code > 0xffff ? 6 : 4, text);
    std::string_view invisible = invisible_name(unit.code);
    bool combining = unit.code >= 0x300 && unit.code <= 0x36f;
    if (!invisible.empty())
      text << " (" << invisible << ")";
    else if (combining)
      text << " (a combining accent)";
    else if (unit.code >= 0xa0)
      text << " \"" << unit.text << "\"";
  }
}

// A marker's character as a finding shows it.
void write_expected(char c, FindingText& text) {
  if (c == ' ')
    text << "a blank";
  else
    text << "\"" << std::string_view(&c, 1) << "\"";
}

// Where "Calender" has its second "e".
constexpr std::size_t calender_e =
    std::string_view("<!-- Insert Calend").size();

// Writes the first place line differs from near's marker.
void describe(const Line& line, const Nearest& near, FindingText& text) {
  std::string_view marker = near.marker();
  Difference d = first_difference(line, marker);
  std::span<const Unit> units = line.all();
  if (d.edit == Difference::Edit::changed && d.at == calender_e &&
      same(units[d.at], 'a') && d.at + 1 < units.size() &&
      same(units[d.at + 1], 'r')) {
    text << "\"Calendar\" where the marker has \"Calender\"";
    return;
  }
  std::uint64_t column = d.at < units.size() ? units[d.at].column
                         : d.at > 0          ? units[d.at - 1].column + 1
                                             : 1;
  text << "column " << column << ": ";
  switch (d.edit) {
    case Difference::Edit::changed:
      write_unit(units[d.at], text);
      text << " where the marker has ";
      write_expected(marker[d.at], text);
      break;
    case Difference::Edit::added:
      text << "an extra ";
      write_unit(units[d.at], text);
      break;
    case Difference::Edit::left_out:
      write_expected(marker[d.at], text);
      text << " is missing";
      if (d.at < units.size()) {
        text << " before ";
        write_unit(units[d.at], text);
      } else {
        text << " at the line's end";
      }
      break;
  }
}

// What is looked at of a line, or of what an editor shows as one: after a
// byte-order mark and blanks or tabs, each named in plain words, its first
// characters.
struct Looked {
  bool byte_order_mark = false;
  bool blanks = false;
  Line line;
  Nearest near;
};

Looked look_at(std::string_view text, bool utf8, std::uint64_t column) {
  Looked looked;
  if (text.starts_with(byte_order_mark)) {
    looked.byte_order_mark = true;
    text.remove_prefix(byte_order_mark.size());
    ++column;
  }
  std::size_t blanks = std::min(text.find_first_not_of(" \t"), text.size());
  looked.blanks = blanks > 0;
  text.remove_prefix(blanks);
  looked.line = line_of(text, utf8, column + blanks);
  looked.near = nearest(looked.line);
  return looked;
}

bool near_miss(const Looked& looked) {
  return looked.near.edits <= most_edits &&
         (looked.near.edits > 0 || looked.byte_order_mark || looked.blanks);
}

// Reports each way in which a near miss falls short of its marker.
void explain(const Looked& looked, std::uint64_t line, CheckReport& report) {
  std::string_view not_a =
      looked.near.start ? "not a start marker: " : "not an end marker: ";
  auto say = [&](std::string_view what) {
    FindingText text;
    text << not_a << what;
    report.finding(line, text.text());
  };
  if (looked.byte_order_mark) say("a UTF-8 byte-order mark stands before it");
  if (looked.blanks) say("blanks or tabs stand before it");
  if (looked.near.edits == 0) return;
  FindingText text;
  text << not_a;
  describe(looked.line, looked.near, text);
  report.finding(line, text.text());
}

// Where the text after a CR that no LF follows starts, from from on; npos
// when none does.
std::size_t after_lone_cr(std::string_view piece, std::size_t from) {
  for (std::size_t cr = piece.find('\r', from); cr != std::string_view::npos;
       cr = piece.find('\r', cr + 1))
    if (cr + 1 < piece.size() && piece[cr + 1] != '\n') return cr + 1;
  return std::string_view::npos;
}

// Whether a near miss or a marker follows a CR alone on the piece, from
// from on.
bool lone_cr_before_marker(std::string_view piece, std::size_t from,
                           bool utf8) {
  for (std::size_t at = after_lone_cr(piece, from);
       at != std::string_view::npos; at = after_lone_cr(piece, at))
    if (look_at(piece.substr(at), utf8, 1).near.edits <= most_edits)
      return true;
  return false;
}

void report_lone_cr(std::string_view piece, std::size_t from, bool utf8,
                    std::uint64_t line, CheckReport& report) {
  if (lone_cr_before_marker(piece, from, utf8))
    report.finding(line,
                   "lines end in CR alone; calpage needs LF or CR LF line "
                   "ends");
}

void report_rest_of_line(std::string_view piece, std::size_t from, bool utf8,
                         bool after_start, std::uint64_t line,
                         CheckReport& report) {
  bool told_one_line = false;
  for (std::size_t at = from; at < piece.size();) {
    std::size_t line_start = after_lone_cr(piece, at);
    std::size_t stop = std::min(line_start, piece.size());
    for (std::size_t open = piece.find('<', at);
         after_start && !told_one_line && open < stop;
         open = piece.find('<', open + 1)) {
      if (edits_to(line_of(piece.substr(open), utf8, 1).all(), end_marker) <=
          most_edits) {
        report.finding(line,
                       "start and end marker on one line: the end marker "
                       "must start a line of its own");
        told_one_line = true;
      }
    }
    if (line_start == std::string_view::npos) return;
    Looked looked = look_at(piece.substr(line_start), utf8, 1);
    if (near_miss(looked)) explain(looked, line, report);
    after_start = looked.near.edits <= most_edits && looked.near.start;
    at = line_start + 1;
  }
}

}  // namespace

// Reports, once for the piece, a marker or a near miss after a CR that no
// LF follows: an editor shows it at the start of a line, but for calpage
// it stands within one.
void report_lone_cr(std::string_view piece, std::size_t from,
                    std::uint64_t line, CheckReport& report) {
  report_lone_cr(piece, from, is_utf8(piece), line, report);
}

// Reports the markers and near misses on the rest of a line from from on:
// each near miss that an editor shows on a line of its own, after a CR
// alone, is explained; an end marker, or a near miss of one, after a start
// marker's is reported once, since the scan looks for the end marker only
// on the lines that follow.
void report_rest_of_line(std::string_view piece, std::size_t from,
                         bool after_start, std::uint64_t line,
                         CheckReport& report) {
  report_rest_of_line(piece, from, is_utf8(piece), after_start, line, report);
}

// Reports a piece that is no marker but a near miss of one, and what
// follows it on its line.
void report_near_miss(std::string_view piece, std::uint64_t line,
                      std::uint64_t column, CheckReport& report) {
  bool utf8 = is_utf8(piece);
  report_lone_cr(piece, 0, utf8, line, report);
  Looked looked = look_at(piece, utf8, column);
  if (near_miss(looked)) explain(looked, line, report);
  report_rest_of_line(piece, 1, utf8,
                      looked.near.edits <= most_edits && looked.near.start,
                      line, report);
}

// Reports a marker line whose comment closes with "--&gt;": the marker
// works, but a browser takes what follows for part of the comment.
void report_escaped_close(std::string_view piece, std::uint64_t line,
                          CheckReport& report) {
  std::size_t escaped = piece.find("--&gt;", start_marker.size());
  if (escaped != std::string_view::npos &&
      escaped < piece.find("-->", start_marker.size()))
    report.finding(line,
                   "the comment closes with \"--&gt;\", not \"-->\": a "
                   "browser hides what follows it");
}
