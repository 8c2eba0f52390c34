// The command line: which argument is an option, what the options ask
// for, and the help and version texts.
#include "page_updater/command_line.h"

#include <algorithm>
#include <cstdio>
#include <string>

using platform::PathChar;
using platform::Text;

namespace {

// True when argument is exactly option; any other argument is a page.
bool is_option(const PathChar* argument, std::string_view option) {
  return std::equal(option.begin(), option.end(), argument,
                    argument + std::char_traits<PathChar>::length(argument));
}

// The check or run of the page in argv[1], with the URL in argv[2] if
// there is one.
Request request_of(int argc, PathChar* argv[]) {
  return {argv[1], platform::utf8_of(argv[1], Text::page),
          argc > 2 ? Mode::link : Mode::highlight,
          argc > 2 ? platform::utf8_of(argv[2], Text::url) : ""};
}

}  // namespace

const char* usage_of_option(const PathChar* argument) {
  if (is_option(argument, "--check")) return "--check HTML-file";
  if (is_option(argument, "--distinct-status"))
    return "--distinct-status HTML-file {URL}";
  if (platform::is_log_option(argument)) return "--log HTML-file {URL}";
  return nullptr;
}

CommandLine read_command_line(int argc, PathChar* argv[]) {
  if (argc == 2 && (is_option(argv[1], "--help") || is_option(argv[1], "-h") ||
                    platform::is_help_alias(argv[1])))
    return {Action::help, {}, false, false};
  if (argc == 2 && is_option(argv[1], "--version"))
    return {Action::version, {}, false, false};
  if (argc == 2 && usage_of_option(argv[1]) != nullptr)
    return {Action::option_usage, {}, false, false};
  if (argc > 2 && is_option(argv[1], "--check"))
    return {
        Action::check,
        {argv[2], platform::utf8_of(argv[2], Text::page), Mode::highlight, ""},
        false,
        false};
  // From here on argv[1] is the page, whatever its name.
  bool logged = argc > 2 && platform::is_log_option(argv[1]);
  if (argc > 2 && (logged || is_option(argv[1], "--distinct-status")))
    return {Action::renew, request_of(argc - 1, argv + 1), true, logged};
  return {Action::renew, request_of(argc, argv), false, false};
}

int show_help() {
  static_cast<void>(std::fputs(
      "Usage is calpage [HTML-file] {URL}\n"
      "Renews the month calendar between the marker lines of HTML-file;\n"
      "with a URL, today's date links to it.\n"
      "Exit status: 1 when the page was replaced, and for every failure,\n"
      "which prints one line; 0 when no block was closed.\n"
      "  --distinct-status HTML-file {URL}\n"
      "      the same run, ending with 0 when the page was replaced, 1 on a\n"
      "      failure, whose line then ends with the system's reason, and 2\n"
      "      when no block was closed, with the line \"No block closed in\n"
      "      HTML-file (calpage --check HTML-file tells why)\"\n"
      "  --check HTML-file\n"
      "      tells, line by line, the blocks and near misses of markers in\n"
      "      HTML-file, and what a run would meet where it makes its copy,\n"
      "      creating and changing nothing; 0 when a run would renew it, 1\n"
      "      otherwise\n",
      stdout));
  static_cast<void>(std::fputs(platform::own_options_help(), stdout));
  return 0;
}

int show_version() {
  static_cast<void>(std::fputs("calpage " CALPAGE_VERSION "\n", stdout));
  return 0;
}
