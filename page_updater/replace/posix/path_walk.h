// The walk of a page's path, one component at a time, each directory
// entered once through the one before it, and the rule for symbolic links
// of other users.
#ifndef CALPAGE_REPLACE_POSIX_PATH_WALK_H
#define CALPAGE_REPLACE_POSIX_PATH_WALK_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <climits>
#include <span>
#include <string_view>

#include "page_updater/replace/replace.h"

namespace platform::posix {

// How many symbolic links a page name may pass through, as the kernel
// allows.
inline constexpr int max_link_hops = 40;

// Walks a page's name to the regular file it names and opens it. What is
// still to walk lies at the end of a buffer, so that a link's text goes in
// front of it without moving the rest. The path of the file reached is
// written into the span given.
//
// A link of the process file system (/proc/self, /proc/PID/root,
// /proc/PID/cwd, /proc/PID/fd/N) is refused, wherever it stands on the
// path.
//
// Past the end of another user's link, the walk goes on only through that
// user's folders to that user's page. The rule is written once, in
// may_reach, with a table of examples above it.
class PathWalk {
 public:
  explicit PathWalk(std::span<char> path) : path_(path) {}
  PathWalk(const PathWalk&) = delete;
  PathWalk& operator=(const PathWalk&) = delete;
  ~PathWalk() { close_directory(); }

  PageOpen open(const char* name, Page& page);

 private:
  // A symbolic link met on the way, as the rule needs to know it, and how
  // much of the name was left to walk just after it: once no more than
  // that is left, the walk is past the link's end.
  struct LinkMet {
    uid_t owner;
    nlink_t names;       // a second name may have been made by anyone
    bool folder_known;   // the folder that holds the link could be looked at
    uid_t folder_owner;  // who may replace the link
    std::size_t rest_after;
    bool passed;
  };
  enum class Step { next, opened, refused };

  static bool may_reach(const LinkMet& link, uid_t owner, uid_t runner);

  PageOpen start(const char* name);
  bool take_component(std::array<char, NAME_MAX + 1>& component,
                      PageOpen& refusal);
  Step enter_directory(const char* component, std::string_view shown,
                       PageOpen& refusal);
  Step open_page_file(const char* component, std::string_view shown, Page& page,
                      PageOpen& refusal);
  bool hold_page_directory();

  std::string_view rest() const {
    return {rest_.data() + rest_start_, rest_.size() - rest_start_};
  }
  std::size_t rest_to_walk() const;
  bool put_in_front(std::string_view text);
  bool append_to_path(std::string_view component);
  bool start_over_from_root();
  void close_directory();
  void enter(int directory);
  ssize_t read_link(const char* component, struct stat& status);
  bool follow_link(const char* component);
  bool note_link(const struct stat& link);
  bool may_step_onto(const struct stat& reached);
  bool may_step_here();

  std::span<char> path_;
  std::size_t path_length_ = 0;
  int directory_ = AT_FDCWD;
  int hops_ = 0;
  std::array<char, max_path> rest_;
  std::size_t rest_start_ = max_path;
  std::array<char, max_path> link_;
  std::array<LinkMet, max_link_hops> links_;  // one a hop
  std::size_t links_met_ = 0;
  bool refused_by_rule_ = false;  // may_reach refused a step
  bool kernel_link_met_ = false;  // a link of the process file system
};

}  // namespace platform::posix

#endif
