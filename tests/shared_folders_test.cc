// The real binary in folders that several users share: what another user
// keeps at the temporary name is never removed, another user's link binds
// the rest of the walk to that user, pages of one stem owned by two users
// are both renewed, and a page whose group cannot be kept is never more
// open than it was.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "other_users_support.h"

namespace {

constexpr unsigned user_a = 2001;
constexpr unsigned user_b = 2002;
constexpr unsigned shared_group = 2003;

// The pages of the ACL cases: the page's bits (set after its ACL, as
// chmod sets the mask), its ACL (setfacl -m), and the folder's default
// ACL, which the page takes when it is made.
struct AclCase {
  const char* name;
  mode_t mode;
  const char* acl;          // or nullptr
  const char* default_acl;  // or nullptr
};

class SharedFoldersTest : public OtherUsersTest {
 protected:
  void owned_by(const fs::path& file, unsigned user, unsigned group) {
    ASSERT_EQ(lchown(file.c_str(), user, group), 0) << file;
  }
  void mode_of(const fs::path& file, mode_t mode) {
    ASSERT_EQ(chmod(file.c_str(), mode), 0) << file;
  }
  mode_t mode_of(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(lstat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
  }
  // site/, a folder of root's and the shared group's in which new files
  // take that group, holding index.htm (block_page) of owner and that
  // group, with mode.
  void make_group_folder(unsigned owner, mode_t mode) {
    fs::remove_all(path("site"));
    fs::create_directories(path("site"));
    owned_by(path("site"), 0, shared_group);
    mode_of(path("site"), 02775);
    write_file(path("site/index.htm"), block_page);
    owned_by(path("site/index.htm"), owner, shared_group);
    mode_of(path("site/index.htm"), mode);
  }

  // A page of 2001's and of group 2003 in site/, a folder of 2001's where
  // 2002 may make files (an ACL entry of the folder's); false when the file
  // system refuses the ACLs.
  bool make_acl_page(const AclCase& c) {
    fs::path site = path("site");
    fs::remove_all(site);
    fs::create_directories(site);
    if (lchown(site.c_str(), user_a, user_a) != 0 ||
        !acls_set("setfacl -m u:2002:rwx " + site.string()) ||
        (c.default_acl != nullptr &&
         !acls_set(std::string("setfacl -d -m ") + c.default_acl + " " +
                   site.string())))
      return false;
    write_file(site / "index.htm", block_page);
    if (lchown((site / "index.htm").c_str(), user_a, shared_group) != 0)
      return false;
    if (c.acl != nullptr && !acls_set(std::string("setfacl -m ") + c.acl + " " +
                                      (site / "index.htm").string()))
      return false;
    return chmod((site / "index.htm").c_str(), c.mode) == 0;
  }
};

// In a sticky folder every user may write (/tmp's kind), A's link leads to
// A's page there; B keeps notes, or anything else, at the page's temporary
// name. Root's run renews A's page through a copy of a private name and
// leaves B's file as it is.
TEST_F(SharedFoldersTest, KeepsAnotherUsersFileAtTheTemporaryName) {
  struct {
    const char* name;
    void (*plant)(const fs::path& at);
  } cases[] = {
      {"B's notes", [](const fs::path& at) { write_file(at, "B's notes\n"); }},
      {"B's link", [](const fs::path& at) { fs::create_symlink("x", at); }},
      {"B's folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(path("shared"));
    fs::remove_all(path("a"));
    fs::create_directories(path("shared"));
    mode_of(path("shared"), 01777);
    fs::create_directories(path("a"));
    owned_by(path("a"), user_a, user_a);
    write_file(path("shared/notes.htm"), block_page);
    owned_by(path("shared/notes.htm"), user_a, user_a);
    fs::create_symlink("../shared/notes.htm", path("a/index.htm"));
    owned_by(path("a/index.htm"), user_a, user_a);
    c.plant(path("shared/notes.tmp"));
    owned_by(path("shared/notes.tmp"), user_b, user_b);
    auto kind = fs::symlink_status(path("shared/notes.tmp")).type();

    LocalDate before = today();
    RunResult result = run({"a/index.htm"});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_TRUE(renewed(path("shared/notes.htm"), before)) << c.name;
    EXPECT_EQ(fs::symlink_status(path("shared/notes.tmp")).type(), kind)
        << c.name;
    if (kind == fs::file_type::regular) {
      EXPECT_EQ(read_file(path("shared/notes.tmp")), "B's notes\n") << c.name;
    }
    EXPECT_EQ(names_in(path("shared")),
              (std::vector<std::string>{"notes.htm", "notes.tmp"}))
        << c.name;
    struct stat page {};
    ASSERT_EQ(stat(path("shared/notes.htm").c_str(), &page), 0);
    EXPECT_EQ(page.st_uid, user_a) << c.name;
  }
}

// From the end of another user's link on, every folder entered, ".." as
// well, and the page must be that user's; a link in another user's folder
// is that user's, whoever owns it; a link with two names may have been
// linked by anyone and is followed nowhere.
TEST_F(SharedFoldersTest, AnotherUsersLinkBindsTheRestOfTheWalk) {
  struct {
    const char* name;
    std::function<void()> make;
    std::string page;
  } cases[] = {
      {"\"..\" after a user's link into root's folder",
       [this] {
         fs::create_directory(path("rootdir/adir"));
         owned_by(path("rootdir/adir"), nobody, nobody);
         nobodys_link("../../rootdir/adir", path("u/site/L"));
       },
       "u/site/L/../page.htm"},
      // The page there is the user's: the ".." rule alone refuses it.
      {"\"..\" after a user's link into root's folder, to the user's page",
       [this] {
         fs::create_directory(path("rootdir/adir"));
         owned_by(path("rootdir/adir"), nobody, nobody);
         write_file(path("rootdir/data.htm"), block_page);
         owned_by(path("rootdir/data.htm"), nobody, nobody);
         nobodys_link("../../rootdir/adir", path("u/site/L"));
       },
       "u/site/L/../data.htm"},
      {"root's link in a user's folder",
       [this] {
         fs::create_symlink("../../rootdir/page.htm", path("u/site/r.htm"));
       },
       "u/site/r.htm"},
      {"root's link with a second name",
       [this] {
         fs::create_symlink("u/site/page.htm", path("r.htm"));
         fs::create_hard_link(path("r.htm"), path("h.htm"));
       },
       "h.htm"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"u", "rootdir", "r.htm", "h.htm"})
      fs::remove_all(path(name));
    make_folders();
    c.make();
    RunResult result = run({"--distinct-status", c.page});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output.rfind("Cannot open input file " + c.page, 0), 0u)
        << c.name << ": " << result.output;
    EXPECT_EQ(read_file(path("rootdir/page.htm")), secret_page) << c.name;
    EXPECT_EQ(read_file(path("rootdir/data.tmp")), "root's data\n") << c.name;
    EXPECT_EQ(read_file(path("u/site/page.htm")), block_page) << c.name;
    EXPECT_FALSE(fs::exists(path("rootdir/page.tmp"))) << c.name;
    if (fs::exists(path("rootdir/data.htm"))) {
      EXPECT_EQ(read_file(path("rootdir/data.htm")), block_page) << c.name;
    }
  }
}

// A's index.htm and B's index.php share the temporary name index.tmp in a
// folder of their group. Runs of both at the same moment renew both pages,
// every time; a copy that A's run kept does not stop B's.
TEST_F(SharedFoldersTest, PagesOfOneStemOfTwoOwnersAreBothRenewed) {
  fs::create_directories(path("site"));
  owned_by(path("site"), 0, shared_group);
  mode_of(path("site"), 02775);
  auto options_for = [&](unsigned user, const char* output) {
    return RunOptions{.directory = path("site"),
                      .output = scratch(output),
                      .user = static_cast<int>(user),
                      .groups = {shared_group},
                      .binary = binary_for_every_user()};
  };
  for (int round = 0; round < 20; ++round) {
    write_file(path("site/index.htm"), block_page);
    owned_by(path("site/index.htm"), user_a, shared_group);
    write_file(path("site/index.php"), block_page);
    owned_by(path("site/index.php"), user_b, shared_group);
    LocalDate before = today();
    RunOptions a = options_for(user_a, "stdout-a");
    RunOptions b = options_for(user_b, "stdout-b");
    pid_t run_a = start_calpage({"index.htm"}, a);
    pid_t run_b = start_calpage({"index.php"}, b);
    RunResult result_a = finish_calpage(run_a, a);
    RunResult result_b = finish_calpage(run_b, b);
    EXPECT_EQ(result_a.output, "") << "round " << round;
    EXPECT_EQ(result_b.output, "") << "round " << round;
    EXPECT_TRUE(renewed(path("site/index.htm"), before)) << "round " << round;
    EXPECT_TRUE(renewed(path("site/index.php"), before)) << "round " << round;
    if (HasFailure()) return;
  }

  write_file(path("site/index.htm"), plain_page);
  owned_by(path("site/index.htm"), user_a, shared_group);
  RunResult kept = run_calpage({"index.htm"}, options_for(user_a, "stdout"));
  EXPECT_EQ(kept.status, 0);
  ASSERT_TRUE(fs::exists(path("site/index.tmp")));
  write_file(path("site/index.php"), block_page);
  owned_by(path("site/index.php"), user_b, shared_group);
  LocalDate before = today();
  RunResult result = run_calpage({"index.php"}, options_for(user_b, "stdout"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("site/index.php"), before));
  EXPECT_EQ(read_file(path("site/index.tmp")), plain_page);
}

// Root's run killed while it makes its copy, before or after the copy is
// given to the page's owner: the owner's next run renews the page, going
// round a copy still root's through the second name, and root's next run
// removes that; nothing is left beside the page.
TEST_F(SharedFoldersTest, ARootRunKilledBeforeItGaveTheCopyAwayStopsNoOne) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  for (const char* kill_at : {"fchown,?fchown32:signal=SIGKILL:when=1",
                              "fchmod:signal=SIGKILL:when=1"}) {
    fs::remove_all(path("site"));
    fs::create_directories(path("site"));
    owned_by(path("site"), nobody, nobody);
    write_file(path("site/index.htm"), block_page);
    owned_by(path("site/index.htm"), nobody, nobody);
    RunResult killed = run_calpage(
        {"index.htm"},
        {.directory = path("site"),
         .wrapper = under_strace({"-e", std::string("inject=") + kill_at}),
         .output = scratch("stdout")});
    EXPECT_NE(killed.status, 0) << kill_at;
    struct stat left {};
    bool roots =
        lstat(path("site/index.tmp").c_str(), &left) == 0 && left.st_uid == 0;
    LocalDate before = today();
    RunResult result = run_as(nobody, {"index.htm"}, path("site"));
    EXPECT_EQ(result.status, 1) << kill_at;
    EXPECT_EQ(result.output, "") << kill_at;
    EXPECT_TRUE(renewed(path("site/index.htm"), before)) << kill_at;
    std::vector<std::string> expected = {"index.htm"};
    if (roots) {
      expected.push_back("index.tmp");
      EXPECT_EQ(names_in(path("site")), expected)
          << "after a kill at " << kill_at;
      // Root's next run removes root's copy.
      result = run_calpage({"index.htm"}, {.directory = path("site"),
                                           .output = scratch("stdout")});
      EXPECT_EQ(result.status, 1) << kill_at;
      expected.pop_back();
    }
    EXPECT_EQ(names_in(path("site")), expected)
        << "after a kill at " << kill_at;
  }
}

// Only "not permitted" (or an ID the user namespace does not map) means
// the copy cannot have the page's owner or group: without the owner the
// run refuses the page, without the group it renews it. Any other error of
// fchown (over quota, an I/O error) fails the run. A page not renewed
// keeps its owner and group, and nothing is left beside it.
TEST_F(SharedFoldersTest, KeepsThePageWhenItsOwnerCannotBeGiven) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  struct {
    const char* name;
    const char* injection;
    const char* output;  // "" when renewed
  } cases[] = {
      {"the owner, over quota", "inject=fchown,?fchown32:error=EDQUOT:when=1",
       "Cannot open output file index.tmp\n"},
      {"the owner, not permitted", "inject=fchown,?fchown32:error=EPERM:when=1",
       "Cannot keep the owner of index.htm\n"},
      {"the owner, not mapped", "inject=fchown,?fchown32:error=EINVAL:when=1",
       "Cannot keep the owner of index.htm\n"},
      {"the group, an I/O error", "inject=fchown,?fchown32:error=EIO:when=2",
       "Cannot open output file index.tmp\n"},
      {"the group, not permitted", "inject=fchown,?fchown32:error=EPERM:when=2",
       ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(path("site"));
    fs::create_directories(path("site"));
    write_file(path("site/index.htm"), block_page);
    owned_by(path("site/index.htm"), user_a, shared_group);
    mode_of(path("site/index.htm"), 0640);
    LocalDate before = today();
    RunResult result = run_calpage(
        {"index.htm"}, {.directory = path("site"),
                        .wrapper = under_strace({"-e", c.injection}),
                        .output = scratch("stdout")});
    EXPECT_EQ(result.status, 1) << c.name;
    struct stat page {};
    ASSERT_EQ(stat(path("site/index.htm").c_str(), &page), 0);
    EXPECT_EQ(result.output, c.output) << c.name;
    if (*c.output == '\0') {
      EXPECT_TRUE(renewed(path("site/index.htm"), before)) << c.name;
    } else {
      EXPECT_EQ(read_file(path("site/index.htm")), block_page) << c.name;
      EXPECT_EQ(page.st_uid, user_a) << c.name;
      EXPECT_EQ(page.st_gid, shared_group) << c.name;
    }
    EXPECT_EQ(names_in(path("site")), std::vector<std::string>{"index.htm"})
        << c.name;
  }
}

// Each probe's access to a file: read and write, as real opens show it.
struct Access {
  bool read;
  bool write;
  friend bool operator==(const Access&, const Access&) = default;
};

// A user who may look at the page, with the groups it is a member of.
struct Probe {
  const char* who;
  unsigned user;
  std::vector<unsigned> groups;
};

std::vector<Access> access_of(const std::vector<Probe>& probes,
                              const fs::path& file) {
  std::vector<Access> access;
  for (const Probe& probe : probes)
    access.push_back({readable_as(probe.user, file, probe.groups),
                      writable_as(probe.user, file, probe.groups)});
  return access;
}

// Everyone a page's rights may tell apart: its owner (2001), the other
// user who may write the folder (2002), users named by an ACL, members of
// the page's group (2003), of a group an ACL names (3001), of the group a
// copy of 2001's or 2002's takes, of two of these at once, and the web
// server as "other".
const std::vector<Probe> probes = {
    {"the owner", user_a, {}},
    {"user 2002", user_b, {}},
    {"user 2004", 2004, {}},
    {"user 2005", 2005, {}},
    {"a member of the page's group", 3101, {shared_group}},
    {"a member of group 3001", 3102, {3001}},
    {"a member of group 3001 and of the page's group",
     3103,
     {3001, shared_group}},
    {"a member of 2001's group", 3104, {user_a}},
    {"a member of 2002's group", 3105, {user_b}},
    {"a member of 2001's group and of the page's group",
     3106,
     {user_a, shared_group}},
    {"the web server", 33, {}},
};

// A run that cannot give its copy the page's owner refuses the page before
// it writes anything, on every file system: the page keeps its text,
// owner, group, bits and ACL, everyone keeps exactly their rights, and
// nothing is left beside it. Each case is one an ACL rebuilt for a new
// owner got wrong: with the mask empty the kernel reads no entry, so
// 2005's r-- entry counts for nothing and 2005 reads as "other" does;
// group:: beside a named group must not merge into one entry whose
// members gain write; a folder's default ACL and chmod 0604.
TEST_F(SharedFoldersTest, RefusesAPageWhoseOwnerItCannotKeep) {
  const AclCase cases[] = {
      {"the bits alone, 0644", 0644, nullptr, nullptr},
      {"u:2005:r, then chmod 0604: the mask empty", 0604, "u:2005:r", nullptr},
      {"g::r beside g:3001:w", 0664, "g::r,g:3001:w", nullptr},
      {"a default ACL, then chmod 0604", 0604, nullptr,
       "u:2005:r,u:2004:rw,g:3001:r"},
  };
  if (!acls_set("setfacl --version > /dev/null"))
    GTEST_SKIP() << "setfacl is missing";
  for (const auto& c : cases) {
    if (!make_acl_page(c)) GTEST_SKIP() << "the file system refuses ACLs";
    const fs::path page = path("site/index.htm");
    std::vector<Access> before = access_of(probes, page);
    std::string acl = attribute_of(page, "system.posix_acl_access");
    RunResult result =
        run_as(user_b, {"--distinct-status", "index.htm"}, path("site"));
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "Cannot keep the owner of index.htm: " +
                                 std::string(std::strerror(EPERM)) + "\n")
        << c.name;
    EXPECT_EQ(read_file(page), block_page) << c.name;
    struct stat status {};
    ASSERT_EQ(stat(page.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user_a) << c.name;
    EXPECT_EQ(status.st_gid, shared_group) << c.name;
    EXPECT_EQ(status.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(attribute_of(page, "system.posix_acl_access"), acl) << c.name;
    EXPECT_EQ(names_in(path("site")), std::vector<std::string>{"index.htm"})
        << c.name;
    std::vector<Access> after = access_of(probes, page);
    for (std::size_t i = 0; i < probes.size(); ++i)
      EXPECT_EQ(after[i], before[i]) << c.name << ": " << probes[i].who;
  }
}

// A run of the page's owner, 2001, who is no member of the page's group
// (2003): the copy's group is 2001's. The old group keeps its rights in an
// entry naming it, the mask stays (an entry it masked stays masked) and no
// one gains a right, as real opens show. Where the mask (the group bits)
// is empty the kernel reads no entry and tells the old group's members
// apart by the bits alone, which now stand for 2001's group: "other" keeps
// no more than the old group had, nothing. The faults each case stands
// for: a mask made anew from the entries lets 2004 write through its
// masked rw- entry; the copy's group given what "other" had lets a member
// of 2001's group and of group 2003, shut out before, read; the old
// group's rights dropped, or merged into the copy's group, lose or give a
// right, and so does an entry that named the old group already left
// unmerged, or one that named the copy's group dropped; "other" kept
// beside an empty mask lets the old group's members read as "other".
TEST_F(SharedFoldersTest, ALostGroupKeepsItsRightsInAnAclAndNoOneGains) {
  struct {
    AclCase page;
    bool exact;  // everyone keeps exactly their rights
  } cases[] = {
      {{"the bits alone, 0640", 0640, nullptr, nullptr}, true},
      {{"the bits alone, 0604: the group shut out", 0604, nullptr, nullptr},
       false},
      {{"g::r beside g:3001:w", 0660, "g::r,g:3001:w", nullptr}, true},
      {{"g::r beside g:2003:w, the page's own group", 0660, "g::r,g:2003:w",
        nullptr},
       true},
      {{"g:2001:r, the copy's group", 0640, "g:2001:r", nullptr}, true},
      {{"u:2004:rw masked by chmod 0640", 0640, "u:2004:rw,u:2005:r", nullptr},
       true},
      {{"the group shut out, other reads", 0644, "g::-,g:3001:r,o::r", nullptr},
       false},
      {{"u:2005:r, then chmod 0604: the mask empty", 0604, "u:2005:r", nullptr},
       false},
      {{"a default ACL, then chmod 0604", 0604, nullptr,
        "u:2005:r,u:2004:rw,g:3001:r"},
       false},
  };
  if (!acls_set("setfacl --version > /dev/null"))
    GTEST_SKIP() << "setfacl is missing";
  for (const auto& c : cases) {
    const char* name = c.page.name;
    if (!make_acl_page(c.page)) GTEST_SKIP() << "the file system refuses ACLs";
    const fs::path page = path("site/index.htm");
    std::vector<Access> before = access_of(probes, page);
    LocalDate day = today();
    RunResult check = run_as(user_a, {"--check", "index.htm"}, path("site"));
    std::string says =
        (c.page.mode & 070) != 0
            ? "index.htm: a run as uid 2001 cannot give the page its group, "
              "gid 2003: gid 2003 keeps its rights in an ACL entry naming it, "
              "and no one gains any\n"
            : "index.htm: a run as uid 2001 cannot give the page its group, "
              "gid 2003, which the page's bits give nothing: \"other\" keeps "
              "no more than the group had\n";
    EXPECT_NE(check.output.find(says), std::string::npos)
        << name << ": " << check.output;
    RunResult result =
        run_as(user_a, {"--distinct-status", "index.htm"}, path("site"));
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, "") << name;
    EXPECT_TRUE(renewed(page, day)) << name;
    struct stat status {};
    ASSERT_EQ(stat(page.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user_a) << name;
    EXPECT_EQ(status.st_gid, user_a) << name;
    EXPECT_EQ(status.st_mode & 0070, c.page.mode & 0070)
        << name << ": the mask changed";
    std::vector<Access> after = access_of(probes, page);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      std::string what = std::string(name) + ": " + probes[i].who;
      EXPECT_FALSE(after[i].read && !before[i].read) << what << " reads";
      EXPECT_FALSE(after[i].write && !before[i].write) << what << " writes";
      if (c.exact) {
        EXPECT_EQ(after[i], before[i]) << what << " lost a right";
      }
    }
  }
}

// The same on a file system that keeps no ACL (a private ramfs): the copy
// gets no group bits and "other" no more than the old group had, and
// --check says so. The faults: group bits kept for a group the copy
// cannot have hand the old group's rights to 2001's group (0640 would
// come out rw-r-----); "other" left as it was opens the page to the
// members of 2003 it shut out (0604 would come out rw----r--); the
// set-group-ID bit kept would run as 2001's group.
TEST_F(SharedFoldersTest, WithoutAclsALostGroupTakesItsBitsAndOtherKeepsLess) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
  struct {
    mode_t mode;
    mode_t renewed_mode;
  } cases[] = {
      {0640, 0600}, {0604, 0600}, {0664, 0604}, {0606, 0600}, {02754, 0704},
  };
  fs::create_directories(path("site"));
  if (mount("none", path("site").c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount ramfs: " << std::strerror(errno);
  owned_by(path("site"), user_a, user_a);
  mode_of(path("site"), 0755);
  const fs::path page = path("site/index.htm");
  for (const auto& c : cases) {
    write_file(page, block_page);
    owned_by(page, user_a, shared_group);
    mode_of(page, c.mode);
    std::vector<Access> before = access_of(probes, page);
    RunResult check = run_as(user_a, {"--check", "index.htm"}, path("site"));
    EXPECT_NE(check.output.find(
                  "index.htm: a run as uid 2001 cannot give the page its "
                  "group, gid 2003, and the file system keeps no access "
                  "control list (" +
                  std::string(std::strerror(EOPNOTSUPP)) +
                  "): the page loses its group's rights, and \"other\" keeps "
                  "no more than the group had\n"),
              std::string::npos)
        << std::oct << c.mode << ": " << check.output;
    LocalDate day = today();
    RunResult result = run_as(user_a, {"index.htm"}, path("site"));
    EXPECT_EQ(result.status, 1) << std::oct << c.mode;
    EXPECT_EQ(result.output, "") << std::oct << c.mode;
    EXPECT_TRUE(renewed(page, day)) << std::oct << c.mode;
    EXPECT_EQ(mode_of(page), c.renewed_mode) << std::oct << c.mode;
    std::vector<Access> after = access_of(probes, page);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      EXPECT_FALSE(after[i].read && !before[i].read)
          << std::oct << c.mode << ": " << probes[i].who << " reads";
      EXPECT_FALSE(after[i].write && !before[i].write)
          << std::oct << c.mode << ": " << probes[i].who << " writes";
    }
  }
  umount2(path("site").c_str(), MNT_DETACH);
}

// On every file system, whether it keeps ACLs or not (ramfs), a run of
// another user's cannot keep the page's owner: --check says so, and that
// the owner or root may run it; the run refuses the page, with the reason,
// and changes nothing.
TEST_F(SharedFoldersTest, CheckAndRunAgreeWhenTheOwnerCannotBeKept) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
  const std::string says =
      "index.htm: a run as uid 2002 cannot keep the page's owner, uid 2001: a "
      "run refuses the page; uid 2001 or root may run it\n";
  const std::string verdict =
      "index.htm: a run fails: it cannot keep the page's owner\n";
  const std::string output = "Cannot keep the owner of index.htm: " +
                             std::string(std::strerror(EPERM)) + "\n";
  struct {
    const char* name;
    const char* file_system;  // mounted on site/, or nullptr
  } cases[] = {
      {"a file system that keeps ACLs", nullptr},
      {"ramfs, which keeps none", "ramfs"},
  };
  for (const auto& c : cases) {
    fs::create_directories(path("site"));
    if (c.file_system != nullptr &&
        mount("none", path("site").c_str(), c.file_system, 0, nullptr) != 0)
      GTEST_SKIP() << "cannot mount " << c.file_system << ": "
                   << std::strerror(errno);
    // The folder is 2001's, and 2002 may write it as a member of its group.
    owned_by(path("site"), user_a, shared_group);
    mode_of(path("site"), 0775);
    write_file(path("site/index.htm"), block_page);
    owned_by(path("site/index.htm"), user_a, user_a);
    mode_of(path("site/index.htm"), 0644);
    RunResult check =
        run_as(user_b, {"--check", "index.htm"}, path("site"), {shared_group});
    EXPECT_EQ(check.output,
              "index.htm:2: start marker: a block opens\n"
              "index.htm:4: end marker: closes the block of line 2\n" +
                  says + verdict)
        << c.name;
    RunResult result = run_as(user_b, {"--distinct-status", "index.htm"},
                              path("site"), {shared_group});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(check.status, 1) << c.name;
    EXPECT_EQ(result.output, output) << c.name;
    struct stat status {};
    ASSERT_EQ(stat(path("site/index.htm").c_str(), &status), 0);
    EXPECT_EQ(read_file(path("site/index.htm")), block_page) << c.name;
    EXPECT_EQ(status.st_uid, user_a) << c.name;
    EXPECT_EQ(status.st_mode & 07777, 0644u) << c.name;
    EXPECT_EQ(names_in(path("site")), std::vector<std::string>{"index.htm"})
        << c.name;
    EXPECT_TRUE(readable_as(user_a, path("site/index.htm"))) << c.name;
    EXPECT_TRUE(writable_as(user_a, path("site/index.htm"))) << c.name;
    EXPECT_TRUE(readable_as(33, path("site/index.htm"))) << c.name;
    if (c.file_system != nullptr) umount2(path("site").c_str(), MNT_DETACH);
    fs::remove_all(path("site"));
  }
}

// A copy that a run kept (no block closed), which the page's owner, B, has
// since made unreadable even to itself (mode 0000), so that B's run may not
// open it, in a group folder: under the folder's lock B's run takes it for
// stale, removes it, and renews the page.
TEST_F(SharedFoldersTest, RemovesAKeptCopyItMayNotOpen) {
  make_group_folder(user_b, 0664);
  write_file(path("site/index.tmp"), "B's kept copy\n");
  owned_by(path("site/index.tmp"), user_b, shared_group);
  mode_of(path("site/index.tmp"), 0000);
  LocalDate before = today();
  RunResult result = run_calpage({"--distinct-status", "index.htm"},
                                 {.directory = path("site"),
                                  .output = scratch("stdout"),
                                  .user = static_cast<int>(user_b),
                                  .groups = {shared_group},
                                  .binary = binary_for_every_user()});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(renewed(path("site/index.htm"), before));
  EXPECT_EQ(names_in(path("site")), std::vector<std::string>{"index.htm"});
}

}  // namespace

#endif
