// The command line: the options, what each asks for, and the help.
#ifndef CALPAGE_COMMAND_LINE_H
#define CALPAGE_COMMAND_LINE_H

#include <string_view>

#include "page_updater/page/marker_scan.h"
#include "page_updater/system/system.h"

// What the command line asks for: the help or the version, which end the
// run at once, an option's usage line (given without its page), a check of
// the page, or a run that renews it.
enum class Action { help, version, option_usage, check, renew };

// The page a check or a run is for, and how its table shows today.
struct Request {
  const platform::PathChar* page_name;
  const char* page;  // the page's name as messages show it
  Mode mode;
  std::string_view url;
};

struct CommandLine {
  Action action;
  Request request;  // for a check and a run
  bool distinct;    // --distinct-status (or --log) came first
  bool logged;      // --log came first: the line goes to the dated log
};

// Reads a command line with at least one argument after the program's
// name. An option counts only where the usage shows it; any other
// argument is a page name.
CommandLine read_command_line(int argc, platform::PathChar* argv[]);

// What follows the program's name in the usage line of an option that
// takes a page ("--check HTML-file"), or nullptr when argument is none.
const char* usage_of_option(const platform::PathChar* argument);

// What --help and --version print; both end the run with 0. A failed
// write shows in the stream's error flag, which the run's end checks.
int show_help();
int show_version();

#endif
