/*
 * Gives the page tests three kinds of help on POSIX systems. Permission checks fork a child that
 * takes on another user's identity and reports through its exit status, so the test process keeps
 * its own. Trace readers parse strace's text from the start on each call, and the waiting
 * functions poll them until a stop shows up; the caller carries the count of stops already handled
 * from one call to the next. The last part holds several runs at a FIFO and releases them with a
 * single write.
 */
#include "page_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

std::string attribute_of(const fs::path& file, const char* name) {
  char value[4096];
  ssize_t size = getxattr(file.c_str(), name, value, sizeof value);
  // The value has no terminator, so its length comes from size. One longer than the buffer makes
  // getxattr fail and reads as "(none)"; an empty one gives "".
  return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

bool acls_set(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  if (std::getenv("CALPAGE_REQUIRE_ALL_TESTS"))
    ADD_FAILURE() << "setfacl (Debian's acl package) is needed";
  return false;
}

namespace {

// True when user, with the group of its number and the groups given, may
// open file with flags (nothing is written).
bool opens_as(unsigned user, const fs::path& file, int flags,
              const std::vector<unsigned>& groups) {
  std::vector<gid_t> group_ids(groups.begin(), groups.end());
  pid_t pid = fork();
  // The user ID goes last: once root is given up, the groups can no longer be changed. _exit keeps
  // the child from running the test process's exit handlers or flushing its copied buffers.
  if (pid == 0) {
    // Only the groups given: none of root's own.
    if (setgroups(group_ids.size(), group_ids.data()) != 0 ||
        setgid(user) != 0 || setuid(user) != 0)
      _exit(2);
    _exit(open(file.c_str(), flags) >= 0 ? 0 : 1);
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when user, with the group of its number and no other, may search
// folder and every folder above it.
bool enters_as(unsigned user, const fs::path& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
      _exit(2);
    // The chdir happens in the child, so the tests' own working directory stays put.
    _exit(chdir(folder.c_str()) == 0 ? 0 : 1);
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string cannot_act_as(unsigned user, const fs::path& folder) {
  if (geteuid() != 0) return "needs root to act as another user";
  fs::path absolute = fs::absolute(folder);
  if (enters_as(user, absolute)) return "";
  // The first folder on the way that shuts user out.
  fs::path on_the_way;
  // For /tmp/a the prefixes tried are /, /tmp and /tmp/a, so the first failure is the outermost
  // closed folder.
  for (const fs::path& part : absolute) {
    on_the_way /= part;
    if (!enters_as(user, on_the_way))
      return "user " + std::to_string(user) + " may not search " +
             on_the_way.string() + ", on the way to " + absolute.string();
  }
  return "user " + std::to_string(user) + " may not reach " + absolute.string();
}

bool readable_as(unsigned user, const fs::path& file,
                 const std::vector<unsigned>& groups) {
  return opens_as(user, file, O_RDONLY, groups);
}

bool writable_as(unsigned user, const fs::path& file,
                 const std::vector<unsigned>& groups) {
  return opens_as(user, file, O_WRONLY | O_APPEND, groups);
}

std::vector<Call> calls_in(const fs::path& trace) {
  std::vector<Call> calls;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // This is the index just before the name, past padding after the process ID: in "12  fsync(3)
    // = 0" it is 3, open is 9, and the name is the 5 characters from 4.
    std::size_t name_start = line.find_first_not_of(' ', line.find(' ')) - 1;
    std::size_t open = line.find('(');
    std::size_t equals = line.rfind(" = ");
    if (name_start == std::string::npos || open == std::string::npos ||
        equals == std::string::npos || open < name_start)
      continue;
    // Searching back from the result skips parentheses in an error text after it, such as "-1
    // ENOENT (No such file or directory)".
    std::size_t close = line.rfind(')', equals);
    calls.push_back({line.substr(name_start + 1, open - name_start - 1),
                     line.substr(open + 1, close - open - 1),
                     std::strtol(line.c_str() + equals + 3, nullptr, 10)});
  }
  return calls;
}
long pause_of(const Call& call) {
  std::size_t seconds = call.arguments.find("tv_sec=");
  std::size_t nanoseconds = call.arguments.find("tv_nsec=");
  if (call.name.find("nanosleep") == std::string::npos ||
      seconds == std::string::npos || nanoseconds == std::string::npos)
    return -1;
  // The 7 and 8 step over the labels' own lengths. With tv_sec=1 and tv_nsec=500000000 this gives
  // 1000 + 500 = 1500; fractions of a millisecond are dropped.
  return std::atol(call.arguments.c_str() + seconds + 7) * 1000 +
         std::atol(call.arguments.c_str() + nanoseconds + 8) / 1000000;
}

bool waits_in(int pid, const std::string& what) {
  return read_file("/proc/" + std::to_string(pid) + "/wchan").find(what) !=
         std::string::npos;
}

Stops stops_in(const fs::path& trace) {
  Stops stops{0, -1};
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);)
    if (line.ends_with(" --- stopped by SIGSTOP ---")) {
      ++stops.count;
      // stoi reads the process ID that leads the line and ignores the rest.
      stops.last = std::stoi(line);
    }
  return stops;
}

int held_run(const fs::path& trace) {
  int held = -1;
  wait_until(
      [&] {
        held = stops_in(trace).last;
        return held > 0;
      },
      std::chrono::seconds(60));
  return held;
}

int next_stop(const fs::path& trace, int strace, int& seen) {
  int stopped = -1;
  wait_until(
      [&] {
        // The trace is read after the look at the run, so that a stop
        // written just before the run ended is not missed.
        bool ended = run_ended(strace);
        Stops stops = stops_in(trace);
        // A new stop wins over the run's end. If several came between two polls, seen jumps past
        // them all and only the last is returned.
        if (stops.count > seen) {
          seen = stops.count;
          stopped = stops.last;
        } else if (ended) {
          stopped = 0;
        }
        return stopped >= 0;
      },
      std::chrono::seconds(60));
  return stopped;
}
PageReplacementTest::Together PageReplacementTest::run_together(
    const fs::path& folder, int runs, const RunOptions& like) {
  Together together;
  // The gate and the outputs are named for the folder: runs of other
  // folders may be started together beside these.
  const std::string tag = folder.filename().string();
  const fs::path gate = scratch("gate-" + tag);
  fs::remove(gate);
  // The umask can narrow mkfifo's mode, so chmod sets it again for runs of other users.
  if (mkfifo(gate.c_str(), 0600) != 0 || chmod(gate.c_str(), 0666) != 0) {
    ADD_FAILURE() << "cannot make the gate: " << std::strerror(errno);
    together.failed = runs;
    return together;
  }
  // Opened for both reading and writing, the FIFO does not block here for want of a reader, and
  // O_CLOEXEC keeps the runs from inheriting this end.
  int gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(gate_fd, 0);
  std::vector<std::pair<pid_t, RunOptions>> started;
  for (int i = 0; i < runs; ++i) {
    RunOptions options = like;
    options.directory = folder;
    // Each shell takes one line from the gate, then exec puts the run in its place under the same
    // process ID.
    options.wrapper = {"/bin/sh", "-c", "read go < \"$1\"; shift; exec \"$@\"",
                       "sh", gate.string()};
    options.output = scratch("stdout-" + tag + "-" + std::to_string(i));
    started.emplace_back(
        start_calpage({"--distinct-status", "index.htm"}, options), options);
  }
  auto released = std::chrono::steady_clock::now();
  // One newline for each run, so 3 runs need 3 bytes.
  std::string lines(static_cast<std::size_t>(runs), '\n');
  EXPECT_EQ(write(gate_fd, lines.data(), lines.size()),
            static_cast<ssize_t>(lines.size()));
  for (auto& [pid, options] : started) {
    RunResult result = finish_calpage(pid, options);
    if (result.status != 0 || !result.output.empty()) {
      ++together.failed;
      together.said = result.output;
    }
  }
  together.took = std::chrono::steady_clock::now() - released;
  // Closed only after every run has finished: a FIFO that nobody holds open loses its unread
  // lines, and a shell slow to open it would wait forever.
  close(gate_fd);
  return together;
}

#endif
