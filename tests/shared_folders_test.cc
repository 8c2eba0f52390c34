// The real binary in folders that several users share: what another user
// keeps at the temporary name is never removed, another user's link binds
// the rest of the walk to that user, pages of one stem owned by two users
// are both renewed, and a page whose group cannot be kept is never more
// open than it was.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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

// Root's run killed between creating its copy and giving it to the page's
// owner leaves a copy of root's; the owner's next run renews the page all
// the same, and leaves root's copy for root.
TEST_F(SharedFoldersTest, ARootRunKilledBeforeItGaveTheCopyAwayStopsNoOne) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  fs::create_directories(path("site"));
  owned_by(path("site"), nobody, nobody);
  write_file(path("site/index.htm"), block_page);
  owned_by(path("site/index.htm"), nobody, nobody);
  RunResult killed =
      run_calpage({"index.htm"},
                  {.directory = path("site"),
                   .wrapper = under_strace(
                       {"-e", "inject=fchown,?fchown32:signal=SIGKILL:when=1"}),
                   .output = scratch("stdout")});
  EXPECT_NE(killed.status, 0);
  struct stat left {};
  ASSERT_EQ(stat(path("site/index.tmp").c_str(), &left), 0);
  ASSERT_EQ(left.st_uid, 0u);
  LocalDate before = today();
  RunResult result = run_as(nobody, {"index.htm"}, path("site"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("site/index.htm"), before));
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
    RunResult result = run_as(user_a, {"index.htm"}, path("site"));
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_FALSE(readable_as(3000, path("site/index.htm"), {shared_group}) &&
                 !group_could_read)
        << c.name << ": a member of the old group reads it now";
    EXPECT_EQ(mode_of(path("site/index.htm")) & 0070, 0u) << c.name;
    if (c.acl == nullptr) {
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

// A copy that the page's owner's run kept (no block closed), which a
// group member may not open, holds no one up once the table of locks
// shows that no one holds it: the member's run goes round it at once. One
// that a process holds locked is waited for while it is held.
TEST_F(SharedFoldersTest, GoesRoundAKeptCopyThatNoOneHolds) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build does not read /proc/locks";
#endif
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks here";
  make_group_folder(user_a, 0664);
  write_file(path("site/index.tmp"), "A's kept copy\n");
  owned_by(path("site/index.tmp"), user_a, shared_group);
  mode_of(path("site/index.tmp"), 0600);
  RunOptions options{.directory = path("site"),
                     .output = scratch("stdout"),
                     .user = static_cast<int>(user_b),
                     .groups = {shared_group},
                     .binary = binary_for_every_user()};
  LocalDate before = today();
  auto began = std::chrono::steady_clock::now();
  RunResult result = run_calpage({"index.htm"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("site/index.htm"), before));
  EXPECT_EQ(read_file(path("site/index.tmp")), "A's kept copy\n");

  // Held by a run at work: waited for until it lets go. (The renewed page
  // is B's now; A's again, the copy is its page owner's once more.)
  write_file(path("site/index.htm"), block_page);
  owned_by(path("site/index.htm"), user_a, shared_group);
  int held = open(path("site/index.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  pid_t run = start_calpage({"index.htm"}, options);
  usleep(300000);
  EXPECT_EQ(waitpid(run, nullptr, WNOHANG), 0) << "did not wait";
  EXPECT_EQ(read_file(path("site/index.htm")), block_page);
  close(held);
  RunResult waited = finish_calpage(run, options);
  EXPECT_EQ(waited.status, 1);
  EXPECT_EQ(waited.output, "");
  EXPECT_TRUE(renewed(path("site/index.htm"), before));
}

}  // namespace

#endif
