// The page and its temporary file: names, opening, finishing.
#ifndef CALPAGE_PAGE_FILES_H
#define CALPAGE_PAGE_FILES_H

#include <cstdio>
#include <span>
#include <string_view>

#include "page_updater/streams.h"

// Copies name into buffer as a terminated string; false if it does not fit.
bool copy_name(std::string_view name, std::span<char> buffer);

// The temporary file's name: the page's name with its last four characters
// replaced by ".tmp", or with ".tmp" after it when it is shorter than that.
// False if it does not fit into buffer.
bool derive_temporary_name(std::string_view page_name, std::span<char> buffer);

File open_page(const char* name);

// Opens the temporary file for writing, empty. Fails rather than open the
// page itself under another name, or follow a symbolic link.
File open_temporary(const char* name, std::FILE* page);

// Writes out what is buffered and closes the temporary file. Before it is
// to replace the page it takes the page's attributes and goes to disk.
// False if any of it failed.
bool finish_temporary(File& temporary, OutputStream& out, std::FILE* page,
                      bool replacing);

#endif
