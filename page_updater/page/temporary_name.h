// The name of the page's temporary file.
#ifndef CALPAGE_TEMPORARY_NAME_H
#define CALPAGE_TEMPORARY_NAME_H

#include <span>

#include "page_updater/system/system.h"

// The temporary file's name, beside the page: the page's file name with its
// last four characters replaced by ".tmp", or with ".tmp" after it when it
// is shorter than that; the directory part stays as given. False if it
// does not fit into buffer.
bool derive_temporary_name(platform::PathView page_name,
                           std::span<platform::PathChar> buffer);

#endif
