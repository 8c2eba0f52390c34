// The near misses of markers: lines that hold the marker's words, loosely
// matched, and how each falls short of a marker.
#include "page_updater/page/near_miss.h"

#include <algorithm>
#include <array>
#include <optional>

#include "page_updater/page/ascii.h"
#include "page_updater/page/marker_scan.h"

namespace {

// One way in which a line that holds the words of a marker falls short of
// one. word is the marker's word it concerns; typed is what the page has
// in its place.
struct Shortfall {
  enum class Kind {
    byte_order_mark,
    blanks_before,
    text_before,
    escaped_open,       // "&lt;!--" for "<!--"
    no_break_space,     // bytes C2 A0 after word
    nbsp_entity,        // "&nbsp;" after word
    soft_hyphen_after,  // bytes C2 AD after word
    no_blank,           // nothing between word and the next
    not_one_blank,      // blanks or tabs, but not one blank
    soft_hyphen_in,     // bytes C2 AD within word
    misspelt,           // typed is one edit away from word
    calendar,           // "Calendar" for "Calender"
    escaped_close,      // "--&gt;" for "-->"
  };
  Kind kind = Kind::no_blank;
  std::string_view word;
  std::string_view typed;
};

// The marker's words found at a "<!--" or "&lt;!--": "Insert", "Calender"
// and "Below" or "Above" after it in that order, each spelt within one
// edit, with blanks or nothing between them; and how they fall short of
// the marker, in the order they stand in the line.
struct Resemblance {
  bool found = false;
  bool start = false;          // "Below": a start marker; "Above": an end one
  bool after_lone_cr = false;  // a CR with no LF after it stands before it
  std::size_t end = 0;         // just past "Below" or "Above"
  std::array<Shortfall, 32> shortfalls{};
  std::size_t count = 0;

  void add(Shortfall::Kind kind, std::string_view word = {},
           std::string_view typed = {}) {
    if (count < shortfalls.size()) shortfalls[count++] = {kind, word, typed};
  }
  std::span<const Shortfall> all() const {
    return std::span(shortfalls).first(count);
  }
};

constexpr std::string_view utf8_byte_order_mark = "\xef\xbb\xbf";
constexpr std::string_view no_break_space = "\xc2\xa0";
constexpr std::string_view soft_hyphen = "\xc2\xad";
constexpr std::string_view nbsp_entity = "&nbsp;";
constexpr std::string_view comment_open = "<!--";
constexpr std::string_view escaped_comment_open = "&lt;!--";
constexpr std::string_view comment_close = "-->";
constexpr std::string_view escaped_comment_close = "--&gt;";

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// What stands between two of the marker's words: blanks, tabs, no-break
// spaces and "&nbsp;"s, each one wide, and soft hyphens, which take no
// room.
struct Gap {
  std::size_t size = 0;  // in bytes
  int widths = 0;
  bool tab = false;
  bool no_break_space = false;
  bool nbsp_entity = false;
  bool soft_hyphen = false;
};

Gap gap_at(std::string_view text, std::size_t at) {
  Gap gap;
  std::string_view rest = text.substr(std::min(at, text.size()));
  for (;;) {
    std::size_t unit = 0;
    if (rest.starts_with(' ') || rest.starts_with('\t')) {
      gap.tab = gap.tab || rest.front() == '\t';
      unit = 1;
    } else if (rest.starts_with(no_break_space)) {
      gap.no_break_space = true;
      unit = no_break_space.size();
    } else if (rest.starts_with(nbsp_entity)) {
      gap.nbsp_entity = true;
      unit = nbsp_entity.size();
    } else if (rest.starts_with(soft_hyphen)) {
      gap.soft_hyphen = true;
      gap.size += soft_hyphen.size();
      rest.remove_prefix(soft_hyphen.size());
      continue;
    } else {
      return gap;
    }
    ++gap.widths;
    gap.size += unit;
    rest.remove_prefix(unit);
  }
}

// Notes how the gap after word differs from the marker's one blank.
void note_gap(const Gap& gap, std::string_view word, Resemblance& r) {
  if (gap.no_break_space) r.add(Shortfall::Kind::no_break_space, word);
  if (gap.nbsp_entity) r.add(Shortfall::Kind::nbsp_entity, word);
  if (gap.soft_hyphen) r.add(Shortfall::Kind::soft_hyphen_after, word);
  if (gap.widths == 0)
    r.add(Shortfall::Kind::no_blank, word);
  else if (gap.widths > 1 || gap.tab)
    r.add(Shortfall::Kind::not_one_blank, word);
}

// A run of letters and digits, soft hyphens within it left out: the
// page's spelling of one of the marker's words.
struct Word {
  std::string_view typed;               // the run's bytes
  std::array<char, 16> letters{};       // its first letters, folded
  std::size_t length = 0;               // how many letters it has
  std::array<std::size_t, 17> after{};  // typed's size after each letter
  bool soft_hyphen = false;

  std::string_view folded_letters() const {
    return {letters.data(), std::min(length, letters.size())};
  }
};

Word word_at(std::string_view text, std::size_t at) {
  Word w;
  text.remove_prefix(std::min(at, text.size()));
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_word_byte(text[i])) {
      if (w.length < w.letters.size()) {
        w.letters[w.length] = ascii_lower(text[i]);
        w.after[w.length + 1] = i + 1;
      }
      ++w.length;
      ++i;
    } else if (w.length > 0 && text.substr(i).starts_with(soft_hyphen)) {
      w.soft_hyphen = true;
      i += soft_hyphen.size();
    } else {
      break;
    }
  }
  w.typed = text.substr(0, i);
  return w;
}

// True when a and b differ by one letter changed, left out, added, or by
// two neighbours swapped.
bool one_edit_apart(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (i == b.size()) return false;  // the same
  if (a.size() < b.size()) return a.substr(i) == b.substr(i + 1);
  if (a.substr(i + 1) == b.substr(i + 1)) return true;
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
         a.substr(i + 2) == b.substr(i + 2);
}

// How the page spells one of the marker's words.
enum class Spelling { exact, one_edit, prefix, other };

Spelling spelling_of(const Word& w, std::string_view word) {
  std::string_view letters = w.folded_letters();
  if (w.length == word.size() && letters == word) return Spelling::exact;
  if (w.length <= word.size() + 1 && one_edit_apart(letters, word))
    return Spelling::one_edit;
  if (w.length > word.size() && letters.starts_with(word))
    return Spelling::prefix;
  return Spelling::other;
}

// The bytes of w that spelling takes of word: a word that runs on past
// the marker's word, as in "InsertCalender", gives only the marker's word.
// Notes a soft hyphen among them in the marker's word name.
std::size_t taken_of(const Word& w, Spelling spelling, std::string_view word,
                     std::string_view name, Resemblance& r) {
  std::string_view taken = spelling == Spelling::prefix
                               ? w.typed.substr(0, w.after[word.size()])
                               : w.typed;
  if (taken.find(soft_hyphen) != std::string_view::npos)
    r.add(Shortfall::Kind::soft_hyphen_in, name);
  return taken.size();
}

// Matches the page's word at at against word (its letters in lower case,
// shown as name): notes how it is misspelt, and returns the bytes it
// takes, or nothing when it is not that word.
std::optional<std::size_t> match_word(std::string_view piece, std::size_t at,
                                      std::string_view word,
                                      std::string_view name, Resemblance& r) {
  Word w = word_at(piece, at);
  Spelling spelling = spelling_of(w, word);
  if (spelling == Spelling::other) return std::nullopt;
  if (spelling == Spelling::one_edit)
    r.add(Shortfall::Kind::misspelt, name, w.typed);
  return taken_of(w, spelling, word, name, r);
}

// Matches "Calender", or "Calendar" as pages often spell it; name becomes
// the word as the page has it.
std::optional<std::size_t> match_calender(std::string_view piece,
                                          std::size_t at,
                                          std::string_view& name,
                                          Resemblance& r) {
  Word w = word_at(piece, at);
  Spelling calendar = spelling_of(w, "calendar");
  if (calendar == Spelling::exact ||
      (calendar == Spelling::prefix &&
       spelling_of(w, "calender") == Spelling::other)) {
    r.add(Shortfall::Kind::calendar);
    name = "Calendar";
    return taken_of(w, calendar, "calendar", "Calender", r);
  }
  if (auto taken = match_word(piece, at, "calender", "Calender", r))
    return taken;
  return match_word(piece, at, "calendar", "Calender", r);  // "Calandar"
}

// Notes what stands before the marker's words on the line an editor
// shows: a CR alone ends a line there, though not for calpage.
void note_before(std::string_view before, Resemblance& r) {
  std::size_t cr = before.rfind('\r');
  if (cr != std::string_view::npos) {
    r.after_lone_cr = true;
    before.remove_prefix(cr + 1);
  }
  if (before.starts_with(utf8_byte_order_mark)) {
    r.add(Shortfall::Kind::byte_order_mark);
    before.remove_prefix(utf8_byte_order_mark.size());
  }
  if (before.empty()) return;
  r.add(before.find_first_not_of(" \t") == std::string_view::npos
            ? Shortfall::Kind::blanks_before
            : Shortfall::Kind::text_before);
}

// True when the comment that opens before from closes on the piece with
// "--&gt;", which closes no comment, before any "-->".
bool closes_escaped(std::string_view piece, std::size_t from) {
  std::size_t escaped = piece.find(escaped_comment_close, from);
  return escaped != std::string_view::npos &&
         escaped < piece.find(comment_close, from);
}

// Matches the marker's words from the "<!--" or "&lt;!--" at at, loosely.
Resemblance resemblance_at(std::string_view piece, std::size_t at) {
  Resemblance r;
  note_before(piece.substr(0, at), r);
  std::size_t i = at + comment_open.size();
  if (piece.substr(at).starts_with(escaped_comment_open)) {
    r.add(Shortfall::Kind::escaped_open);
    i = at + escaped_comment_open.size();
  }
  // Each word after its gap: the gap's shortfalls are noted under the word
  // it follows.
  auto gap_after = [&](std::string_view word) {
    Gap gap = gap_at(piece, i);
    note_gap(gap, word, r);
    i += gap.size;
  };
  gap_after("<!--");
  std::optional<std::size_t> taken =
      match_word(piece, i, "insert", "Insert", r);
  if (!taken) return {};
  i += *taken;
  gap_after("Insert");
  std::string_view third = "Calender";
  if (!(taken = match_calender(piece, i, third, r))) return {};
  i += *taken;
  gap_after(third);

  Word last = word_at(piece, i);
  r.start = spelling_of(last, "below") != Spelling::other;
  std::string_view word = r.start ? "Below" : "Above";
  taken = match_word(piece, i, r.start ? "below" : "above", word, r);
  if (!taken) return {};
  i += *taken;
  r.end = i;
  std::string_view after = piece.substr(i);
  if (after.starts_with(no_break_space))
    r.add(Shortfall::Kind::no_break_space, word);
  else if (after.starts_with(nbsp_entity))
    r.add(Shortfall::Kind::nbsp_entity, word);
  else if (!after.starts_with(' '))
    r.add(Shortfall::Kind::no_blank, word);
  if (closes_escaped(piece, i)) r.add(Shortfall::Kind::escaped_close);
  r.found = true;
  return r;
}

// The first set of the marker's words in piece from from on.
Resemblance first_resemblance(std::string_view piece, std::size_t from) {
  for (std::size_t at = piece.find_first_of("<&", from);
       at != std::string_view::npos; at = piece.find_first_of("<&", at + 1)) {
    std::string_view rest = piece.substr(at);
    if (!rest.starts_with(comment_open) &&
        !rest.starts_with(escaped_comment_open))
      continue;
    Resemblance r = resemblance_at(piece, at);
    if (r.found) return r;
  }
  return {};
}

// Writes what s says after "not a start marker: " or the like.
void describe(const Shortfall& s, FindingText& text) {
  using Kind = Shortfall::Kind;
  switch (s.kind) {
    case Kind::byte_order_mark:
      text << "a UTF-8 byte-order mark stands before it";
      return;
    case Kind::blanks_before:
      text << "blanks or tabs stand before it";
      return;
    case Kind::text_before:
      text << "text stands before it on its line";
      return;
    case Kind::escaped_open:
      text << "\"&lt;\" where the marker has \"<\"";
      return;
    case Kind::no_break_space:
      text << "a no-break space after \"" << s.word
           << "\" where the marker has a blank";
      return;
    case Kind::nbsp_entity:
      text << "\"&nbsp;\" after \"" << s.word
           << "\" where the marker has a blank";
      return;
    case Kind::soft_hyphen_after:
      text << "a soft hyphen (invisible) after \"" << s.word << "\"";
      return;
    case Kind::no_blank:
      text << "no blank after \"" << s.word << "\"";
      return;
    case Kind::not_one_blank:
      text << "not one blank after \"" << s.word << "\"";
      return;
    case Kind::soft_hyphen_in:
      text << "a soft hyphen (invisible) in \"" << s.word << "\"";
      return;
    case Kind::misspelt:
      text << "\"" << s.typed << "\" where the marker has \"" << s.word << "\"";
      return;
    case Kind::calendar:
      text << "\"Calendar\" where the marker has \"Calender\"";
      return;
    case Kind::escaped_close:
      text << "\"--&gt;\" where the comment closes with \"-->\"";
      return;
  }
}

// Reports each way in which r falls short of a marker.
void explain(const Resemblance& r, std::uint64_t line, CheckReport& report) {
  for (const Shortfall& s : r.all()) {
    FindingText text;
    text << (r.start ? "not a start marker: " : "not an end marker: ");
    describe(s, text);
    report.finding(line, text.text());
  }
}

}  // namespace

// Reports, once for the piece, marker's words after a CR that no LF
// follows: an editor shows them at the start of a line, but for calpage
// they stand within one.
void report_lone_cr(std::string_view piece, std::size_t from,
                    std::uint64_t line, CheckReport& report) {
  for (Resemblance r = first_resemblance(piece, from); r.found;
       r = first_resemblance(piece, r.end)) {
    if (r.after_lone_cr) {
      report.finding(line,
                     "lines end in CR alone; calpage needs LF or CR LF line "
                     "ends");
      return;
    }
  }
}

// Reports the marker's words on the rest of a line from from on: each set
// that an editor shows on a line of its own, after a CR alone, is
// explained; an end marker's words after a start marker's are reported
// once, since the scan looks for the end marker only on the lines that
// follow.
void report_rest_of_line(std::string_view piece, std::size_t from,
                         bool after_start, std::uint64_t line,
                         CheckReport& report) {
  bool told_one_line = false;
  for (Resemblance r = first_resemblance(piece, from); r.found;
       r = first_resemblance(piece, r.end)) {
    if (r.after_lone_cr) {
      explain(r, line, report);
    } else if (after_start && !r.start && !told_one_line) {
      report.finding(line,
                     "start and end marker on one line: the end marker "
                     "must start a line of its own");
      told_one_line = true;
    }
    after_start = after_start || r.start;
  }
}

// Reports a line that looks like a marker but is none.
void report_near_miss(std::string_view piece, std::uint64_t line,
                      CheckReport& report) {
  Resemblance r = first_resemblance(piece, 0);
  if (!r.found) return;
  report_lone_cr(piece, 0, line, report);
  explain(r, line, report);
  report_rest_of_line(piece, r.end, r.start, line, report);
}

// Reports a marker line whose comment closes with "--&gt;": the marker
// works, but a browser takes what follows for part of the comment.
void report_escaped_close(std::string_view piece, std::uint64_t line,
                          CheckReport& report) {
  if (closes_escaped(piece, start_marker.size()))
    report.finding(line,
                   "the comment closes with \"--&gt;\", not \"-->\": a "
                   "browser hides what follows it");
}
