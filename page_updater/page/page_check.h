// The check of a page: what a run would find in it, line by line, and the
// near misses that keep a line from being a marker. It reads the page and
// writes nothing but its findings.
#ifndef CALPAGE_PAGE_CHECK_H
#define CALPAGE_PAGE_CHECK_H

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "page_updater/page/near_miss.h"
#include "page_updater/page/streams.h"
#include "page_updater/replace/replace.h"

// What a run would make of the page.
struct CheckResult {
  std::uint64_t blocks_closed = 0;
  bool block_left_open = false;

  // A run renews a page in which a block closed and none was left open.
  bool renews() const { return blocks_closed > 0 && !block_left_open; }
};

// Reads in to its end in pieces, as the marker scan does, and reports each
// block found, whether it closed, and each line that looks like a marker
// but is none, with the reason.
CheckResult check_page(InputStream& in, CheckReport& report);

// calpage --check on a page a run cannot open or read: the verdict, naming
// what stands in the way (in_the_way) and the system's reason. Ends with 1.
int check_refused(const char* page, const char* in_the_way);

// calpage --check: checks the page opened, named page, and prints each
// finding as "page:line: text", what a run would meet at the temporary
// name (place), each file earlier runs left beside the page (the copy at
// temporary_path, private copies) with what a run does with it, the
// page's other names (hard links), whose the renewed page would be
// (ownership), and a last line with the verdict. Ends with 0 when a run
// would renew the page, 1 otherwise.
int check_page_file(const platform::Page& opened, const char* page,
                    const char* temporary, platform::CopyPlace place,
                    const platform::PathChar* temporary_path,
                    std::uint64_t other_names,
                    const platform::Ownership& ownership);

#endif
