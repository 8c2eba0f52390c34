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

  // The names in folder, the hidden ones included.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

// A page of 2002's, of group 2003, renewed by 2001, who can keep neither:
// the members of 2003, shut out before, must not read it as "other" now.
// The same through an access control list.
TEST_F(SharedFoldersTest, NeverMoreOpenWhenTheGroupCannotBeKept) {
  struct {
    const char* name;
    mode_t mode;
    const char* acl;  // setfacl -m, or nullptr
  } cases[] = {
      {"group ---, other r--", 0604, nullptr},
      {"group r--, other r--", 0644, nullptr},
      {"an ACL with group ---, other r--", 0604, "u:daemon:r,g::-,o::r"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path("site"));
    fs::create_directories(path("site"));
    owned_by(path("site"), user_a, user_a);
    write_file(path("site/index.htm"), block_page);
    owned_by(path("site/index.htm"), user_b, shared_group);
    mode_of(path("site/index.htm"), c.mode);
    if (c.acl != nullptr && !acls_set(std::string("setfacl -m ") + c.acl + " " +
                                      path("site/index.htm").string()))
      GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
    bool group_could_read =
        readable_as(3000, path("site/index.htm"), {shared_group});
    bool other_could_read = readable_as(3000, path("site/index.htm"));
    RunResult result = run_as(user_a, {"index.htm"}, path("site"));
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_FALSE(readable_as(3000, path("site/index.htm"), {shared_group}) &&
                 !group_could_read)
        << c.name << ": a member of the old group reads it now";
    EXPECT_FALSE(readable_as(3000, path("site/index.htm")) && !other_could_read)
        << c.name << ": \"other\" reads it now";
    EXPECT_FALSE(readable_as(3000, path("site/index.htm"), {user_a}) &&
                 !other_could_read)
        << c.name << ": a member of the runner's group reads it now";
    if (attribute_of(path("site/index.htm"), "system.posix_acl_access") ==
        "(none)") {
      // Without an access control list: no group bits, and "other" no
      // more than the old group had.
      EXPECT_EQ(mode_of(path("site/index.htm")) & 0070, 0u) << c.name;
      mode_t other = c.mode & 07 & ((c.mode >> 3) & 07);
      EXPECT_EQ(mode_of(path("site/index.htm")) & 07, other) << c.name;
    }
  }
}

// Only "not permitted" means the copy may go without the page's owner or
// group; any other error of fchown (over quota, an I/O error) fails the
// run and keeps the page, its owner and group with it.
TEST_F(SharedFoldersTest, KeepsThePageWhenItsOwnerCannotBeGiven) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  struct {
    const char* name;
    const char* injection;
    bool renewed;
  } cases[] = {
      {"the owner, over quota", "inject=fchown,?fchown32:error=EDQUOT:when=1",
       false},
      {"the group, an I/O error", "inject=fchown,?fchown32:error=EIO:when=2",
       false},
      {"the group, not permitted", "inject=fchown,?fchown32:error=EPERM:when=2",
       true},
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
    if (c.renewed) {
      EXPECT_EQ(result.output, "") << c.name;
      EXPECT_TRUE(renewed(path("site/index.htm"), before)) << c.name;
    } else {
      EXPECT_EQ(result.output, "Cannot open output file index.tmp\n") << c.name;
      EXPECT_EQ(read_file(path("site/index.htm")), block_page) << c.name;
      EXPECT_EQ(page.st_uid, user_a) << c.name;
      EXPECT_EQ(page.st_gid, shared_group) << c.name;
    }
    EXPECT_EQ(names_in(path("site")), std::vector<std::string>{"index.htm"})
        << c.name;
  }
}

// A page of 2005's in a folder of its group, renewed by 2002, a member who
// may only read it: the copy cannot be 2005's, so 2005 keeps its rights in
// an entry of the ACL naming it, 2002 gets as the owner only what it had,
// and no one else gains anything; the same with the page's own ACL.
TEST_F(SharedFoldersTest, KeepsTheOwnersRightsWhenAnotherUserRenewsThePage) {
  constexpr unsigned owner = 2005;
  constexpr unsigned stranger = 2004;
  struct {
    const char* name;
    const char* acl;  // setfacl -m on the page, or nullptr
  } cases[] = {{"the bits alone", nullptr},
               {"a page with its own ACL", "u:2003:r"}};
  for (const auto& c : cases) {
    make_group_folder(owner, 0640);
    if (c.acl != nullptr && !acls_set(std::string("setfacl -m ") + c.acl + " " +
                                      path("site/index.htm").string()))
      GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
    LocalDate before = today();
    RunResult result =
        run_calpage({"index.htm"}, {.directory = path("site"),
                                    .output = scratch("stdout"),
                                    .user = static_cast<int>(user_b),
                                    .groups = {shared_group},
                                    .binary = binary_for_every_user()});
    EXPECT_EQ(result.status, 1) << c.name;
    if (result.output.find("Cannot write") != std::string::npos)
      GTEST_SKIP() << "the file system refuses ACLs: " << result.output;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_TRUE(renewed(path("site/index.htm"), before)) << c.name;
    fs::path page = path("site/index.htm");
    EXPECT_TRUE(readable_as(owner, page)) << c.name << ": the owner reads";
    EXPECT_TRUE(writable_as(owner, page)) << c.name << ": the owner writes";
    EXPECT_TRUE(readable_as(user_b, page, {shared_group})) << c.name;
    EXPECT_FALSE(writable_as(user_b, page, {shared_group}))
        << c.name << ": the runner may write it now";
    EXPECT_FALSE(readable_as(stranger, page)) << c.name << ": others read it";
    if (c.acl != nullptr) {
      EXPECT_TRUE(readable_as(2003, page)) << c.name;
      EXPECT_FALSE(writable_as(2003, page)) << c.name;
    }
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

// A page of 2001's and its group's, in 2001's folder where 2002 may make
// files (an ACL entry of the folder's), renewed by 2002, who can keep
// neither owner nor group, and then by 2001, who can keep neither of
// 2002's: after each run everyone (the owner, the runner, members of the
// old group and of the runner's, named users and groups, the web server
// as "other") has exactly the rights they had, as real opens show.
TEST_F(SharedFoldersTest, EveryoneKeepsTheirRightsWhenOwnerAndGroupAreLost) {
  struct {
    const char* name;
    mode_t mode;
    const char* acl;  // setfacl -m on the page, or nullptr
    bool excluding;   // the group has less than "other"
  } cases[] = {
      {"the bits alone, 0644", 0644, nullptr, false},
      {"0640 with u:2002:r", 0640, "u:2002:r", false},
      {"named users and groups kept effective", 0640,
       "u:2004:rw,g:2003:r,u:2002:r", false},
      {"a group shut out, other reads", 0604, nullptr, true},
  };
  const std::vector<Probe> probes = {
      {"the owner", user_a, {}},
      {"the runner", user_b, {}},
      {"a member of the page's group", 3001, {user_a}},
      {"a member of group 2003", 3002, {shared_group}},
      {"user 2004", 2004, {}},
      {"a member of the runner's group", 3003, {user_b}},
      {"the web server", 33, {}},
  };
  constexpr std::size_t runners_group = 5;
  if (!acls_set("setfacl --version > /dev/null"))
    GTEST_SKIP() << "setfacl is missing";
  for (const auto& c : cases) {
    fs::remove_all(path("site"));
    fs::create_directories(path("site"));
    owned_by(path("site"), user_a, user_a);
    mode_of(path("site"), 0755);
    write_file(path("site/index.htm"), block_page);
    owned_by(path("site/index.htm"), user_a, user_a);
    mode_of(path("site/index.htm"), c.mode);
    if (!acls_set("setfacl -m u:2002:rwx " + path("site").string()) ||
        (c.acl != nullptr && !acls_set(std::string("setfacl -m ") + c.acl +
                                       " " + path("site/index.htm").string())))
      GTEST_SKIP() << "the file system refuses ACLs";
    const fs::path page = path("site/index.htm");
    std::vector<Access> before = access_of(probes, page);
    LocalDate day = today();
    for (unsigned runner : {user_b, user_a}) {
      RunResult result =
          run_as(runner, {"--distinct-status", "index.htm"}, path("site"));
      EXPECT_EQ(result.status, 0) << c.name << ", run as " << runner;
      EXPECT_EQ(result.output, "") << c.name << ", run as " << runner;
      EXPECT_TRUE(renewed(page, day)) << c.name;
      struct stat status {};
      ASSERT_EQ(stat(page.c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, runner) << c.name;
      std::vector<Access> after = access_of(probes, page);
      for (std::size_t i = 0; i < probes.size(); ++i) {
        std::string what = std::string(c.name) + ", run as " +
                           std::to_string(runner) + ": " + probes[i].who;
        EXPECT_FALSE(after[i].read && !before[i].read) << what << " reads";
        EXPECT_FALSE(after[i].write && !before[i].write) << what << " writes";
        // A member of the runner's group and of a group shut out may not
        // gain, so the runner's group keeps no more than every group had.
        if (c.excluding && i == runners_group) continue;
        EXPECT_EQ(after[i], before[i]) << what << " lost a right";
      }
      write_file(page, block_page);
    }
  }
}

// Where the file system keeps no ACL (ramfs), a run of another user's
// cannot keep the owner's rights: it refuses the page, with the reason,
// and changes nothing; --check says so beforehand. Where it keeps them,
// --check says whose the page becomes, and the run renews it: the check's
// verdict is the run's in each case.
TEST_F(SharedFoldersTest, CheckAndRunAgreeWhenTheOwnerCannotBeKept) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
  struct {
    const char* name;
    const char* file_system;  // mounted on site/, or nullptr
    int status;               // the run's, under --distinct-status
    std::string says;         // the check's line before the verdict
    std::string verdict;
    std::string output;  // the run's
  } cases[] = {
      {"a file system that keeps ACLs", nullptr, 0,
       "index.htm: a run as uid 2002 makes the page uid 2002's, not uid "
       "2001's: uid 2001 keeps its rights in an ACL entry naming it, everyone "
       "else theirs, and uid 2002 may then change the page's mode\n"
       "index.htm: a run as uid 2002 cannot give the page its group, gid "
       "2001: gid 2001 keeps its rights in an ACL entry naming it, and "
       "everyone else theirs\n",
       "index.htm: a run renews the page: 1 block closes\n", ""},
      {"ramfs, which keeps none", "ramfs", 1,
       "index.htm: a run as uid 2002 cannot keep the page's owner, uid 2001, "
       "and the file system keeps no access control list for its rights "
       "(" +
           std::string(std::strerror(EOPNOTSUPP)) +
           "): a run refuses the page\n",
       "index.htm: a run fails: it cannot keep the page's owner\n",
       "Cannot keep the owner of index.htm: " +
           std::string(std::strerror(EOPNOTSUPP)) + "\n"},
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
                  c.says + c.verdict)
        << c.name;
    RunResult result = run_as(user_b, {"--distinct-status", "index.htm"},
                              path("site"), {shared_group});
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(check.status, c.status == 0 ? 0 : 1) << c.name;
    EXPECT_EQ(result.output, c.output) << c.name;
    struct stat status {};
    ASSERT_EQ(stat(path("site/index.htm").c_str(), &status), 0);
    if (c.status != 0) {
      EXPECT_EQ(read_file(path("site/index.htm")), block_page) << c.name;
      EXPECT_EQ(status.st_uid, user_a) << c.name;
      EXPECT_EQ(status.st_mode & 07777, 0644u) << c.name;
      EXPECT_EQ(names_in(path("site")), std::vector<std::string>{"index.htm"})
          << c.name;
    }
    EXPECT_TRUE(readable_as(user_a, path("site/index.htm"))) << c.name;
    EXPECT_TRUE(writable_as(user_a, path("site/index.htm"))) << c.name;
    EXPECT_TRUE(readable_as(33, path("site/index.htm"))) << c.name;
    if (c.file_system != nullptr) umount2(path("site").c_str(), MNT_DETACH);
    fs::remove_all(path("site"));
  }
}

// A copy that the page's owner's run kept (no block closed), in a group
// folder, which a group member may not open: under the folder's lock the
// member's run takes it for stale, removes it, and renews the page.
TEST_F(SharedFoldersTest, RemovesAKeptCopyItMayNotOpen) {
  make_group_folder(user_a, 0664);
  write_file(path("site/index.tmp"), "A's kept copy\n");
  owned_by(path("site/index.tmp"), user_a, shared_group);
  mode_of(path("site/index.tmp"), 0600);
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
