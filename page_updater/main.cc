// calpage: keeps the month calendar in an HTML page current.
//
// Copies the page through a temporary file of the run's own beside it,
// renews every block between a start and an end marker line with the
// current month's table, and puts the copy in the page's place when a
// block was closed and the page did not change meanwhile. A page that
// changed is read again; other runs are waited for, up to a deadline.
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "page_updater/command_line.h"
#include "page_updater/page/marker_scan.h"
#include "page_updater/page/page_check.h"
#include "page_updater/page/streams.h"
#include "page_updater/page/temporary_name.h"
#include "page_updater/replace/replace.h"
#include "page_updater/system/message.h"
#include "page_updater/system/system.h"

using platform::PathChar;
using platform::Text;

namespace {

// Set by fail(): the run printed why it failed.
bool failed = false;

// --distinct-status came first: the run ends with distinct_status(), and
// a failure's line ends with the system's reason for it.
bool distinct = false;

// --check came first: a refusal's line ends with the system's reason too.
bool checking = false;

// Writes one message line to standard output; the run then ends with 1.
// Under --distinct-status and --check the line ends with the system's
// reason.
[[gnu::format(printf, 1, 2)]] int fail(const char* format, ...) {
  failed = true;
  platform::begin_log_line();
  std::va_list args;
  va_start(args, format);
  platform::write_message(
      format, args,
      distinct || checking ? platform::failure_reason() : nullptr);
  va_end(args);
  return 1;
}

// The status of a run under --distinct-status, from the status the run
// gave and whether it failed (with its message): 0 when the page was
// renewed, 1 on a failure, 2 when no block closed, with a message that
// names the page and the check that tells why.
int distinct_status(int status, const char* page) {
  if (failed) return 1;
  if (status == 1) return 0;
  say("No block closed in %s (calpage --check %s tells why)\n", page, page);
  return 2;
}

// The path of the file the page's name leads to, and the temporary file's
// path beside it.
std::array<PathChar, platform::max_path> page_path;
std::array<PathChar, platform::max_path> temporary_path;

// How one attempt at renewing the page ended: with the run's exit status,
// or with the page changed, to be read again.
struct Attempt {
  int status;
  bool page_changed;
};

Attempt finished(int status) { return {status, false}; }
Attempt page_changed() { return {1, true}; }

const char* temporary_name_of(const platform::Temporary& temporary) {
  return platform::utf8_of(temporary.path, Text::temporary);
}

// Opens the page and its directory. When it cannot, prints the run's line
// and returns what stands in the way, as --check's verdict names it.
const char* open_page(const Request& request, platform::Page& page) {
  switch (platform::open_page(request.page_name, page_path, page)) {
    case platform::PageOpen::opened:
      if (platform::names_fit(page) &&
          derive_temporary_name(page.path, temporary_path))
        return nullptr;
      [[fallthrough]];
    case platform::PageOpen::name_too_long:
      fail("Name of input file too long: %s\n", request.page);
      return "the page's name is too long";
    case platform::PageOpen::cannot_open:
      fail("Cannot open input file %s\n", request.page);
      return "it cannot open the page";
    case platform::PageOpen::not_a_regular_file:
      fail("Cannot read input file %s\n", request.page);
      return "it cannot read the page";
    case platform::PageOpen::missing_left_aside:
      fail("Input file %s is missing; its old text is in %s\n", request.page,
           platform::utf8_of(page.left_aside, Text::temporary));
      return "the page is missing";
  }
  return "it cannot open the page";
}

// Takes the run's own copy beside the page, waiting for a run that holds
// it; the run's status when it cannot.
std::optional<int> take_copy(platform::Page& page,
                             const platform::Deadline& deadline,
                             platform::Temporary& temporary) {
  switch (platform::take_temporary(page, temporary_path.data(), deadline,
                                   temporary)) {
    case platform::Take::taken:
      return {};
    case platform::Take::cannot_open:
      return fail("Cannot open output file %s\n", temporary_name_of(temporary));
    case platform::Take::cannot_lock:
      return fail("Cannot lock output file %s\n", temporary_name_of(temporary));
    case platform::Take::cannot_write:
      return fail("Cannot write output file %s\n",
                  temporary_name_of(temporary));
  }
  return 1;
}

// Copies the page into the copy, renewing its blocks; the run's status
// when reading, writing or the clock failed.
std::optional<int> copy_renewing_blocks(const Request& request,
                                        platform::Page& page,
                                        platform::Temporary& temporary,
                                        ScanOutcome& outcome,
                                        std::uint64_t& bytes_read) {
  // Each buffer starts a cache line: a search or copy of a whole buffer
  // then touches eight lines, not nine.
  alignas(64) std::array<char, stream_buffer_size> input_buffer;
  alignas(64) std::array<char, stream_buffer_size> output_buffer;
  InputStream in(page.file, input_buffer);
  OutputStream out(temporary.file, output_buffer);
  outcome = update_page(in, out, request.mode, request.url, SystemClock());
  bytes_read = in.bytes_read();
  if (in.failed()) return fail("Cannot read input file %s\n", request.page);
  if (!out.flush())
    return fail("Cannot write output file %s\n", temporary_name_of(temporary));
  if (outcome == ScanOutcome::no_local_date)
    return fail("Cannot read the local date\n");
  return {};
}

// True when what the scan read is the page as it stands: as long as the
// page was when opened (one truncated while it was read is not), and,
// when no block closed, unchanged since. A page replaced is checked once
// more by the commit.
bool read_as_it_stands(const platform::Page& page, std::uint64_t bytes_read,
                       ScanOutcome outcome) {
  if (bytes_read != page.state.size) return false;
  return outcome != ScanOutcome::keep_page || platform::page_unchanged(page);
}

// Leaves the copy beside the page, which stays as it was.
int keep_page(platform::Temporary& temporary) {
  if (platform::keep_temporary(temporary)) return 0;
  return fail("Cannot write output file %s\n", temporary_name_of(temporary));
}

// Puts the renewed copy in the page's place.
Attempt replace_page(const Request& request, platform::Page& page,
                     platform::Temporary& temporary,
                     const platform::Deadline& deadline) {
  switch (platform::commit(page, temporary, deadline)) {
    case platform::Commit::replaced:
      return finished(1);
    case platform::Commit::page_changed:
      platform::drop_temporary(page, temporary);
      return page_changed();
    case platform::Commit::name_taken:
      return finished(
          fail("Input file %s changed during the update\n", request.page));
    case platform::Commit::cannot_rename:
      return finished(fail("Cannot rename output file %s to %s\n",
                           temporary_name_of(temporary),
                           platform::utf8_of(page.path, Text::path)));
    case platform::Commit::saves_aside:
      return finished(fail(
          "Input file %s changed during the update: its newest save is %s\n",
          request.page, temporary_name_of(temporary)));
    case platform::Commit::acl_not_kept:
      platform::drop_temporary(page, temporary);
      return finished(fail("Cannot keep the ACL of %s\n", request.page));
    case platform::Commit::cannot_write:
    case platform::Commit::not_durable:
      break;
  }
  return finished(
      fail("Cannot write output file %s\n", temporary_name_of(temporary)));
}

// One pass over the page: open it, take the copy, check that the page is
// still the one opened (a run waited for may just have replaced it),
// scan, then keep the page or replace it.
Attempt renew(const Request& request, const platform::Deadline& deadline) {
  platform::Page page;
  if (open_page(request, page) != nullptr) return finished(1);
  platform::Temporary temporary;
  if (std::optional<int> status = take_copy(page, deadline, temporary))
    return finished(*status);
  if (!platform::rights_kept(page, temporary))
    return finished(fail("Cannot keep the owner of %s\n", request.page));
  if (temporary.waited && !platform::page_unchanged(page)) {
    platform::drop_temporary(page, temporary);
    return page_changed();
  }
  ScanOutcome outcome;
  std::uint64_t bytes_read = 0;
  if (std::optional<int> status =
          copy_renewing_blocks(request, page, temporary, outcome, bytes_read))
    return finished(*status);
  // A page rewritten while it was read may hold a block that the part
  // read did not, or lack what the part read held: it is read again.
  if (!read_as_it_stands(page, bytes_read, outcome)) {
    platform::drop_temporary(page, temporary);
    return page_changed();
  }
  if (outcome == ScanOutcome::keep_page) return finished(keep_page(temporary));
  return replace_page(request, page, temporary, deadline);
}

// calpage --check: reads the page as a run would open it, looks where a
// run would make its copy, and tells what a run would find.
int check(const Request& request) {
  checking = true;
  platform::Page page;
  if (const char* in_the_way = open_page(request, page))
    return check_refused(request.page, in_the_way);
  platform::Ownership ownership = platform::look_at_ownership(page);
  platform::CopyPlace place =
      platform::look_at_copy_place(page, temporary_path.data());
  return check_page_file(
      page, request.page,
      platform::utf8_of(temporary_path.data(), Text::temporary), place,
      temporary_path.data(), platform::other_names(page), ownership);
}

// Started without a page: the usage line, with the program's name.
int usage(int argc, PathChar* argv[]) {
  // Started without even a name (Linux then passes an empty one).
  bool named = argc > 0 && argv[0][0] != 0;
  int status = fail("Usage is %s [HTML-file] {URL}\n",
                    named ? platform::utf8_of(argv[0], Text::page) : "calpage");
  platform::hold_own_console();
  return status;
}

// An option that takes a page, given without one: its usage line.
int option_usage(PathChar* argv[]) {
  const char* program = platform::utf8_of(argv[0], Text::page);
  return fail("Usage is %s %s\n", program[0] != 0 ? program : "calpage",
              usage_of_option(argv[1]));
}

// How long a run waits for other runs and for files that others hold
// open. The test tree builds this program a second time with a wait of
// one second, for the tests that wait one out; calpage itself is built
// with that definition removed, whatever flags the build is given.
#ifdef CALPAGE_TEST_WAIT_SECONDS
constexpr int wait_seconds = CALPAGE_TEST_WAIT_SECONDS;
#else
constexpr int wait_seconds = 10;
#endif

// The run: renews the page, reading it again while it changes.
int run(const Request& request) {
  platform::prepare_run();
  platform::Deadline deadline = platform::deadline_from_now(wait_seconds);
  // A page that changed is read again after a pause, which grows while it
  // keeps changing: a page saved every few milliseconds is not read in a
  // busy loop.
  // Past the deadline a page that changed (renewed by a run that went
  // round the same held copy, say) is still read again, twice at most.
  platform::Backoff backoff;
  int late_reads = 0;
  for (;;) {
    Attempt attempt = renew(request, deadline);
    if (!attempt.page_changed) return attempt.status;
    // What a wait of an earlier attempt kept is no reason for this.
    platform::forget_reason();
    if (!backoff.wait(deadline) && ++late_reads > 2)
      return fail("Input file %s changed during the update\n", request.page);
  }
}

// Does what the command line asks for; the status it ends with.
int update(int argc, PathChar* argv[]) {
  if (argc < 2) return usage(argc, argv);
  CommandLine command = read_command_line(argc, argv);
  switch (command.action) {
    case Action::help:
      return show_help();
    case Action::version:
      return show_version();
    case Action::option_usage:
      return option_usage(argv);
    case Action::check:
      return check(command.request);
    case Action::renew:
      break;
  }
  distinct = command.distinct;
  if (command.logged) platform::log_beside(command.request.page_name);
  return run(command.request);
}

// The run's status as it ends: under --distinct-status (argv[1]) the page
// in argv[2] renewed, failed or left as it was; and once what the run wrote
// to standard output is out, since output that could not be written makes
// it a failure.
int ending(int status, PathChar* argv[]) {
  if (distinct) {
    // A page renewed without a failure is the one outcome with no line.
    if (failed || status != 1) platform::begin_log_line();
    status = distinct_status(status, platform::utf8_of(argv[2], Text::page));
  }
  bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  return written ? status : 1;
}

}  // namespace

int CALPAGE_MAIN(int argc, PathChar* argv[]) {
  return ending(update(argc, argv), argv);
}
