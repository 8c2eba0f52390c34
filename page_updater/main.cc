// calpage: keeps the month calendar in an HTML page current.
//
// Copies the page through a temporary file beside it, renews every block
// between a start and an end marker line with the current month's table,
// and puts the copy in the page's place when a block was closed.
#include <array>
#include <cstdio>
#include <string_view>

#include "page_updater/page_files.h"
#include "page_updater/page_updater.h"
#include "page_updater/platform.h"
#include "page_updater/streams.h"

namespace {

// Writes one message line to standard output; the run then ends with 1.
int fail(const char* line) {
  std::fputs(line, stdout);
  return 1;
}

template <typename... Args>
int fail(const char* format, Args... args) {
  std::printf(format, args...);
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return fail("Usage is %s [HTML-file] {URL}\n", argv[0]);

  std::array<char, platform::max_path> page_name;
  std::array<char, platform::max_path> temporary_name;
  if (!copy_name(argv[1], page_name) ||
      !derive_temporary_name(argv[1], temporary_name))
    return fail("Name of input file too long: %s\n", argv[1]);

  File page = open_page(page_name.data());
  if (!page) return fail("Cannot open %s file %s\n", "input", page_name.data());
  File temporary = open_temporary(temporary_name.data(), page.get());
  if (!temporary)
    return fail("Cannot open %s file %s\n", "output", temporary_name.data());

  std::array<char, stream_buffer_size> input_buffer;
  std::array<char, stream_buffer_size> output_buffer;
  InputStream in(page.get(), input_buffer);
  OutputStream out(temporary.get(), output_buffer);
  Mode mode = argc > 2 ? Mode::link : Mode::highlight;
  std::string_view url = argc > 2 ? argv[2] : "";
  ScanOutcome outcome = update_page(in, out, mode, url, SystemClock());

  bool replacing = outcome == ScanOutcome::block_closed;
  bool written = finish_temporary(temporary, out, page.get(), replacing);
  bool read = !in.failed() && page.close();
  if (!read) return fail("Cannot read input file %s\n", page_name.data());
  if (!written)
    return fail("Cannot write output file %s\n", temporary_name.data());
  if (outcome == ScanOutcome::no_local_date)
    return fail("Cannot read the local date\n");
  if (!replacing) return 0;

  if (!platform::replace(temporary_name.data(), page_name.data()))
    return fail("Cannot rename output file %s to %s\n", temporary_name.data(),
                page_name.data());
  return 1;
}
