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
    invisible_before,  // typed: the invisible character's name
    text_before,
    escaped_open,     // "&lt;!--" for "<!--"
    full_width_less,  // "\uff1c" for "<"
    full_width_bang,  // "\uff01" for "!"
    no_break_space,   // bytes C2 A0 after word
    nbsp_entity,      // "&nbsp;" after word
    invisible_after,  // an invisible character (typed names it) after word
    no_blank,         // nothing between word and the next
    not_one_blank,    // blanks or tabs, but not one blank
    invisible_in,     // an invisible character (typed names it) in word
    diacritic,        // a letter with a diacritic (typed: it, and how it is
                      // encoded) in word
    misspelt,         // typed is one edit away from word
    calendar,         // "Calendar" for "Calender"
    escaped_close,    // "--&gt;" for "-->"
  };
  Kind kind = Kind::no_blank;
  std::string_view word;
  std::string_view typed;
  unsigned code = 0;    // diacritic: the letter's code, 0 for a combining
                        // accent
  bool latin1 = false;  // diacritic: typed is Latin-1's one byte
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
    if (count < shortfalls.size())
      shortfalls[count++] = {kind, word, typed, 0, false};
  }
  void add_accent(std::string_view word, std::string_view typed, unsigned code,
                  bool latin1) {
    if (count < shortfalls.size())
      shortfalls[count++] = {Shortfall::Kind::diacritic, word, typed, code,
                             latin1};
  }
  std::span<const Shortfall> all() const {
    return std::span(shortfalls).first(count);
  }
};

constexpr std::string_view utf8_byte_order_mark = "\xef\xbb\xbf";
constexpr std::string_view no_break_space = "\xc2\xa0";
constexpr std::string_view nbsp_entity = "&nbsp;";
constexpr std::string_view comment_open = "<!--";
constexpr std::string_view escaped_comment_open = "&lt;!--";
constexpr std::string_view full_width_less = "\xef\xbc\x9c";  // U+FF1C
constexpr std::string_view full_width_bang = "\xef\xbc\x81";  // U+FF01
constexpr std::string_view comment_close = "-->";
constexpr std::string_view escaped_comment_close = "--&gt;";

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// The characters, in UTF-8, that take no room on the screen, and their
// names: an editor shows nothing where they stand.
struct Invisible {
  std::string_view bytes;
  std::string_view name;
};
constexpr Invisible invisibles[] = {
    {"\xc2\xad", "soft hyphen"},                    // U+00AD
    {"\xe2\x80\x8b", "zero-width space"},           // U+200B
    {"\xe2\x80\x8c", "zero-width non-joiner"},      // U+200C
    {"\xe2\x80\x8d", "zero-width joiner"},          // U+200D
    {"\xe2\x81\xa0", "word joiner"},                // U+2060
    {"\xef\xbb\xbf", "zero-width no-break space"},  // U+FEFF
};

// The invisible character that text starts with, or none.
const Invisible* invisible_at_start(std::string_view text) {
  for (const Invisible& invisible : invisibles)
    if (text.starts_with(invisible.bytes)) return &invisible;
  return nullptr;
}

// A letter of Latin-1's upper half (U+00C0 to U+00FF but the signs of
// multiplication and division) and the letter A to Z it is written over,
// in lower case; 0 for any other code.
char base_letter(unsigned code) {
  // From U+00C0 on, the letter each of the 64 codes is seen as; a blank
  // for the two signs.
  constexpr std::string_view bases =
      "aaaaaaaceeeeiiiidnooooo ouuuuyts"
      "aaaaaaaceeeeiiiidnooooo ouuuuyty";
  static_assert(bases.size() == 64);
  if (code < 0xc0 || code > 0xff || bases[code - 0xc0] == ' ') return 0;
  return bases[code - 0xc0];
}

// A letter with a diacritic at the start of text: two bytes in UTF-8, or
// one in Latin-1 (a byte that starts no UTF-8 sequence there).
struct Accented {
  std::size_t size = 0;  // 0 when text starts with none
  unsigned code = 0;
  char base = 0;
};

// The size of the UTF-8 sequence of two to four bytes that text starts
// with, or 0.
std::size_t utf8_sequence_size(std::string_view text) {
  auto lead = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
  std::size_t size = lead >= 0xf0 && lead <= 0xf4   ? 4
                     : lead >= 0xe0                 ? 3
                     : lead >= 0xc2 && lead <= 0xdf ? 2
                                                    : 0;
  if (size == 0 || text.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0;
  return size;
}

Accented accented_at_start(std::string_view text) {
  if (text.empty()) return {};
  auto lead = static_cast<unsigned char>(text[0]);
  if (std::size_t size = utf8_sequence_size(text)) {
    if (lead != 0xc3) return {};
    unsigned code = 0xc0 + (static_cast<unsigned char>(text[1]) & 0x3FU);
    char base = base_letter(code);
    return base != 0 ? Accented{size, code, base} : Accented{};
  }
  char base = base_letter(lead);
  return base != 0 ? Accented{1, lead, base} : Accented{};
}

// A combining accent (U+0300 to U+036F) at the start of text, which puts
// a diacritic on the letter before it: its size in bytes, or 0.
std::size_t combining_at_start(std::string_view text) {
  if (text.size() < 2) return 0;
  auto lead = static_cast<unsigned char>(text[0]);
  auto next = static_cast<unsigned char>(text[1]);
  bool combining = (lead == 0xcc && next >= 0x80 && next <= 0xbf) ||
                   (lead == 0xcd && next >= 0x80 && next <= 0xaf);
  return combining ? 2 : 0;
}

// What stands between two of the marker's words: blanks, tabs, no-break
// spaces and "&nbsp;"s, each one wide, and invisible characters, which
// take no room.
struct Gap {
  std::size_t size = 0;  // in bytes
  int widths = 0;
  bool tab = false;
  bool no_break_space = false;
  bool nbsp_entity = false;
  const Invisible* invisible = nullptr;  // the first one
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
    } else if (const Invisible* invisible = invisible_at_start(rest)) {
      if (gap.invisible == nullptr) gap.invisible = invisible;
      gap.size += invisible->bytes.size();
      rest.remove_prefix(invisible->bytes.size());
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
  if (gap.invisible != nullptr)
    r.add(Shortfall::Kind::invisible_after, word, gap.invisible->name);
  if (gap.widths == 0)
    r.add(Shortfall::Kind::no_blank, word);
  else if (gap.widths > 1 || gap.tab)
    r.add(Shortfall::Kind::not_one_blank, word);
}

// A run of letters and digits, invisible characters within it left out
// and letters with diacritics taken for the letters under them: the
// page's spelling of one of the marker's words.
struct Word {
  std::string_view typed;               // the run's bytes
  std::array<char, 16> letters{};       // its first letters, folded
  std::size_t length = 0;               // how many letters it has
  std::array<std::size_t, 17> after{};  // typed's size after each letter
  // The first invisible character, and where it stands in typed.
  const Invisible* invisible = nullptr;
  std::size_t invisible_at = 0;
  // The first letter with a diacritic: where it stands, its bytes, its
  // code, and whether it is Latin-1's one byte (else UTF-8, or a letter
  // and a combining accent).
  std::size_t accented_at = 0;
  std::string_view accented;
  unsigned accented_code = 0;
  bool latin1 = false;

  std::string_view folded_letters() const {
    return {letters.data(), std::min(length, letters.size())};
  }
  void add_letter(char letter, std::size_t end) {
    if (length < letters.size()) {
      letters[length] = letter;
      after[length + 1] = end;
    }
    ++length;
  }
};

// True when text goes on with a letter after what invisible characters
// it starts with: they stand within a word, not after it.
bool continues_word(std::string_view text) {
  while (const Invisible* invisible = invisible_at_start(text))
    text.remove_prefix(invisible->bytes.size());
  return !text.empty() &&
         (is_word_byte(text.front()) || accented_at_start(text).size > 0);
}

Word word_at(std::string_view text, std::size_t at) {
  Word w;
  text.remove_prefix(std::min(at, text.size()));
  std::size_t i = 0;
  auto first_accent = [&](std::size_t from, std::size_t size, unsigned code,
                          bool latin1) {
    if (!w.accented.empty()) return;
    w.accented_at = from;
    w.accented = text.substr(from, size);
    w.accented_code = code;
    w.latin1 = latin1;
  };
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    const Invisible* invisible = invisible_at_start(rest);
    Accented accented = accented_at_start(rest);
    std::size_t accent = combining_at_start(rest);
    if (is_word_byte(text[i])) {
      w.add_letter(ascii_lower(text[i]), i + 1);
      ++i;
    } else if (w.length > 0 && invisible != nullptr &&
               continues_word(rest.substr(invisible->bytes.size()))) {
      if (w.invisible == nullptr) {
        w.invisible = invisible;
        w.invisible_at = i;
      }
      i += invisible->bytes.size();
    } else if (accented.size > 0) {
      first_accent(i, accented.size, accented.code, accented.size == 1);
      w.add_letter(accented.base, i + accented.size);
      i += accented.size;
    } else if (w.length > 0 && accent > 0 && is_word_byte(text[i - 1])) {
      first_accent(i - 1, 1 + accent, 0, false);  // on the letter before
      i += accent;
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
// Notes an invisible character or a letter with a diacritic among them in
// the marker's word name.
std::size_t taken_of(const Word& w, Spelling spelling, std::string_view word,
                     std::string_view name, Resemblance& r) {
  std::string_view taken = spelling == Spelling::prefix
                               ? w.typed.substr(0, w.after[word.size()])
                               : w.typed;
  if (w.invisible != nullptr && w.invisible_at < taken.size())
    r.add(Shortfall::Kind::invisible_in, name, w.invisible->name);
  if (!w.accented.empty() && w.accented_at < taken.size())
    r.add_accent(name, w.accented, w.accented_code, w.latin1);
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
  // Invisible characters alone, or among blanks, look like nothing.
  const Invisible* first_invisible = nullptr;
  std::string_view rest = before;
  while (!rest.empty()) {
    if (rest.front() == ' ' || rest.front() == '\t') {
      rest.remove_prefix(1);
    } else if (const Invisible* invisible = invisible_at_start(rest)) {
      if (first_invisible == nullptr) first_invisible = invisible;
      rest.remove_prefix(invisible->bytes.size());
    } else {
      break;
    }
  }
  if (!rest.empty())
    r.add(Shortfall::Kind::text_before);
  else if (first_invisible != nullptr)
    r.add(Shortfall::Kind::invisible_before, {}, first_invisible->name);
  else
    r.add(Shortfall::Kind::blanks_before);
}

// The size of the opening "<!--" at the start of text, written as it is,
// HTML-escaped, or with full-width look-alikes of "<" or "!", whose
// shortfalls are noted; 0 when text starts with none of these.
std::size_t comment_open_at(std::string_view text, Resemblance* r) {
  if (text.starts_with(comment_open)) return comment_open.size();
  if (text.starts_with(escaped_comment_open)) {
    if (r != nullptr) r->add(Shortfall::Kind::escaped_open);
    return escaped_comment_open.size();
  }
  std::size_t i = 0;
  bool less = text.starts_with(full_width_less);
  if (less) {
    i = full_width_less.size();
  } else if (text.starts_with('<')) {
    i = 1;
  } else {
    return 0;
  }
  bool bang = text.substr(i).starts_with(full_width_bang);
  if (bang) {
    i += full_width_bang.size();
  } else if (text.substr(i).starts_with('!')) {
    i += 1;
  } else {
    return 0;
  }
  if (!text.substr(i).starts_with("--") || !(less || bang)) return 0;
  if (r != nullptr && less) r->add(Shortfall::Kind::full_width_less);
  if (r != nullptr && bang) r->add(Shortfall::Kind::full_width_bang);
  return i + 2;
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
  std::size_t i = at + comment_open_at(piece.substr(at), &r);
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
  else if (const Invisible* invisible = invisible_at_start(after))
    r.add(Shortfall::Kind::invisible_after, word, invisible->name);
  else if (!after.starts_with(' '))
    r.add(Shortfall::Kind::no_blank, word);
  if (closes_escaped(piece, i)) r.add(Shortfall::Kind::escaped_close);
  r.found = true;
  return r;
}

// The first set of the marker's words in piece from from on.
Resemblance first_resemblance(std::string_view piece, std::size_t from) {
  constexpr std::string_view opening_bytes = "<&\xef";
  for (std::size_t at = piece.find_first_of(opening_bytes, from);
       at != std::string_view::npos;
       at = piece.find_first_of(opening_bytes, at + 1)) {
    if (comment_open_at(piece.substr(at), nullptr) == 0) continue;
    Resemblance r = resemblance_at(piece, at);
    if (r.found) return r;
  }
  return {};
}

// Writes code (below U+0800) as UTF-8.
void write_utf8(unsigned code, FindingText& text) {
  std::array<char, 2> bytes = {static_cast<char>(0xc0 | (code >> 6)),
                               static_cast<char>(0x80 | (code & 0x3f))};
  text << std::string_view(bytes.data(), bytes.size());
}

// What each kind of shortfall says after "not a start marker: " or the
// like, indexed by kind: %t stands for what was typed, %w for the marker's
// word, %l for a letter with a diacritic (in UTF-8) and %e for how the page
// encodes it.
struct Wording {
  Shortfall::Kind kind;
  std::string_view text;
};

// One wording for each kind, the last kind's included.
constexpr std::size_t kinds =
    static_cast<std::size_t>(Shortfall::Kind::escaped_close) + 1;

constexpr std::array<Wording, kinds> wordings = {{
    Wording{Shortfall::Kind::byte_order_mark,
            "a UTF-8 byte-order mark stands before it"},
    Wording{Shortfall::Kind::blanks_before, "blanks or tabs stand before it"},
    Wording{Shortfall::Kind::invisible_before,
            "a %t (invisible) stands before it"},
    Wording{Shortfall::Kind::text_before, "text stands before it on its line"},
    Wording{Shortfall::Kind::escaped_open,
            "\"&lt;\" where the marker has \"<\""},
    Wording{Shortfall::Kind::full_width_less,
            "a full-width \"\xef\xbc\x9c\" where the marker has \"<\""},
    Wording{Shortfall::Kind::full_width_bang,
            "a full-width \"\xef\xbc\x81\" where the marker has \"!\""},
    Wording{Shortfall::Kind::no_break_space,
            "a no-break space after \"%w\" where the marker has a blank"},
    Wording{Shortfall::Kind::nbsp_entity,
            "\"&nbsp;\" after \"%w\" where the marker has a blank"},
    Wording{Shortfall::Kind::invisible_after, "a %t (invisible) after \"%w\""},
    Wording{Shortfall::Kind::no_blank, "no blank after \"%w\""},
    Wording{Shortfall::Kind::not_one_blank, "not one blank after \"%w\""},
    Wording{Shortfall::Kind::invisible_in, "a %t (invisible) in \"%w\""},
    Wording{Shortfall::Kind::diacritic,
            "a letter with a diacritic, \"%l\" (%e), in \"%w\""},
    Wording{Shortfall::Kind::misspelt, "\"%t\" where the marker has \"%w\""},
    Wording{Shortfall::Kind::calendar,
            "\"Calendar\" where the marker has \"Calender\""},
    Wording{Shortfall::Kind::escaped_close,
            "\"--&gt;\" where the comment closes with \"-->\""},
}};

// True when wordings holds every kind, each at its own index (a missing
// one leaves a default entry, of the first kind, at the end), and every %
// in them stands before a placeholder's letter.
constexpr bool wordings_well_formed() {
  for (std::size_t i = 0; i < wordings.size(); ++i) {
    if (static_cast<std::size_t>(wordings[i].kind) != i) return false;
    std::string_view text = wordings[i].text;
    for (std::size_t at = text.find('%'); at != std::string_view::npos;
         at = text.find('%', at + 2))
      if (at + 1 == text.size() ||
          std::string_view("twle").find(text[at + 1]) == std::string_view::npos)
        return false;
  }
  return true;
}
static_assert(wordings_well_formed(),
              "one wording a kind, in the kinds' order, each % a placeholder");

// How the page encodes a letter with a diacritic.
void write_encoding(const Shortfall& s, FindingText& text) {
  if (s.latin1) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::array<char, 2> digits = {hex[s.code >> 4], hex[s.code & 0xf]};
    text << "the Latin-1 byte " << std::string_view(digits.data(), 2);
  } else if (s.code == 0) {
    text << "UTF-8, a combining accent";
  } else {
    text << "UTF-8";
  }
}

// Writes what s says after "not a start marker: " or the like: its
// kind's wording, the placeholders filled in.
void describe(const Shortfall& s, FindingText& text) {
  std::string_view wording = wordings[static_cast<std::size_t>(s.kind)].text;
  for (std::size_t at = wording.find('%'); at != std::string_view::npos;
       at = wording.find('%')) {
    text << wording.substr(0, at);
    switch (wording[at + 1]) {
      case 't':
        text << s.typed;
        break;
      case 'w':
        text << s.word;
        break;
      case 'l':
        if (s.latin1)
          write_utf8(s.code, text);
        else
          text << s.typed;
        break;
      case 'e':
        write_encoding(s, text);
        break;
    }
    wording.remove_prefix(at + 2);
  }
  text << wording;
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
