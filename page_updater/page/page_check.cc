// The check of a page: what a run would find in it and where it makes its
// copy.
#include "page_updater/page/page_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>

#include "page_updater/page/marker_scan.h"
#include "page_updater/page/near_miss.h"
#include "page_updater/system/message.h"

namespace {

// Notepad's "Unicode" is UTF-16: a byte-order mark FF FE or FE FF, or
// ASCII with a NUL byte beside each character.
bool is_utf16(std::string_view first_piece) {
  // Only the first piece of a page is asked about, since neither sign means anything further in.
  // Either byte-order mark settles it without a look at what follows.
  if (first_piece.starts_with("\xff\xfe") ||
      first_piece.starts_with("\xfe\xff"))
    return true;
  // A piece of one byte has no pair to compare.
  if (first_piece.size() < 2) return false;
  char a = first_piece[0];
  char b = first_piece[1];
  // Without a byte-order mark, exactly one of the first two bytes must be NUL and the other "<":
  // "<" then NUL is little-endian, NUL then "<" is big-endian. A plain "<!" has no NUL and fails
  // the first test; two NULs fail it too. Text that starts with another letter is not recognised
  // this way.
  return (a == '\0') != (b == '\0') && (a == '<' || b == '<');
}

// Joins a fixed text and a line number into one finding. The number goes straight after the text,
// so what must end in a blank. The longer of the two callers' texts has 73 characters, which with
// a number of 20 digits stays well within FindingText's 160; a longer text would be cut off
// without notice.
void report_block_line(std::uint64_t line, std::string_view what,
                       std::uint64_t block_line, CheckReport& report) {
  FindingText text;
  text << what << block_line;
  report.finding(line, text.text());
}

// True when the page's own name is its temporary name, the page's path
// ending in ".tmp" (in any case, for a file system that ignores it); the
// page found at another temporary name is there under a second name.
bool names_itself(const platform::PathChar* page_path,
                  const platform::PathChar* temporary_path) {
  std::basic_string_view<platform::PathChar> page(page_path);
  std::basic_string_view<platform::PathChar> temporary(temporary_path);
  if (page.size() != temporary.size() || page.size() < 4) return false;
  return std::equal(page.end() - 4, page.end(), temporary.end() - 4,
                    [](platform::PathChar a, platform::PathChar b) {
                      auto lower = [](platform::PathChar c) {
                        return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
                      };
                      return lower(a) == lower(b);
                    });
}

// Prints each finding as "page:line: text".
class PrintedReport final : public CheckReport {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the report.
  explicit PrintedReport(const char* page) : page_(page) {}
  void finding(std::uint64_t line, std::string_view text) override {
    // FindingText serves here as a number formatter. Its text is a view with no terminating NUL,
    // so it is printed by "%.*s" with an explicit length, as is the finding itself.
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
  std::uint64_t column = 1;      // of the piece's first character on its line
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
      report_escaped_close(piece, line, report);
      report_lone_cr(piece, start_marker.size(), line, report);
      report_rest_of_line(piece, start_marker.size(), true, line, report);
      block_line = line;
      rest_of_start_line = true;
    } else if (block_line == 0 && starts_with_marker(piece, end_marker)) {
      report.finding(line, "end marker outside a block: it closes nothing");
      report_escaped_close(piece, line, report);
    } else if (block_line != 0 && starts_with_marker(piece, end_marker)) {
      report_block_line(line, "end marker: closes the block of line ",
                        block_line, report);
      report_escaped_close(piece, line, report);
      ++result.blocks_closed;
      block_line = 0;
    } else if (block_line != 0 && starts_with_marker(piece, start_marker)) {
      report_block_line(line,
                        "start marker inside a block, dropped with its "
                        "content: the block of line ",
                        block_line, report);
    } else {
      report_near_miss(piece, line, column, report);
    }
    if (piece.ends_with('\n')) {
      ++line;
      column = 1;
      rest_of_start_line = false;
    } else {
      // Characters, where the line is UTF-8: bytes that go on none.
      column += static_cast<std::uint64_t>(
          std::count_if(piece.begin(), piece.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
          }));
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

namespace {

// Tells what a run would meet where it makes its copy, when it is worth a
// line. Returns what stands in the way of a run, as the verdict names it,
// or nullptr when the run could make its copy there, or beside it, and
// put it in the page's place.
// A copy a run left at the temporary name is told of with the other files
// earlier runs left.
const char* report_copy_place(platform::CopyPlace place, const char* page,
                              const char* temporary, bool names_itself) {
  using platform::CopyPlace;
  const char* reason = platform::failure_reason();
  switch (place) {
    case CopyPlace::free:
    case CopyPlace::stale_copy:
      return nullptr;
    case CopyPlace::held:
      say("%s: %s is held by a run at work: a run waits for it, up to 10 "
          "seconds\n",
          page, temporary);
      return nullptr;
    case CopyPlace::kept_aside:
      say("%s: %s is not a copy a run may remove: a run leaves it and makes "
          "its copy under a second name\n",
          page, temporary);
      return nullptr;
    case CopyPlace::name_taken:
      say("%s: another user's file, or no regular file, stands at a name a "
          "run needs beside the page: a run cannot make its copy\n",
          page);
      return "a name it needs beside the page is taken";
    case CopyPlace::the_page:
      if (!names_itself) {
        say("%s: %s is another name of the page, a hard link: a run cannot "
            "make its copy\n",
            page, temporary);
        return "the temporary name is a hard link to the page";
      }
      say("%s: the page's name is its own temporary name: a run cannot make "
          "its copy\n",
          page);
      return "the page's name is its own temporary name";
    case CopyPlace::refused:
      say("%s: %s is no copy a run may remove: a run cannot make its copy\n",
          page, temporary);
      return "it cannot make its copy beside the page";
    case CopyPlace::folder_closed:
      say("%s: this user may not make files in the page's folder (%s): a run "
          "cannot make %s\n",
          page, reason != nullptr ? reason : "no write access", temporary);
      return "this user may not make files in the page's folder";
    case CopyPlace::read_only:
      say("%s: the page's file system is mounted read-only: a run cannot make "
          "%s\n",
          page, temporary);
      return "the page's file system is mounted read-only";
    case CopyPlace::sticky_folder:
      say("%s: the page's folder is sticky and neither it nor the page is this "
          "user's: a run cannot rename %s over the page\n",
          page, temporary);
      return "this user may not replace another user's page in a sticky "
             "folder";
    case CopyPlace::page_immutable:
      say("%s: the page is immutable (chattr +i): a run cannot rename %s over "
          "it\n",
          page, temporary);
      return "the page is immutable";
    case CopyPlace::page_append_only:
      say("%s: the page is append-only (chattr +a): a run cannot rename %s "
          "over it\n",
          page, temporary);
      return "the page is append-only";
    case CopyPlace::folder_immutable:
      say("%s: the page's folder is immutable (chattr +i): a run cannot make "
          "%s\n",
          page, temporary);
      return "the page's folder is immutable";
    case CopyPlace::folder_append_only:
      say("%s: the page's folder is append-only (chattr +a): a run makes %s "
          "but can neither rename it over the page nor remove it\n",
          page, temporary);
      return "the page's folder is append-only";
  }
  return "it cannot make its copy beside the page";
}

// Tells of the page's other names, which a run's rename leaves on the old
// page.
void report_other_names(std::uint64_t other_names, const char* page) {
  if (other_names == 0) return;
  FindingText count;
  count << other_names;
  std::string_view digits = count.text();
  say("%s: the page has %.*s other %s: a run renews it at this name only, "
      "and %s the old page\n",
      page, static_cast<int>(digits.size()), digits.data(),
      other_names == 1 ? "name (a hard link)" : "names (hard links)",
      other_names == 1 ? "the other keeps" : "the others keep");
}

// Tells whose a run would make the page, where it is not its owner's and
// group's as before, and what everyone keeps. Returns what stands in the
// way of a run, as the verdict names it, when a run refuses the page, or
// nullptr.
const char* report_ownership(const platform::Ownership& ownership,
                             const char* page) {
  auto runner = static_cast<unsigned>(ownership.runner);
  auto owner = static_cast<unsigned>(ownership.owner);
  auto group = static_cast<unsigned>(ownership.group);
  if (ownership.owner_changes) {
    if (owner == 0)
      say("%s: a run as uid %u cannot keep the page's owner, root: a run "
          "refuses the page; root may run it\n",
          page, runner);
    else
      say("%s: a run as uid %u cannot keep the page's owner, uid %u: a run "
          "refuses the page; uid %u or root may run it\n",
          page, runner, owner, owner);
    return "it cannot keep the page's owner";
  }
  if (!ownership.group_changes) return nullptr;
  if (!ownership.acls)
    say("%s: a run as uid %u cannot give the page its group, gid %u, and the "
        "file system keeps no access control list (%s): the page loses its "
        "group's rights, and \"other\" keeps no more than the group had\n",
        page, runner, group,
        ownership.reason != nullptr ? ownership.reason
                                    : "no access control list");
  else if (!ownership.group_bits)
    say("%s: a run as uid %u cannot give the page its group, gid %u, which "
        "the page's bits give nothing: \"other\" keeps no more than the group "
        "had\n",
        page, runner, group);
  else
    say("%s: a run as uid %u cannot give the page its group, gid %u: gid %u "
        "keeps its rights in an ACL entry naming it, and no one gains any\n",
        page, runner, group, group);
  return nullptr;
}

// True when what stands in the way is met only at the rename, after a
// run has refused a page whose owner it cannot keep.
bool met_after_the_owner(platform::CopyPlace place) {
  using platform::CopyPlace;
  return place == CopyPlace::sticky_folder ||
         place == CopyPlace::page_immutable ||
         place == CopyPlace::page_append_only;
}

// Prints each file an earlier run left beside the page, its size, and
// what a run does with it.
class PrintedLeftovers final : public platform::LeftoverReport {
 public:
  explicit PrintedLeftovers(const char* page) : page_(page) {}
  void leftover(const char* name, std::uint64_t size, bool kept_copy,
                platform::LeftoverFate fate) override {
    told_copy_ = told_copy_ || kept_copy;
    const char* what = kept_copy ? "a copy a run left at the temporary name"
                       : fate == platform::LeftoverFate::old_page
                           ? "the old page an earlier version left under a "
                             "private name"
                           : "a copy a run left under a private name";
    const char* outcome = "";
    switch (fate) {
      case platform::LeftoverFate::removed:
        outcome = kept_copy ? "a run replaces it" : "a run removes it";
        break;
      case platform::LeftoverFate::held:
        outcome = "a run at work holds it: a run leaves it to that run";
        break;
      case platform::LeftoverFate::kept:
        outcome = "not a file a run may remove: a run leaves it";
        break;
      case platform::LeftoverFate::old_page:
        outcome = "a run leaves it, for you to compare with the page";
        break;
      case platform::LeftoverFate::given_page_name:
        outcome =
            "written as late as the page or later, it may hold a save: a run "
            "gives it the page's name and renews it";
        break;
      case platform::LeftoverFate::older_version:
        what = "a copy an older version of calpage left under a random name";
        outcome = "a run leaves it: remove it by hand while no run is at work";
        break;
      case platform::LeftoverFate::not_a_file:
        what =
            "no regular file, at a private name an earlier version of "
            "calpage used";
        outcome = "a run leaves it";
        break;
    }
    FindingText bytes;
    bytes << size;
    std::string_view digits = bytes.text();
    say("%s: beside the page: %s, %.*s bytes, %s: %s\n", page_, name,
        static_cast<int>(digits.size()), digits.data(), what, outcome);
  }

  // True once the copy at the temporary name had its line.
  bool told_copy() const { return told_copy_; }

 private:
  const char* page_;
  bool told_copy_ = false;
};

}  // namespace

int check_refused(const char* page, const char* in_the_way) {
  if (const char* reason = platform::failure_reason())
    say("%s: a run fails: %s (%s)\n", page, in_the_way, reason);
  else
    say("%s: a run fails: %s\n", page, in_the_way);
  return 1;
}

int check_page_file(const platform::Page& opened, const char* page,
                    const char* temporary, platform::CopyPlace place,
                    const platform::PathChar* temporary_path,
                    std::uint64_t other_names,
                    const platform::Ownership& ownership) {
  std::array<char, stream_buffer_size> buffer;
  InputStream in(opened.file, buffer);
  PrintedReport report(page);
  CheckResult result = check_page(in, report);
  if (in.failed()) {
    const char* reason = platform::failure_reason();
    if (reason != nullptr)
      say("Cannot read input file %s: %s\n", page, reason);
    else
      say("Cannot read input file %s\n", page);
    return check_refused(page, "it cannot read the page");
  }
  const char* in_the_way = report_copy_place(
      place, page, temporary, names_itself(opened.path, temporary_path));
  PrintedLeftovers leftovers(page);
  platform::look_at_leftovers(opened, temporary_path, leftovers);
  // One line for the copy at the temporary name: the leftovers' line,
  // with its size, where the platform lists it there.
  if (place == platform::CopyPlace::stale_copy && !leftovers.told_copy())
    say("%s: %s is a copy a run left: a run replaces it\n", page, temporary);
  report_other_names(other_names, page);
  if (in_the_way == nullptr || met_after_the_owner(place))
    if (const char* owner = report_ownership(ownership, page))
      in_the_way = owner;
  if (result.renews() && in_the_way == nullptr) {
    FindingText count;
    count << result.blocks_closed;
    std::string_view digits = count.text();
    say("%s: a run renews the page: %.*s %s\n", page,
        static_cast<int>(digits.size()), digits.data(),
        result.blocks_closed == 1 ? "block closes" : "blocks close");
    return 0;
  }
  if (result.renews()) {
    say("%s: a run fails: %s\n", page, in_the_way);
    return 1;
  }
  say("%s: a run leaves the page as it is: %s\n", page,
      result.block_left_open ? "a block has no end marker" : "no block closes");
  return 1;
}
