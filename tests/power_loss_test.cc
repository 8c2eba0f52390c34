// Power losses at every moment of a run: a run's changes to the page's
// folder, recorded with strace, replayed into every state that a file
// system may leave after a crash under the weakest rules POSIX allows
// (changes persist in any order unless an fsync orders them; a file's own
// metadata changes, its creation and links among them, persist in their
// order, and so do the changes of one name in a folder; writes persist
// partly, in 4096-byte blocks, or not at all). Each state is written into a
// real folder and checked: the page is the old one or the new one, with exactly
// the page's attributes, nothing beside it is more open than the page, and
// one more run renews the page and leaves nothing else of calpage's. A run
// that said the page was renewed leaves the new page on disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "page_test_support.h"

namespace {

constexpr std::size_t block_size = 4096;
constexpr int folder_inode = -1;

// One change a run makes in the page's folder, or a sync, as the trace
// shows it. A run of writes is cut into its first block, its last block
// and the blocks between, each of which persists or not.
struct Change {
  enum Kind {
    create,          // name: a new empty file (inode) there
    create_unnamed,  // a new empty file without a name
    link,            // name: another name for inode
    write,           // data at offset of inode
    truncate,        // inode's size to offset
    owner,           // inode's owner and group (-1: kept)
    mode,            // inode's permission bits
    set_attribute,   // inode's extended attribute name, value data
    remove_attribute,
    rename,    // name to other, replacing it
    exchange,  // name and other exchanged
    unlink,    // name removed
    sync,      // inode (or the folder) on disk before what follows
    sync_all,  // everything on disk before what follows
  } kind;
  int inode = folder_inode;
  std::string name = {}, other = {}, data = {};
  std::size_t offset = 0;
  long uid = -1, gid = -1;
  mode_t bits = 0;

  bool is_sync() const { return kind == sync || kind == sync_all; }
  bool in_folder() const {
    return kind == create || kind == link || kind == rename ||
           kind == exchange || kind == unlink;
  }
  // A change of the file's own metadata, which persist in their order.
  bool of_inode_metadata() const {
    return kind == create || kind == create_unnamed || kind == link ||
           kind == truncate || kind == owner || kind == mode ||
           kind == set_attribute || kind == remove_attribute;
  }
};

struct File {
  std::string data = {};
  long uid = 0, gid = 0;
  mode_t bits = 0;
  std::map<std::string, std::string> attributes = {};
  friend bool operator==(const File&, const File&) = default;
};

// The folder as a set of changes leaves it: names to files.
struct Folder {
  std::map<int, File> files;
  std::map<std::string, int> names;
};

const std::string acl_name = "system.posix_acl_access";

// The permission bits an access ACL gives (owner, mask or group, other).
mode_t bits_of_acl(const std::string& acl, mode_t bits) {
  mode_t user = 0, group = 0, other = 0, mask = 0;
  bool masked = false;
  for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
    unsigned tag =
        static_cast<unsigned char>(acl[at]) |
        static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8U;
    mode_t perm = static_cast<unsigned char>(acl[at + 2]) & 7U;
    if (tag == 0x01) user = perm;
    if (tag == 0x04) group = perm;
    if (tag == 0x10) mask = perm, masked = true;
    if (tag == 0x20) other = perm;
  }
  return (bits & ~0777u) | user << 6 | (masked ? mask : group) << 3 | other;
}

// An access ACL after a chmod: its owner, mask (or group) and other
// entries take the bits.
std::string acl_after_chmod(std::string acl, mode_t bits) {
  bool masked = false;
  for (std::size_t at = 4; at + 8 <= acl.size(); at += 8)
    masked = masked || static_cast<unsigned char>(acl[at]) == 0x10;
  for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
    unsigned tag = static_cast<unsigned char>(acl[at]);
    if (tag == 0x01) acl[at + 2] = static_cast<char>(bits >> 6 & 7);
    if (tag == (masked ? 0x10 : 0x04))
      acl[at + 2] = static_cast<char>(bits >> 3 & 7);
    if (tag == 0x20) acl[at + 2] = static_cast<char>(bits & 7);
  }
  return acl;
}

void apply(const Change& c, Folder& folder) {
  auto name_to = [&](const std::string& name, int inode) {
    folder.names[name] = inode;
  };
  File* file =
      folder.files.contains(c.inode) ? &folder.files[c.inode] : nullptr;
  switch (c.kind) {
    case Change::create:
      folder.files[c.inode] = {"", c.uid, c.gid, c.bits, {}};
      name_to(c.name, c.inode);
      break;
    case Change::create_unnamed:
      folder.files[c.inode] = {"", c.uid, c.gid, c.bits, {}};
      break;
    case Change::link:
      if (file != nullptr) name_to(c.name, c.inode);
      break;
    case Change::write:
      if (file == nullptr) break;
      if (file->data.size() < c.offset + c.data.size())
        file->data.resize(c.offset + c.data.size(), '\0');
      file->data.replace(c.offset, c.data.size(), c.data);
      break;
    case Change::truncate:
      if (file != nullptr) file->data.resize(c.offset, '\0');
      break;
    case Change::owner:
      if (file == nullptr) break;
      if (c.uid != -1) file->uid = c.uid;
      if (c.gid != -1) file->gid = c.gid;
      break;
    case Change::mode:
      if (file == nullptr) break;
      file->bits = c.bits;
      if (file->attributes.contains(acl_name))
        file->attributes[acl_name] =
            acl_after_chmod(file->attributes[acl_name], c.bits);
      break;
    case Change::set_attribute:
      if (file == nullptr) break;
      file->attributes[c.name] = c.data;
      if (c.name == acl_name) file->bits = bits_of_acl(c.data, file->bits);
      break;
    case Change::remove_attribute:
      if (file != nullptr) file->attributes.erase(c.name);
      break;
    case Change::rename:
      if (!folder.names.contains(c.name)) break;
      folder.names[c.other] = folder.names[c.name];
      folder.names.erase(c.name);
      break;
    case Change::exchange:
      if (folder.names.contains(c.name) && folder.names.contains(c.other))
        std::swap(folder.names[c.name], folder.names[c.other]);
      break;
    case Change::unlink:
      folder.names.erase(c.name);
      break;
    case Change::sync:
    case Change::sync_all:
      break;
  }
}

// strace -xx writes every string and path as \xNN escapes.
std::string unhex(std::string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at + 3 < text.size() + 1; at += 4)
    if (text.substr(at, 2) == "\\x")
      bytes += static_cast<char>(
          std::stoi(std::string(text.substr(at + 2, 2)), nullptr, 16));
  return bytes;
}

// One argument of a traced call: a number (a descriptor's, with its path
// in <...>), a string, or flags.
struct Argument {
  std::string text = {};  // as printed
  long number = 0;
  std::string path = {};  // a descriptor's, or a string's bytes
};

Argument argument_of(std::string text) {
  Argument a{text};
  if (text.starts_with("\"")) {
    a.path = unhex(text.substr(1, text.rfind('"') - 1));
  } else {
    a.number = text.starts_with("AT_FDCWD")
                   ? AT_FDCWD
                   : std::strtol(text.c_str(), nullptr, 0);
    std::size_t open = text.find('<');
    if (open != std::string::npos)
      a.path = unhex(text.substr(open + 1, text.find('>') - open - 1));
  }
  return a;
}

struct TracedCall {
  std::string name = {};
  std::vector<Argument> arguments = {};
  long result = -1;
  bool injected = false;
};

std::optional<TracedCall> traced_call(std::string line) {
  // strace -f puts the process ID first.
  std::size_t digits = line.find_first_not_of("0123456789");
  if (digits != std::string::npos && digits > 0 && line[digits] == ' ')
    line = line.substr(line.find_first_not_of(' ', digits));
  std::size_t open = line.find('(');
  std::size_t equals = line.rfind(" = ");
  if (open == std::string::npos || equals == std::string::npos ||
      line.starts_with("---") || line.starts_with("+++"))
    return std::nullopt;
  TracedCall call{line.substr(0, open)};
  std::string arguments =
      line.substr(open + 1, line.rfind(')', equals) - open - 1);
  for (std::size_t at = 0; at <= arguments.size();) {
    std::size_t comma = arguments.find(", ", at);
    if (comma == std::string::npos) comma = arguments.size();
    call.arguments.push_back(argument_of(arguments.substr(at, comma - at)));
    at = comma + 2;
  }
  call.result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
  call.injected = line.find("(INJECTED)", equals) != std::string::npos;
  return call;
}

// The changes a run made in folder, from its trace; the folder as it was
// before is initial (the page is inode 0). Fails the test on a call
// that changes the folder in a way this model does not know.
std::vector<Change> changes_in(const fs::path& trace, const std::string& folder,
                               Folder initial, long uid, long gid) {
  std::vector<Change> changes;
  std::map<long, int> descriptors;  // to inodes, or the folder
  std::map<long, std::size_t> offsets;
  Folder now = std::move(initial);
  int next_inode = 1;
  // The file name of path when it lies in folder, else "".
  auto in_folder = [&](const Argument& at, const Argument& name) {
    std::string path =
        name.path.starts_with("/") ? name.path : at.path + "/" + name.path;
    std::size_t slash = path.rfind('/');
    return path.substr(0, slash) == folder ? path.substr(slash + 1)
                                           : std::string();
  };
  auto record = [&](Change c) {
    apply(c, now);
    changes.push_back(std::move(c));
  };
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    std::optional<TracedCall> call = traced_call(line);
    if (!call || call->result < 0 || call->injected) continue;
    const std::vector<Argument>& a = call->arguments;
    const std::string& name = call->name;
    auto inode_of = [&](const Argument& fd) {
      auto found = descriptors.find(fd.number);
      return found == descriptors.end() ? std::optional<int>() : found->second;
    };
    if (name == "openat") {
      bool folder_itself =
          (a[1].path == "." && a[0].path == folder) || a[1].path == folder;
      std::string entry = in_folder(a[0], a[1]);
      bool creates = a[2].text.find("O_CREAT") != std::string::npos;
      mode_t bits =
          a.size() > 3
              ? static_cast<mode_t>(std::strtol(a[3].text.c_str(), nullptr, 8))
              : 0;
      if (folder_itself && a[2].text.find("O_TMPFILE") != std::string::npos) {
        record({.kind = Change::create_unnamed,
                .inode = next_inode,
                .uid = uid,
                .gid = gid,
                .bits = bits});
        descriptors[call->result] = next_inode++;
      } else if (folder_itself) {
        descriptors[call->result] = folder_inode;
      } else if (!entry.empty() && now.names.contains(entry)) {
        descriptors[call->result] = now.names[entry];
      } else if (!entry.empty() && creates) {
        record({.kind = Change::create,
                .inode = next_inode,
                .name = entry,
                .uid = uid,
                .gid = gid,
                .bits = bits});
        descriptors[call->result] = next_inode++;
      }
      offsets[call->result] = 0;
    } else if (name == "close") {
      descriptors.erase(a[0].number);
    } else if (name == "dup" || name == "dup2" || name == "dup3" ||
               ((name == "fcntl" || name == "fcntl64") &&
                a[1].text.starts_with("F_DUPFD"))) {
      if (auto inode = inode_of(a[0])) descriptors[call->result] = *inode;
    } else if (name == "write" || name == "pwrite64") {
      auto inode = inode_of(a[0]);
      if (!inode) continue;
      std::size_t& offset = offsets[a[0].number];
      std::size_t at = name == "write"
                           ? offset
                           : static_cast<std::size_t>(std::stoull(a[3].text));
      std::string data =
          a[1].path.substr(0, static_cast<std::size_t>(call->result));
      EXPECT_EQ(data.size(), static_cast<std::size_t>(call->result))
          << "strace cut a write short";
      record(
          {.kind = Change::write, .inode = *inode, .data = data, .offset = at});
      if (name == "write") offset += data.size();
    } else if (name == "ftruncate" || name == "ftruncate64") {
      if (auto inode = inode_of(a[0]))
        record({.kind = Change::truncate,
                .inode = *inode,
                .offset = static_cast<std::size_t>(std::stoull(a[1].text))});
    } else if (name == "fchown" || name == "fchown32") {
      if (auto inode = inode_of(a[0]))
        record({.kind = Change::owner,
                .inode = *inode,
                .uid = a[1].number,
                .gid = a[2].number});
    } else if (name == "fchmod") {
      if (auto inode = inode_of(a[0]))
        record({.kind = Change::mode,
                .inode = *inode,
                .bits = static_cast<mode_t>(
                    std::strtol(a[1].text.c_str(), nullptr, 8))});
    } else if (name == "fsetxattr") {
      if (auto inode = inode_of(a[0]))
        record({.kind = Change::set_attribute,
                .inode = *inode,
                .name = a[1].path,
                .data = a[2].path.substr(0, std::stoul(a[3].text))});
    } else if (name == "fremovexattr") {
      if (auto inode = inode_of(a[0]))
        record({.kind = Change::remove_attribute,
                .inode = *inode,
                .name = a[1].path});
    } else if (name == "renameat2" || name == "renameat") {
      std::string from = in_folder(a[0], a[1]), to = in_folder(a[2], a[3]);
      if (from.empty() && to.empty()) continue;
      bool exchanges = name == "renameat2" &&
                       a[4].text.find("RENAME_EXCHANGE") != std::string::npos;
      record({.kind = exchanges ? Change::exchange : Change::rename,
              .name = from,
              .other = to});
    } else if (name == "unlinkat") {
      std::string entry = in_folder(a[0], a[1]);
      if (!entry.empty()) record({.kind = Change::unlink, .name = entry});
    } else if (name == "linkat") {
      std::string entry = in_folder(a[2], a[3]);
      std::optional<int> inode = inode_of(a[0]);
      if (a[1].path.starts_with("/proc/self/fd/"))
        inode = inode_of(argument_of(a[1].path.substr(14)));
      if (!entry.empty() && inode)
        record({.kind = Change::link, .inode = *inode, .name = entry});
    } else if (name == "fsync" || name == "fdatasync") {
      if (auto inode = inode_of(a[0]))
        record({.kind = Change::sync, .inode = *inode});
    } else if (name == "syncfs" || name == "sync") {
      record({.kind = Change::sync_all});
    } else if (name != "fcntl" && name != "fcntl64") {
      // Any other call of the traced set on the folder or a file in it is
      // one this model does not know.
      for (const Argument& argument : a)
        if (descriptors.contains(argument.number) ||
            argument.path.starts_with(folder))
          ADD_FAILURE() << "the power-loss model does not know " << line;
    }
  }
  return changes;
}

// A run of writes to one file, cut into its first block, the blocks
// between and its last block, each persisting or not.
std::vector<Change> cut_into_blocks(const std::vector<Change>& changes) {
  std::vector<Change> cut;
  for (std::size_t i = 0; i < changes.size();) {
    if (changes[i].kind != Change::write) {
      cut.push_back(changes[i++]);
      continue;
    }
    int inode = changes[i].inode;
    Folder run;
    run.files[inode] = {};
    std::size_t low = changes[i].offset, high = 0;
    for (; i < changes.size() && changes[i].kind == Change::write &&
           changes[i].inode == inode;
         ++i) {
      apply(changes[i], run);
      low = std::min(low, changes[i].offset);
      high = std::max(high, changes[i].offset + changes[i].data.size());
    }
    const std::string& data = run.files[inode].data;
    std::size_t first_end = std::min(high, (low / block_size + 1) * block_size);
    std::size_t last_start =
        std::max(first_end, (high - 1) / block_size * block_size);
    for (auto [from, to] :
         {std::pair{low, first_end}, std::pair{first_end, last_start},
          std::pair{last_start, high}})
      if (from < to)
        cut.push_back({.kind = Change::write,
                       .inode = inode,
                       .data = data.substr(from, to - from),
                       .offset = from});
  }
  return cut;
}

// before[b][a]: change a persists before change b can (a < b).
std::vector<std::vector<bool>> order_of(const std::vector<Change>& changes) {
  std::size_t n = changes.size();
  std::vector<std::vector<bool>> before(n, std::vector<bool>(n, false));
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t a = 0; a < b; ++a) {
      const Change& x = changes[a];
      const Change& y = changes[b];
      bool same_file = x.inode != folder_inode && x.inode == y.inode;
      auto names = [](const Change& c, const std::string& name) {
        return !name.empty() && (c.name == name || c.other == name);
      };
      if ((x.in_folder() && y.in_folder() &&
           (names(y, x.name) || names(y, x.other))) ||
          (same_file && x.of_inode_metadata() && y.of_inode_metadata()) ||
          (same_file &&
           (x.kind == Change::create || x.kind == Change::create_unnamed)))
        before[b][a] = true;
      // A sync between them: what it syncs persists before what follows.
      for (std::size_t s = a + 1; s < b && !before[b][a]; ++s) {
        const Change& sync = changes[s];
        if (sync.kind == Change::sync_all ||
            (sync.kind == Change::sync &&
             (sync.inode == folder_inode ? x.in_folder()
                                         : x.inode == sync.inode)))
          before[b][a] = true;
      }
    }
    for (std::size_t a = 0; a < b; ++a)  // transitively
      if (before[b][a])
        for (std::size_t c = 0; c < a; ++c)
          if (before[a][c]) before[b][c] = true;
  }
  return before;
}

// What the syncs before crash forced to disk: every change a sync
// covers, and what those need.
std::vector<bool> forced_by_syncs(const std::vector<Change>& changes,
                                  const std::vector<std::vector<bool>>& before,
                                  std::size_t crash) {
  std::size_t n = changes.size();
  std::vector<bool> forced(n, false);
  for (std::size_t s = 0; s < crash; ++s)
    if (changes[s].is_sync())
      for (std::size_t a = 0; a < s; ++a)
        if (!changes[a].is_sync() &&
            (changes[s].kind == Change::sync_all ||
             (changes[s].inode == folder_inode
                  ? changes[a].in_folder()
                  : changes[a].inode == changes[s].inode)))
          forced[a] = true;
  for (std::size_t b = 0; b < n; ++b)
    if (forced[b])
      for (std::size_t a = 0; a < b; ++a)
        if (before[b][a]) forced[a] = true;
  return forced;
}

// Every set of changes a crash may leave: for a crash after each change,
// what the syncs forced and any choice of the rest that keeps the order.
// Where more than 16 changes are free to choose, ALICE's choices instead:
// all that was done, only what was forced, and each change left out of
// the first or alone added to the second, with what it needs.
std::set<std::vector<bool>> crash_states(const std::vector<Change>& changes) {
  std::size_t n = changes.size();
  std::vector<std::vector<bool>> before = order_of(changes);
  std::set<std::vector<bool>> states;
  for (std::size_t crash = 0; crash <= n; ++crash) {
    std::vector<bool> done(n, false);
    for (std::size_t a = 0; a < crash; ++a) done[a] = !changes[a].is_sync();
    std::vector<bool> forced = forced_by_syncs(changes, before, crash);
    std::vector<std::size_t> free;
    for (std::size_t a = 0; a < crash; ++a)
      if (done[a] && !forced[a]) free.push_back(a);
    if (free.size() <= 16) {
      for (std::uint32_t mask = 0; mask < 1u << free.size(); ++mask) {
        std::vector<bool> state = forced;
        for (std::size_t i = 0; i < free.size(); ++i)
          if (mask & 1u << i) state[free[i]] = true;
        bool ordered = true;
        for (std::size_t b = 0; b < n && ordered; ++b)
          for (std::size_t a = 0; a < b && ordered && state[b]; ++a)
            ordered = !before[b][a] || state[a];
        if (ordered) states.insert(state);
      }
      continue;
    }
    states.insert(done);
    states.insert(forced);
    for (std::size_t o : free) {
      std::vector<bool> without = done, with = forced;
      without[o] = false;
      with[o] = true;
      for (std::size_t b = o + 1; b < n; ++b)
        if (before[b][o]) without[b] = false;
      for (std::size_t a = 0; a < o; ++a)
        if (before[o][a]) with[a] = true;
      states.insert(without);
      states.insert(with);
    }
  }
  return states;
}

// The folder a crash leaves with the persisted changes, from initial.
Folder replayed(const std::vector<Change>& changes,
                const std::vector<bool>& persisted, Folder folder) {
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (persisted[i]) apply(changes[i], folder);
  return folder;
}

// A file as it is on disk: its bytes, owner, bits and attributes.
File file_at(const fs::path& path) {
  File file{read_file(path)};
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  file.uid = static_cast<long>(status.st_uid);
  file.gid = static_cast<long>(status.st_gid);
  file.bits = status.st_mode & 07777;
  std::vector<char> names(65536);
  ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < length;) {
    std::string name(names.data() + at);
    std::vector<char> value(65536);
    ssize_t size =
        lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (size >= 0)
      file.attributes[name] =
          std::string(value.data(), static_cast<std::size_t>(size));
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  return file;
}

// Writes the folder a crash left into path, as the file system would
// show it after the power came back.
void write_folder(const Folder& folder, const fs::path& path,
                  const struct stat& folder_status) {
  fs::remove_all(path);
  fs::create_directory(path);
  ASSERT_EQ(chown(path.c_str(), folder_status.st_uid, folder_status.st_gid), 0);
  ASSERT_EQ(chmod(path.c_str(), folder_status.st_mode & 07777), 0);
  std::map<int, fs::path> written;
  for (const auto& [name, inode] : folder.names) {
    fs::path file = path / name;
    if (written.contains(inode)) {
      fs::create_hard_link(written[inode], file);
      continue;
    }
    written[inode] = file;
    const File& f = folder.files.at(inode);
    write_file(file, f.data);
    ASSERT_EQ(chown(file.c_str(), static_cast<uid_t>(f.uid),
                    static_cast<gid_t>(f.gid)),
              0);
    for (const auto& [attribute, value] : f.attributes) {
      if (attribute == acl_name) continue;
      ASSERT_EQ(setxattr(file.c_str(), attribute.c_str(), value.data(),
                         value.size(), 0),
                0)
          << attribute;
    }
    ASSERT_EQ(chmod(file.c_str(), f.bits), 0);
    if (f.attributes.contains(acl_name)) {
      const std::string& acl = f.attributes.at(acl_name);
      ASSERT_EQ(
          setxattr(file.c_str(), acl_name.c_str(), acl.data(), acl.size(), 0),
          0);
    }
  }
}

// True when file gives no one anything the page does not: no group or
// other bit the page lacks, and an ACL only where it is the page's.
bool no_more_open(const File& file, const File& page) {
  bool acl_ok = !file.attributes.contains(acl_name) ||
                (page.attributes.contains(acl_name) &&
                 file.attributes.at(acl_name) == page.attributes.at(acl_name));
  return (file.bits & 077 & ~page.bits) == 0 && (file.bits & 07000) == 0 &&
         acl_ok;
}

class PowerLossTest : public PageReplacementTest {
 protected:
  struct Case {
    std::string name;
    std::string page;                              // the old page
    std::function<bool(const fs::path&)> prepare;  // false: cannot here
    long owner = -1;  // the page's and folder's, -1: the runner's
    std::vector<std::string> strace = {};       // the recorded run's strace
    std::vector<std::string> next_strace = {};  // and each next run's
  };

  // The page renewed on date.
  static std::string renewed_page(const std::string& old,
                                  const LocalDate& date) {
    std::string page = old;
    std::size_t at = page.find(start) + start.size();
    page.replace(at, page.find(end) - at, table_for(date));
    return page;
  }

  // Records a run on the case's page, builds every state a crash may leave
  // and checks each; returns what was wrong, one line per state. Its
  // folders and files are named with tag, so that cases may be checked
  // side by side.
  std::vector<std::string> faults_of(const Case& c, int& states,
                                     std::size_t& sets,
                                     const std::string& tag = "") {
    std::vector<std::string> faults;
    fs::path site = path("site" + tag);
    fs::remove_all(site);
    fs::create_directory(site);
    write_file(site / "index.htm", c.page);
    if (!c.prepare(site / "index.htm")) return {"cannot prepare"};
    if (c.owner >= 0) {
      EXPECT_EQ(chown(site.c_str(), static_cast<uid_t>(c.owner),
                      static_cast<gid_t>(c.owner)),
                0);
      EXPECT_EQ(chown((site / "index.htm").c_str(), static_cast<uid_t>(c.owner),
                      static_cast<gid_t>(c.owner)),
                0);
    }
    struct stat folder_status {};
    EXPECT_EQ(stat(site.c_str(), &folder_status), 0);
    Folder initial;
    initial.files[0] = file_at(site / "index.htm");
    initial.names["index.htm"] = 0;
    const File page = initial.files[0];

    fs::path trace = scratch("power-loss-trace" + tag);
    std::vector<std::string> options = {
        "-y",
        "-xx",
        "-s",
        "16777216",
        "-e",
        "trace=openat,?open,?creat,close,dup,?dup2,dup3,fcntl,?fcntl64,write,"
        "pwrite64,writev,pwritev,pwritev2,ftruncate,?ftruncate64,truncate,"
        "fallocate,fchown,?fchown32,fchownat,fchmod,fchmodat,fsetxattr,"
        "setxattr,lsetxattr,fremovexattr,removexattr,lremovexattr,?rename,"
        "renameat,renameat2,?unlink,unlinkat,?link,linkat,symlinkat,mkdirat,"
        "mknodat,fsync,fdatasync,syncfs,sync,copy_file_range,sendfile"};
    options.insert(options.end(), c.strace.begin(), c.strace.end());
    LocalDate before = today();
    RunResult recorded = run_calpage(
        {"index.htm"},
        {.directory = site, .wrapper = under_strace(options, trace.string())});
    if (recorded.status != 1 || !recorded.output.empty())
      return {"the recorded run did not renew the page: " + recorded.output};
    std::string renewed = read_file(site / "index.htm");
    if (renewed != renewed_page(c.page, before) &&
        renewed != renewed_page(c.page, today()))
      return {"the recorded run did not renew the page"};
    std::vector<Change> changes = cut_into_blocks(
        changes_in(trace, fs::canonical(site).string(), initial,
                   static_cast<long>(geteuid()), static_cast<long>(getegid())));
    std::set<std::vector<bool>> crashes = crash_states(changes);
    sets += crashes.size();

    // The run said the page was renewed: what its syncs forced must
    // hold the new page.
    {
      std::vector<bool> forced =
          forced_by_syncs(changes, order_of(changes), changes.size());
      Folder durable = replayed(changes, forced, initial);
      if (!durable.names.contains("index.htm") ||
          durable.files[durable.names["index.htm"]].data != renewed)
        faults.push_back(
            "a renewal reported as done is lost in a power loss after the "
            "run");
    }

    std::set<std::string> seen;
    fs::path state = path("state" + tag);
    RunOptions next{.directory = state, .output = scratch("stdout" + tag)};
    if (c.owner >= 0 && static_cast<uid_t>(c.owner) != geteuid()) {
      next.user = static_cast<int>(c.owner);
      next.binary = binary_for_every_user();
    }
    if (!c.next_strace.empty()) next.wrapper = under_strace(c.next_strace);
    for (const std::vector<bool>& persisted : crashes) {
      Folder left = replayed(changes, persisted, initial);
      // States that differ only in files without a name look alike.
      std::ostringstream key;
      for (const auto& [name, inode] : left.names) {
        const File& f = left.files[inode];
        key << name << '\0' << inode << '\0' << f.data.size() << '\0'
            << std::hash<std::string>{}(f.data) << '\0' << f.uid << '\0'
            << f.gid << '\0' << f.bits << '\0';
        for (const auto& [attribute, value] : f.attributes)
          key << attribute << '\0' << value << '\0';
      }
      if (!seen.insert(key.str()).second) continue;
      ++states;
      std::string at =
          "state " + std::to_string(states) + " (" +
          std::to_string(std::count(persisted.begin(), persisted.end(), true)) +
          " of " + std::to_string(changes.size()) + " changes): ";
      write_folder(left, state, folder_status);
      if (!left.names.contains("index.htm")) {
        faults.push_back(at + "the page is missing");
        continue;
      }
      File now = file_at(state / "index.htm");
      if (now.data != c.page && now.data != renewed)
        faults.push_back(at + "the page is neither the old nor the new one");
      File attributes_only = now;
      attributes_only.data = page.data;
      if (!(attributes_only == page))
        faults.push_back(at + "the page's attributes are not the page's");
      for (const auto& entry : fs::directory_iterator(state)) {
        std::string name = entry.path().filename().string();
        if (name == "index.htm") continue;
        File other = file_at(entry.path());
        if (!no_more_open(other, page) ||
            (other.uid != page.uid &&
             other.uid != static_cast<long>(geteuid())))
          faults.push_back(at + name +
                           " is more open than the page, or "
                           "another user's");
      }
      LocalDate next_before = today();
      RunResult again = run_calpage({"index.htm"}, next);
      auto names_beside = [&state] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(state))
          names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
      };
      std::vector<std::string> names = names_beside();
      // A copy of the runner's that a crash left before it was given away
      // is another user's to the page's owner, whose runs go round it:
      // the runner's own next run removes it.
      if (next.user >= 0 && names != std::vector<std::string>{"index.htm"}) {
        RunOptions runner_again{.directory = state,
                                .output = scratch("stdout" + tag)};
        if (!c.next_strace.empty())
          runner_again.wrapper = under_strace(c.next_strace);
        RunResult cleared = run_calpage({"index.htm"}, runner_again);
        if (cleared.status != 1 || !cleared.output.empty())
          faults.push_back(at +
                           "the runner's next run failed: " + cleared.output);
        names = names_beside();
      }
      File after = file_at(state / "index.htm");
      bool renewed_again = after.data == renewed_page(c.page, next_before) ||
                           after.data == renewed_page(c.page, today());
      after.data = page.data;
      if (again.status != 1 || !again.output.empty() || !renewed_again ||
          !(after == page))
        faults.push_back(
            at + "the next run did not renew the page: " + again.output);
      if (names != std::vector<std::string>{"index.htm"}) {
        std::string listed;
        for (const std::string& name : names) listed += " " + name;
        faults.push_back(at + "the next run left beside the page:" + listed);
      }
    }
    return faults;
  }
};

// Crash states of a run on a small page, a 1 MB page, a page with an ACL
// and a user attribute, a root run on another user's page, and a run on a
// file system that cannot exchange two names (renameat2 refused with
// EINVAL): every one holds the old or the new page with the page's
// attributes, nothing more open, and the next run clears what it left.
TEST_F(PowerLossTest, EveryCrashStateHoldsAPageAndTheNextRunClearsTheRest) {
  if (!strace_injects()) GTEST_SKIP() << "strace cannot trace and inject here";
  auto nothing = [](const fs::path&) { return true; };
  std::string small = "<p>\n" + start + "old\n" + end + "<p>" +
                      std::string(2000, 's') + "</p>\n";
  std::string large = small;
  for (int i = 0; large.size() < (1 << 20); ++i)
    large +=
        "<p>line " + std::to_string(i) + " " + std::string(60, 'l') + "</p>\n";
  std::vector<Case> cases = {
      {"a small page", small, nothing},
      {"a 1 MB page", large, nothing},
      {"a page with an ACL and a user attribute", small,
       [](const fs::path& page) {
         return setxattr(page.c_str(), "user.origin", "editor", 6, 0) == 0 &&
                acls_set("setfacl -m u:daemon:r,m::r '" + page.string() + "'");
       }},
      {"a root run on another user's page", small, nothing, 2001},
      {"a file system that cannot exchange names",
       small,
       nothing,
       -1,
       {"-e", "inject=renameat2:error=EINVAL"},
       {"-e", "inject=renameat2:error=EINVAL"}},
  };
  std::atomic<int> states = 0;
  std::atomic<std::size_t> sets = 0;
  auto started = std::chrono::steady_clock::now();
  // The cases side by side, each in folders of its own. The binary every
  // user may run is copied before: a run started while it is written
  // would hold it open for writing, and no one could then run it.
  binary_for_every_user();
  side_by_side(cases.size(), [&](std::size_t number) {
    const Case& c = cases[number];
    std::string why = c.owner >= 0
                          ? cannot_act_as(static_cast<unsigned>(c.owner), root_)
                          : "";
    if (!why.empty()) {
      std::printf("%s: left out, %s\n", c.name.c_str(), why.c_str());
      return;
    }
    int case_states = 0;
    std::size_t case_sets = 0;
    std::vector<std::string> faults =
        faults_of(c, case_states, case_sets, std::to_string(number));
    states += case_states;
    sets += case_sets;
    if (faults == std::vector<std::string>{"cannot prepare"}) {
      std::printf("%s: the file system refuses its attributes\n",
                  c.name.c_str());
      return;
    }
    std::string listed;
    for (std::size_t i = 0; i < faults.size() && i < 10; ++i)
      listed += "\n  " + faults[i];
    EXPECT_TRUE(faults.empty())
        << c.name << ": " << faults.size() << " faults in " << case_states
        << " crash states:" << listed;
    std::printf("%s: %d crash states\n", c.name.c_str(), case_states);
  });
  std::printf(
      "%zu sets of persisted changes, %d distinct crash states checked in "
      "%.1f s\n",
      sets.load(), states.load(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count());
}

// The test finds what it is for: a run whose copy's sync is skipped
// (strace makes the first fsync return 0 without making it) leaves states
// whose page is torn, and one whose folder's sync is skipped says the page
// is renewed when a power loss may still bring the old one back.
TEST_F(PowerLossTest, FindsTheStatesASkippedSyncLeaves) {
  if (!strace_injects()) GTEST_SKIP() << "strace cannot trace and inject here";
  std::string small = "<p>\n" + start + "old\n" + end + "<p>" +
                      std::string(5000, 's') + "</p>\n";
  auto nothing = [](const fs::path&) { return true; };
  struct {
    Case c;
    std::string fault;
  } cases[] = {
      {{"the copy's sync skipped",
        small,
        nothing,
        -1,
        {"-e", "inject=fsync:retval=0:when=1"}},
       "the page is neither the old nor the new one"},
      {{"the folder's sync skipped",
        small,
        nothing,
        -1,
        {"-e", "inject=fsync:retval=0:when=2"}},
       "a renewal reported as done is lost"},
  };
  side_by_side(std::size(cases), [&](std::size_t number) {
    const auto& skipped = cases[number];
    int states = 0;
    std::size_t sets = 0;
    std::vector<std::string> faults =
        faults_of(skipped.c, states, sets, std::to_string(number));
    const std::string& fault = skipped.fault;
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(),
                            [&](const std::string& f) {
                              return f.find(fault) != std::string::npos;
                            }))
        << skipped.c.name << ": no state shows \"" << fault << "\" in "
        << states << " crash states";
  });
}

}  // namespace

#endif
