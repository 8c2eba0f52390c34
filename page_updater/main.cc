// calpage: keeps the month calendar in an HTML page current.
//
// Copies the page through a temporary file of the run's own beside it,
// renews every block between a start and an end marker line with the
// current month's table, and puts the copy in the page's place when a
// block was closed and the page did not change meanwhile.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "page_updater/page_check.h"
#include "page_updater/page_files.h"
#include "page_updater/page_updater.h"
#include "page_updater/platform.h"
#include "page_updater/streams.h"

using platform::PathChar;

namespace {

// Set by fail(): the run printed why it failed.
bool failed = false;

// Writes one message line to standard output; the run then ends with 1.
[[gnu::format(printf, 1, 2)]] int fail(const char* format, ...) {
  failed = true;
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
      "which prints one line; 0 when no block was closed.\n"
      "  --distinct-status HTML-file {URL}\n"
      "      the same run, ending with 0 when the page was replaced, 1 on a\n"
      "      failure, and 2 when no block was closed, with the line\n"
      "      \"No block closed in HTML-file\"\n"
      "  --check HTML-file\n"
      "      tells, line by line, the blocks and near misses of markers in\n"
      "      HTML-file, creating and changing nothing; 0 when a run would\n"
      "      renew it, 1 otherwise\n",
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

// --distinct-status came first: the run ends with distinct_status().
bool distinct = false;

// The page's name as given, the path of the file it names, and the
// temporary file's name beside that file.
std::array<PathChar, platform::max_path> target_name;
std::array<PathChar, platform::max_path> temporary_name;

int update(int argc, PathChar* argv[]) {
  if (argc < 2) {
    // Started without even a name (Linux then passes an empty one).
    bool named = argc > 0 && argv[0][0] != 0;
    return fail("Usage is %s [HTML-file] {URL}\n",
                named ? platform::text_of(argv[0], page_text) : "calpage");
  }
  if (argc == 2 && is_option(argv[1], "--help")) return show_help();
  if (argc == 2 && is_option(argv[1], "--version")) return show_version();
#ifdef _WIN32
  if (argc == 2 && is_option(argv[1], "/?")) return show_help();
#endif
  if (argc > 2 && is_option(argv[1], "--check"))
    return check_page_file(argv[2], platform::text_of(argv[2], page_text));
  // From here on argv[1] is the page, whatever its name.
  if (argc > 2 && is_option(argv[1], "--distinct-status")) {
    distinct = true;
    --argc;
    ++argv;
  }
  const char* page = platform::text_of(argv[1], page_text);
  platform::ignore_file_size_signal();

  platform::OpenedPage opened;
  switch (platform::open_page(argv[1], target_name, opened)) {
    case platform::PageOpen::opened:
      break;
    case platform::PageOpen::cannot_open:
      return fail("Cannot open input file %s\n", page);
    case platform::PageOpen::not_a_regular_file:
      return fail("Cannot read input file %s\n", page);
    case platform::PageOpen::name_too_long:
      return fail("Name of input file too long: %s\n", page);
  }
  File page_file(opened.file);
  if (!derive_temporary_name(target_name.data(), temporary_name))
    return fail("Name of input file too long: %s\n", page);
  const char* temporary =
      platform::text_of(temporary_name.data(), temporary_text);
  File temporary_file(
      platform::create_temporary(temporary_name.data(), opened.state.identity));
  if (!temporary_file) return fail("Cannot open output file %s\n", temporary);

  std::array<char, stream_buffer_size> input_buffer;
  std::array<char, stream_buffer_size> output_buffer;
  InputStream in(page_file.get(), input_buffer);
  OutputStream out(temporary_file.get(), output_buffer);
  Mode mode = argc > 2 ? Mode::link : Mode::highlight;
  std::string_view url = argc > 2 ? platform::text_of(argv[2], url_text) : "";
  ScanOutcome outcome = update_page(in, out, mode, url, SystemClock());

  if (in.failed()) return fail("Cannot read input file %s\n", page);
  if (!out.flush()) return fail("Cannot write output file %s\n", temporary);
  if (outcome == ScanOutcome::no_local_date)
    return fail("Cannot read the local date\n");
  if (outcome == ScanOutcome::keep_page)
    return temporary_file.close()
               ? 0
               : fail("Cannot write output file %s\n", temporary);

  if (!platform::copy_attributes(page_file.get(), temporary_file.get()))
    return fail("Cannot write output file %s\n", temporary);
  if (!page_file.close()) return fail("Cannot read input file %s\n", page);
  if (!platform::sync(temporary_file.get()))
    return fail("Cannot write output file %s\n", temporary);
  if (!platform::unchanged(target_name.data(), opened.state))
    return fail("Input file %s changed during the update\n", page);
  switch (platform::replace(temporary_file.release(), temporary_name.data(),
                            target_name.data())) {
    case platform::Replacement::done:
      return 1;
    case platform::Replacement::rename_failed:
      return fail("Cannot rename output file %s to %s\n", temporary,
                  platform::text_of(target_name.data(), page_text));
    case platform::Replacement::close_failed:
      return fail("Cannot write output file %s\n", temporary);
  }
  return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) {
#else
int main(int argc, char* argv[]) {
#endif
  int status = update(argc, argv);
  if (!distinct) return status;
  return distinct_status(status, failed, platform::text_of(argv[2], page_text));
}
