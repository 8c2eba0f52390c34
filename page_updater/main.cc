// calpage: keeps the month calendar in an HTML page current.
//
// Copies the page through a temporary file of the run's own beside it,
// renews every block between a start and an end marker line with the
// current month's table, and puts the copy in the page's place when a
// block was closed and the page did not change meanwhile. A page that
// changed is read again; other runs are waited for, up to a deadline.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "page_updater/page_files.h"
#include "page_updater/page_updater.h"
#include "page_updater/platform.h"
#include "page_updater/streams.h"

using platform::PathChar;

namespace {

// Writes one message line to standard output; the run then ends with 1.
[[gnu::format(printf, 1, 2)]] int fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  platform::write_message(format, args);
  va_end(args);
  return 1;
}

// True when argument is exactly option; any other argument is a page.
bool is_option(const PathChar* argument, std::string_view option) {
  return std::equal(option.begin(), option.end(), argument,
                    argument + std::char_traits<PathChar>::length(argument));
}

// What --help and --version print; both end the run with 0.
int show_help() {
  std::fputs(
      "Usage is calpage [HTML-file] {URL}\n"
      "Renews the month calendar between the marker lines of HTML-file;\n"
      "with a URL, today's date links to it.\n"
      "Exit status: 1 when the page was replaced, and for every failure,\n"
      "which prints one line; 0 when no block was closed.\n",
      stdout);
  return 0;
}

int show_version() {
  std::fputs("calpage " CALPAGE_VERSION "\n", stdout);
  return 0;
}

// The text of the arguments, for messages and the page. Where arguments
// are bytes these buffers stay unused.
std::array<char, platform::max_argument_text> page_text;
std::array<char, platform::max_argument_text> temporary_text;
std::array<char, platform::max_argument_text> url_text;
std::array<char, platform::max_argument_text> path_text;

// The path of the file the page's name leads to, and the temporary file's
// path beside it.
std::array<PathChar, platform::max_path> page_path;
std::array<PathChar, platform::max_path> temporary_path;

// What the command line asks for.
struct Request {
  const PathChar* page_name;
  const char* page;  // the page's name as messages show it
  Mode mode;
  std::string_view url;
};

// How one attempt at renewing the page ended: with the run's exit status,
// or with the page changed, to be read again.
struct Attempt {
  int status;
  bool page_changed;
};

Attempt finished(int status) { return {status, false}; }
Attempt page_changed() { return {1, true}; }

// Copies the page into the temporary file, renewing its blocks, and
// reports what the scan left for the page.
Attempt copy_renewing_blocks(const Request& request, platform::Page& page,
                             platform::Temporary& temporary,
                             ScanOutcome& outcome) {
  std::array<char, stream_buffer_size> input_buffer;
  std::array<char, stream_buffer_size> output_buffer;
  InputStream in(page.file, input_buffer);
  OutputStream out(temporary.file, output_buffer);
  outcome = update_page(in, out, request.mode, request.url, SystemClock());
  if (in.failed())
    return finished(fail("Cannot read input file %s\n", request.page));
  if (!out.flush())
    return finished(fail("Cannot write output file %s\n",
                         platform::text_of(temporary.path, temporary_text)));
  if (outcome == ScanOutcome::no_local_date)
    return finished(fail("Cannot read the local date\n"));
  return finished(0);
}

// Puts the renewed copy in the page's place and says how that went.
Attempt replace_page(const Request& request, platform::Page& page,
                     platform::Temporary& temporary,
                     const platform::Deadline& deadline) {
  const char* copy = platform::text_of(temporary.path, temporary_text);
  switch (platform::commit(page, temporary, deadline)) {
    case platform::Commit::replaced:
      return finished(1);
    case platform::Commit::page_changed:
      return page_changed();
    case platform::Commit::name_taken:
      return finished(
          fail("Input file %s changed during the update\n", request.page));
    case platform::Commit::cannot_rename:
      return finished(fail("Cannot rename output file %s to %s\n", copy,
                           platform::text_of(page.path, path_text)));
    case platform::Commit::cannot_write:
    case platform::Commit::not_durable:
      break;
  }
  return finished(fail("Cannot write output file %s\n", copy));
}

// One pass over the page: open it, take the copy, scan, commit.
Attempt renew(const Request& request, const platform::Deadline& deadline) {
  platform::Page page;
  switch (platform::open_page(request.page_name, page_path, page)) {
    case platform::PageOpen::opened:
      break;
    case platform::PageOpen::cannot_open:
      return finished(fail("Cannot open input file %s\n", request.page));
    case platform::PageOpen::not_a_regular_file:
      return finished(fail("Cannot read input file %s\n", request.page));
    case platform::PageOpen::name_too_long:
      return finished(fail("Name of input file too long: %s\n", request.page));
  }
  if (!derive_temporary_name(page.path, temporary_path))
    return finished(fail("Name of input file too long: %s\n", request.page));

  platform::Temporary temporary;
  switch (platform::take_temporary(page, temporary_path.data(), deadline,
                                   temporary)) {
    case platform::Take::taken:
      break;
    case platform::Take::cannot_open:
      return finished(
          fail("Cannot open output file %s\n",
               platform::text_of(temporary_path.data(), temporary_text)));
    case platform::Take::cannot_lock:
      return finished(
          fail("Cannot lock output file %s\n",
               platform::text_of(temporary_path.data(), temporary_text)));
  }
  // A run waited for may just have replaced the page.
  if (!platform::page_unchanged(page)) {
    platform::drop_temporary(page, temporary);
    return page_changed();
  }

  ScanOutcome outcome;
  Attempt copied = copy_renewing_blocks(request, page, temporary, outcome);
  if (copied.status != 0) return copied;
  if (outcome == ScanOutcome::keep_page)
    return finished(
        platform::keep_temporary(temporary)
            ? 0
            : fail("Cannot write output file %s\n",
                   platform::text_of(temporary.path, temporary_text)));
  Attempt replaced = replace_page(request, page, temporary, deadline);
  if (replaced.page_changed) platform::drop_temporary(page, temporary);
  return replaced;
}

int update(int argc, PathChar* argv[]) {
  if (argc < 2) {
    // Started without even a name (Linux then passes an empty one).
    bool named = argc > 0 && argv[0][0] != 0;
    return fail("Usage is %s [HTML-file] {URL}\n",
                named ? platform::text_of(argv[0], page_text) : "calpage");
  }
  if (argc == 2 && is_option(argv[1], "--help")) return show_help();
  if (argc == 2 && is_option(argv[1], "--version")) return show_version();
  Request request{argv[1], platform::text_of(argv[1], page_text),
                  argc > 2 ? Mode::link : Mode::highlight,
                  argc > 2 ? platform::text_of(argv[2], url_text) : ""};

  platform::prepare_run();
  platform::Deadline deadline = platform::deadline_from_now();
  for (;;) {
    Attempt attempt = renew(request, deadline);
    if (!attempt.page_changed) return attempt.status;
    if (platform::passed(deadline))
      return fail("Input file %s changed during the update\n", request.page);
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) { return update(argc, argv); }
#else
int main(int argc, char* argv[]) { return update(argc, argv); }
#endif
