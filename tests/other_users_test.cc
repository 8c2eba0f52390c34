// The real binary on pages in folders that other users own, run by the
// super-user as a scheduler runs it, or by those users: links of other
// users lead only to what those users own, a directory swapped on the
// page's path changes nothing once it was entered, and the page's
// attributes never open it to anyone nor lock its owner out.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifndef RENAME_EXCHANGE
#include <linux/fs.h>  // the flag, where the C library (musl) has none
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "other_users_support.h"

namespace {

// Exchanges two names at once, through the system call, which every C
// library reaches (musl has no renameat2).
void exchange_names(const fs::path& a, const fs::path& b) {
  syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
          RENAME_EXCHANGE);
}

// Whose links a run as root follows, and to what: its own and its
// runner's anywhere; another user's only to a file or folder of that
// user's. A refused link creates and removes nothing.
TEST_F(OtherUsersTest, FollowsAnotherUsersLinkOnlyToThatUsersFiles) {
  struct Link {
    std::string name;
    std::string target;
    bool nobodys;
  };
  struct {
    const char* name;
    std::vector<Link> links;
    std::string page;     // as given, from dir_
    std::string renewed;  // the file renewed, or "" when refused
  } cases[] = {
      {"a user's link to a root file",
       {{"u/site/data.htm", "../../rootdir/data.bin", true}},
       "u/site/data.htm",
       ""},
      {"a user's folder link to a root folder",
       {{"u/site/dir", "../../rootdir", true}},
       "u/site/dir/page.htm",
       ""},
      {"a user's link through root's link to a root file",
       {{"u/site/a.htm", "../../b.htm", true},
        {"b.htm", "rootdir/data.bin", false}},
       "u/site/a.htm",
       ""},
      {"a user's link read on past its end through a later link",
       {{"u/site/L", ".", true}, {"u/site/N", "../../u/site/page.htm", true}},
       "u/site/L/N",
       ""},
      {"a user's link to a root file in the user's folder",
       {{"u/site/b.htm", "root.htm", true}},
       "u/site/b.htm",
       ""},
      {"a user's link to the user's page",
       {{"u/site/link.htm", "page.htm", true}},
       "u/site/link.htm",
       "u/site/page.htm"},
      {"a user's chain of links to the user's page",
       {{"u/site/a.htm", "b.htm", true}, {"u/site/b.htm", "page.htm", true}},
       "u/site/a.htm",
       "u/site/page.htm"},
      {"a user's folder link to the user's folder",
       {{"u/www", "site", true}},
       "u/www/page.htm",
       "u/site/page.htm"},
      {"root's link to a user's page",
       {{"link.htm", "u/site/page.htm", false}},
       "link.htm",
       "u/site/page.htm"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path("u"));
    fs::remove_all(path("rootdir"));
    make_folders();
    write_file(path("u/site/root.htm"), secret_page);
    for (const Link& link : c.links) {
      if (link.nobodys) {
        nobodys_link(link.target, path(link.name));
      } else {
        fs::create_symlink(link.target, path(link.name));
      }
    }
    LocalDate before = today();
    RunResult result = run({c.page});
    EXPECT_EQ(result.status, 1) << c.name;
    if (c.renewed.empty()) {
      EXPECT_EQ(result.output, "Cannot open input file " + c.page + "\n")
          << c.name;
      // The rule that refused it is the reason a scheduler's log gives.
      EXPECT_EQ(run({"--distinct-status", c.page}).output,
                "Cannot open input file " + c.page +
                    ": another user's link leads only to that user's files\n")
          << c.name;
      EXPECT_EQ(read_file(path("u/site/page.htm")), block_page) << c.name;
      EXPECT_EQ(read_file(path("u/site/root.htm")), secret_page) << c.name;
    } else {
      EXPECT_EQ(result.output, "") << c.name;
      EXPECT_TRUE(renewed(path(c.renewed), before)) << c.name;
      EXPECT_TRUE(fs::is_symlink(path(c.links.front().name))) << c.name;
    }
    EXPECT_TRUE(root_folder_untouched()) << c.name;
    EXPECT_TRUE(temporary_files().empty() ||
                temporary_files() ==
                    std::vector<fs::path>{path("rootdir/data.tmp")})
        << c.name;
    for (const Link& link : c.links) fs::remove(path(link.name));
  }
}

// What a run refuses for another user's sake, --check refuses too, with the
// run's line as --distinct-status gives it and a verdict: another user's
// link to root's file, and a page its runner may not read.
TEST_F(OtherUsersTest, CheckGivesTheRunsReasonForAPageItMayNotOpen) {
  make_folders();
  nobodys_link("../../rootdir/data.bin", path("u/site/data.htm"));
  write_file(path("u/site/closed.htm"), block_page);
  ASSERT_EQ(chmod(path("u/site/closed.htm").c_str(), 0), 0);
  owned_by_nobody(path("u/site/closed.htm"));
  struct {
    const char* page;  // from u/site
    unsigned user;
    std::string reason;
  } cases[] = {
      {"data.htm", 0, "another user's link leads only to that user's files"},
      {"closed.htm", nobody, std::strerror(EACCES)},
  };
  for (const auto& c : cases) {
    std::string line =
        "Cannot open input file " + std::string(c.page) + ": " + c.reason;
    RunResult renewed =
        run_as(c.user, {"--distinct-status", c.page}, path("u/site"));
    EXPECT_EQ(renewed.output, line + "\n") << c.page;
    RunResult checked = run_as(c.user, {"--check", c.page}, path("u/site"));
    EXPECT_EQ(checked.status, 1) << c.page;
    EXPECT_EQ(checked.output, line + "\n" + c.page +
                                  ": a run fails: it cannot open the page (" +
                                  c.reason + ")\n")
        << c.page;
  }
  EXPECT_TRUE(root_folder_untouched());
  EXPECT_EQ(read_file(path("u/site/closed.htm")), block_page);
}

// The user swaps the page's folder for a link to root's folder while the
// run is held at its sync: the run goes on in the folder it entered.
TEST_F(OtherUsersTest, StaysInTheFolderItEnteredWhenTheFolderIsSwapped) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  make_folders();
  LocalDate before = today();
  HeldRun held = start_held_at_copy_sync({"u/site/page.htm"});
  ASSERT_GT(held.stopped, 0) << "the run was not held at its sync";
  fs::rename(path("u/site"), path("u/real"));
  nobodys_link("../rootdir", path("u/site"));
  kill(held.stopped, SIGCONT);
  RunResult result = finish_calpage(held.strace, held.options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("u/real/page.htm"), before));
  EXPECT_TRUE(root_folder_untouched());
}

// The user swaps folders and links as fast as it can while root renews
// the user's page again and again: root's folder is never written, root's
// secret never copied, and every run renews the page or says why not.
// The two attacks run side by side, each in a folder of its own.
TEST_F(OtherUsersTest, NoSwapRunningFreelyReachesRootsFiles) {
  enum class Attack { folder_swapped_for_a_link, page_link_flipped };
  const Attack attacks[] = {Attack::folder_swapped_for_a_link,
                            Attack::page_link_flipped};
  side_by_side(std::size(attacks), [&](std::size_t number) {
    const Attack attack = attacks[number];
    const char* name = attack == Attack::folder_swapped_for_a_link
                           ? "the folder swapped for a link"
                           : "the page's link flipped";
    const fs::path in = path("attack-" + std::to_string(number));
    make_folders(in);
    std::string page;
    if (attack == Attack::folder_swapped_for_a_link) {
      nobodys_link("../rootdir", in / "u/swap");
      page = "u/site/page.htm";
    } else {
      nobodys_link("page.htm", in / "u/site/flip.htm");
      nobodys_link("page.htm", in / "u/site/own");
      nobodys_link("../../rootdir/page.htm", in / "u/site/root");
      page = "u/site/flip.htm";
    }
    std::atomic<bool> stop = false;
    std::thread attacker([&] {
      for (unsigned i = 0; !stop; ++i) {
        if (attack == Attack::folder_swapped_for_a_link) {
          exchange_names(in / "u/site", in / "u/swap");
        } else {
          exchange_names(in / "u/site/flip.htm",
                         in / (i % 2 ? "u/site/own" : "u/site/root"));
        }
      }
    });
    const RunOptions options{
        .directory = in,
        .output = scratch("stdout-attack-" + std::to_string(number))};
    int runs = 0, renewals = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      RunResult result = run_calpage({page}, options);
      ++runs;
      const std::string refused = "Cannot open input file " + page + "\n";
      EXPECT_EQ(result.status, 1) << name;
      if (result.output.empty()) {
        ++renewals;
      } else {
        EXPECT_EQ(result.output, refused) << name;
      }
      // One failed run is enough to read.
      if (result.status != 1 ||
          (!result.output.empty() && result.output != refused))
        break;
    }
    stop = true;
    attacker.join();
    EXPECT_TRUE(root_folder_untouched(in)) << name;
    for (const auto& entry : fs::recursive_directory_iterator(in / "u")) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        EXPECT_EQ(read_file(entry.path()).find("secret"), std::string::npos)
            << name << ": " << entry.path();
      }
    }
    EXPECT_GT(runs, 0) << name;
    std::printf("%s: %d runs, %d renewals\n", name, runs, renewals);
  });
}

// A link's text that ends in slashes, or in '/.', leads to the folder it
// names: a user's link to root's folder is refused though that folder
// holds a file of the user's (as a spool folder holds each user's file),
// and root's file at that file's temporary name stays.
TEST_F(OtherUsersTest, ALinkEndingInASlashLeadsToTheFolderItNames) {
  for (const std::string& target :
       {std::string("../../rootdir/"), std::string("../../rootdir//"),
        std::string("../../rootdir/."), path("rootdir").string() + "/"}) {
    fs::remove_all(path("u"));
    fs::remove_all(path("rootdir"));
    make_folders();
    write_file(path("rootdir/data.htm"), block_page);
    owned_by_nobody(path("rootdir/data.htm"));
    nobodys_link(target, path("u/site/dir"));
    RunResult result = run({"u/site/dir/data.htm"});
    EXPECT_EQ(result.status, 1) << target;
    EXPECT_EQ(result.output, "Cannot open input file u/site/dir/data.htm\n")
        << target;
    EXPECT_EQ(read_file(path("rootdir/data.tmp")), "root's data\n") << target;
    EXPECT_TRUE(read_file(path("rootdir/data.htm")) == block_page) << target;
  }
}

// A user's link to root's FIFO is refused from a look at what it names,
// before anything is opened: an open could block, or do what a device
// does, and a FIFO's writer takes it for a reader and writes into nothing.
TEST_F(OtherUsersTest, NeverOpensWhatAnotherUsersLinkMayNotLeadTo) {
  make_folders();
  ASSERT_EQ(mkfifo(path("rootdir/pipe").c_str(), 0600), 0);
  nobodys_link("../../rootdir/pipe", path("u/site/pipe.htm"));
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path("rootdir/pipe").c_str(), IN_OPEN), 0);
  RunResult result = run({"u/site/pipe.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot open input file u/site/pipe.htm\n");
  char events[sizeof(struct inotify_event) + NAME_MAX + 1];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "root's FIFO was opened";
  close(watch);
}

// A folder's default ACL gives the copy an ACL the page never had; it is
// removed, so that the page stays closed to the user the default names.
TEST_F(OtherUsersTest, ADefaultAclOfTheFolderNeverOpensThePage) {
  fs::create_directories(path("acl"));
  std::string command = "setfacl -d -m u:nobody:rw " + path("acl").string();
  if (!acls_set(command))
    GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
  write_file(path("page.htm"), block_page);
  ASSERT_EQ(chmod(path("page.htm").c_str(), 0640), 0);
  fs::rename(path("page.htm"), path("acl/page.htm"));
  ASSERT_EQ(attribute_of(path("acl/page.htm"), "system.posix_acl_access"),
            "(none)");
  ASSERT_FALSE(readable_as(nobody, path("acl/page.htm")));

  LocalDate before = today();
  RunResult result = run({"acl/page.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("acl/page.htm"), before));
  EXPECT_EQ(attribute_of(path("acl/page.htm"), "system.posix_acl_access"),
            "(none)");
  EXPECT_EQ(
      fs::status(path("acl/page.htm")).permissions(),
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(readable_as(nobody, path("acl/page.htm")));
}

// The copy takes the page's bits, then its ACL: strace stops the run after
// each step that gives the copy an owner, a group, bits or an attribute,
// and at its sync. At every stop the copy is no more open than the page,
// neither to the page's group, which the page's ACL shuts out, nor to a
// user that the folder's default ACL names; at the sync it has the page's
// bits.
TEST_F(OtherUsersTest, TheCopyIsNeverMoreOpenThanThePagesAcl) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  constexpr unsigned users = 100;
  struct {
    const char* name;
    unsigned group;
    const char* page_acl;
    const char* default_acl;  // of the folder, or ""
  } cases[] = {
      {"the page's group shut out by the page's ACL", nobody, "u:daemon:r,g::-",
       ""},
      {"a user named by the folder's default ACL", users, "u:daemon:r",
       "u:nobody:rw"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path("acl"));
    fs::create_directories(path("acl"));
    write_file(path("acl/page.htm"), block_page);
    ASSERT_EQ(chown(path("acl/page.htm").c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(path("acl/page.htm").c_str(), 0640), 0);
    std::string command = std::string("setfacl -m ") + c.page_acl + " " +
                          path("acl/page.htm").string();
    if (*c.default_acl != '\0')
      command += std::string(" && setfacl -d -m ") + c.default_acl + " " +
                 path("acl").string();
    if (!acls_set(command))
      GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
    ASSERT_FALSE(readable_as(nobody, path("acl/page.htm"))) << c.name;

    LocalDate before = today();
    HeldRun held = start_held(
        {"acl/page.htm"},
        {"-e",
         "inject=fchown,?fchown32,fchmod,fsetxattr,fremovexattr:signal="
         "SIGSTOP:when=1+",
         "-e", "inject=fsync:signal=SIGSTOP:when=1"},
        "acl");
    ASSERT_GT(held.stopped, 0) << c.name << ": the run was not held";
    int seen = 0, stops = 0;
    struct stat copy {};
    for (int stopped;
         (stopped = next_stop(scratch("trace-acl"), held.strace, seen)) > 0;
         kill(stopped, SIGCONT)) {
      ++stops;
      ASSERT_EQ(stat(path("acl/page.tmp").c_str(), &copy), 0) << c.name;
      EXPECT_FALSE(readable_as(nobody, path("acl/page.tmp")))
          << c.name << ": readable at stop " << stops;
    }
    RunResult result = finish_calpage(held.strace, held.options);
    EXPECT_GE(stops, 3) << c.name << ": the bits, the ACL and the sync";
    EXPECT_EQ(copy.st_mode & 0777, 0640u) << c.name << ": at the sync";
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_TRUE(renewed(path("acl/page.htm"), before)) << c.name;
    EXPECT_FALSE(readable_as(nobody, path("acl/page.htm"))) << c.name;
  }
}

// What becomes of the page's owner, group and bits when the one who runs
// calpage is not root: the owner's own page, a group it cannot keep, a
// read-only page with an attribute, a folder it may write but not read.
TEST_F(OtherUsersTest, KeepsWhatTheRunnerMayKeepAndNothingMore) {
  struct {
    const char* name;
    unsigned owner, group;
    mode_t mode;
    mode_t folder_mode;
    unsigned folder_group;
    std::vector<unsigned> runner_groups;
    unsigned new_group;
    mode_t new_mode;  // where the file system keeps access control lists
    mode_t new_mode_without_acls;
  } cases[] = {
      // The old group keeps its rwx in an entry naming it (the mask's
      // bits show it); the runner's group, "other" before, reads.
      {"the runner's own page of a group it cannot have",
       nobody,
       0,
       06774,
       0755,
       nobody,
       {},
       nobody,
       04774,
       04704},
      {"the runner's read-only page",
       nobody,
       nobody,
       0444,
       0755,
       nobody,
       {},
       nobody,
       0444,
       0444},
      {"a folder the runner may write but not read",
       nobody,
       nobody,
       0644,
       0300,
       nobody,
       {},
       nobody,
       0644,
       0644},
  };
  for (const auto& c : cases) {
#ifdef CALPAGE_PORTABLE
    // Without O_PATH a folder is entered by opening it for reading.
    if ((c.folder_mode & 0444) == 0) continue;
#endif
    fs::remove_all(path("site"));
    fs::create_directories(path("site"));
    ASSERT_EQ(chown(path("site").c_str(), nobody, c.folder_group), 0);
    write_file(path("site/index.htm"), block_page);
    ASSERT_EQ(setxattr(path("site/index.htm").c_str(), "user.origin", "editor",
                       6, 0) == 0 ||
                  errno == ENOTSUP,
              true);
    ASSERT_EQ(chown(path("site/index.htm").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path("site/index.htm").c_str(), c.mode), 0);
    ASSERT_EQ(chmod(path("site").c_str(), c.folder_mode), 0);
    RunResult result =
        run_as(nobody, {"site/index.htm"}, dir_, c.runner_groups);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    ASSERT_EQ(chmod(path("site").c_str(), 0755), 0);
    struct stat status;
    ASSERT_EQ(stat(path("site/index.htm").c_str(), &status), 0);
    EXPECT_NE(read_file(path("site/index.htm")), block_page) << c.name;
    EXPECT_EQ(status.st_gid, c.new_group) << c.name;
    bool acls = attribute_of(path("site/index.htm"),
                             "system.posix_acl_access") != "(none)" ||
                c.new_mode == c.new_mode_without_acls;
    EXPECT_EQ(status.st_mode & 07777,
              acls ? c.new_mode : c.new_mode_without_acls)
        << c.name;
    std::string origin = attribute_of(path("site/index.htm"), "user.origin");
    EXPECT_TRUE(origin == "editor" || origin == "(none)") << c.name;
  }
}

// When the group cannot be kept, its rights go to an ACL entry naming it,
// the copy's group (nobody's) gets only what it had as "other", and a
// named user's entry stays effective: the mask lets through what it did.
TEST_F(OtherUsersTest, AGroupThatCannotBeKeptGetsNoRightsFromTheAcl) {
  fs::create_directories(path("site"));
  ASSERT_EQ(chown(path("site").c_str(), nobody, nobody), 0);
  write_file(path("site/index.htm"), block_page);
  ASSERT_EQ(chown(path("site/index.htm").c_str(), nobody, 0), 0);
  ASSERT_EQ(chmod(path("site/index.htm").c_str(), 0640), 0);
  std::string command =
      "setfacl -m u:daemon:r,g::r " + path("site/index.htm").string();
  if (!acls_set(command))
    GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
  RunResult result = run_as(nobody, {"index.htm"}, path("site"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  const fs::path listing = scratch("acl");
  command = "getfacl -cn " + path("site/index.htm").string() + " > " +
            listing.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string acl = read_file(listing);
  EXPECT_NE(acl.find("user:1:r--"), std::string::npos) << acl;
  EXPECT_NE(acl.find("group::---"), std::string::npos) << acl;
  EXPECT_NE(acl.find("group:0:r--"), std::string::npos) << acl;
  EXPECT_NE(acl.find("mask::r--"), std::string::npos) << acl;
  struct stat status;
  ASSERT_EQ(stat(path("site/index.htm").c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, nobody);
  fs::path page = path("site/index.htm");
  EXPECT_TRUE(readable_as(1, page)) << "daemon's entry is not effective";
  EXPECT_TRUE(readable_as(3000, page, {0})) << "the old group lost its read";
  EXPECT_FALSE(readable_as(3000, page, {nobody})) << "nobody's group reads";
  EXPECT_FALSE(readable_as(3000, page)) << "\"other\" reads";
}

// A copy that a run of root's leaves beside a page belongs to the page's
// owner, whose own later runs remove it and renew the page.
TEST_F(OtherUsersTest, ACopyLeftByRootIsTheOwnersToRemove) {
  fs::create_directories(path("site"));
  ASSERT_EQ(chown(path("site").c_str(), nobody, nobody), 0);
  write_file(path("site/index.htm"), plain_page);
  ASSERT_EQ(chown(path("site/index.htm").c_str(), nobody, nobody), 0);
  RunResult kept = run({"site/index.htm"});
  EXPECT_EQ(kept.status, 0);
  struct stat status;
  ASSERT_EQ(stat(path("site/index.tmp").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, nobody);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  write_file(path("site/index.htm"), block_page);
  LocalDate before = today();
  RunResult renewed_run = run_as(nobody, {"index.htm"}, path("site"));
  EXPECT_EQ(renewed_run.status, 1);
  EXPECT_EQ(renewed_run.output, "");
  EXPECT_TRUE(renewed(path("site/index.htm"), before));
  EXPECT_FALSE(fs::exists(path("site/index.tmp")));
}

// Where flock is refused, a stale copy the runner may only read could be
// held only by a shared lock, which another run could hold too: the run
// leaves it as it is, rather than let two runs remove it, and renews the
// page through a copy of a private name.
TEST_F(OtherUsersTest, LeavesAStaleCopyItCanOnlyShareALockOn) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build has no open-file-description locks";
#endif
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  fs::create_directories(path("site"));
  owned_by_nobody(path("site"));
  write_file(path("site/index.htm"), block_page);
  owned_by_nobody(path("site/index.htm"));
  write_file(path("site/index.tmp"), "a stale copy, read only\n");
  owned_by_nobody(path("site/index.tmp"));
  fs::permissions(path("site/index.tmp"), fs::perms::owner_read);
  RunOptions options{
      .directory = path("site"),
      .wrapper = under_strace({"-e", "inject=flock:error=ENOLCK"}),
      .output = scratch("stdout"),
      .user = static_cast<int>(nobody),
      .binary = binary_for_every_user()};
  LocalDate before = today();
  RunResult result = run_calpage({"index.htm"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("site/index.tmp")), "a stale copy, read only\n");
  EXPECT_TRUE(renewed(path("site/index.htm"), before));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("site")), {}), 2);
}

// A link of the kernel's process file system leads where the kernel
// knows, which neither its text nor its owner tells: /proc/PID/root of a
// process in another mount namespace reads "/" yet leads to that
// namespace's files, and /proc/PID/root of a process of nobody's is root's
// link, so root's run through it would renew root's page under another
// user's choosing. Every such link on the path is refused, with its reason,
// and nothing is created or changed, neither at the link's end nor at the
// place its text names.
TEST_F(OtherUsersTest, RefusesTheKernelsProcessLinksOnThePath) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP() << "the portable build tells no process file system apart "
                  "(fstatfs names)";
#endif
  const std::string host_text = start + "the host's page\n" + end;
  fs::create_directories(path("ns"));
  fs::path page = fs::absolute(path("ns/page.htm"));
  write_file(page, host_text);
  fs::create_directories(path("rootdir"));
  write_file(path("rootdir/root.htm"), block_page);
  ASSERT_EQ(chmod(path("rootdir").c_str(), 0700), 0);
  // A process that waits, in a mount namespace of its own where ns/ is a
  // file system of its own with another page at the same path, or as
  // nobody; it says on the pipe whether it was made so.
  auto waiting_process = [&](bool own_namespace) {
    int ready[2];
    if (pipe(ready) != 0) return pid_t{-1};
    pid_t process = fork();
    if (process == 0) {
      close(ready[0]);
      bool made = true;
      if (own_namespace) {
        made =
            unshare(CLONE_NEWNS) == 0 &&
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("none", page.parent_path().c_str(), "tmpfs", 0, nullptr) == 0;
        std::FILE* file = made ? std::fopen(page.c_str(), "w") : nullptr;
        made = file != nullptr && std::fputs(block_page.c_str(), file) >= 0 &&
               std::fclose(file) == 0;
      } else {
        made = setgid(nobody) == 0 && setuid(nobody) == 0;
      }
      char answer = made ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char answer = 'n';
    bool made = process > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    if (process > 0 && !made) {
      kill(process, SIGKILL);
      waitpid(process, nullptr, 0);
    }
    return made ? process : pid_t{-1};
  };
  pid_t other_namespace = waiting_process(true);
  pid_t nobodys = waiting_process(false);
  ASSERT_GT(nobodys, 0) << "cannot start a process of nobody's";
  write_file(path("self.htm"), block_page);
  const std::string self = fs::absolute(path("self.htm")).string();
  std::vector<std::string> pages = {
      "/proc/" + std::to_string(nobodys) + "/root" +
          fs::absolute(path("rootdir/root.htm")).string(),
      "/proc/self/root" + self,
      "/proc/thread-self/root" + self,
      "/proc/self/cwd/self.htm",
      "/proc/self/fd/0",
      "/dev/stdin",
  };
  if (other_namespace > 0)
    pages.push_back("/proc/" + std::to_string(other_namespace) + "/root" +
                    page.string());
  else
    std::printf("a mount namespace with a tmpfs of its own: left out\n");
  // The same links named from a run that starts in a folder of the
  // process file system: this test's, whose links are the runner's.
  const std::string own_folder = "/proc/" + std::to_string(getpid());
  std::vector<std::pair<std::string, std::string>> runs;
  for (const std::string& name : pages) runs.emplace_back(dir_.string(), name);
  runs.emplace_back(own_folder, "root" + self);
  runs.emplace_back(own_folder, "cwd/" + fs::relative(self).string());
  for (const auto& [folder, name] : runs) {
    RunResult result =
        run_calpage({"--distinct-status", name},
                    {.directory = folder, .output = root_ / "stdout-proc"});
    EXPECT_EQ(result.status, 1) << folder << ": " << name;
    EXPECT_EQ(result.output,
              "Cannot open input file " + name +
                  ": links of the kernel's process file system are not "
                  "followed\n")
        << folder;
  }
  // A folder whose file system cannot be told (fstatfs fails) holds a
  // link that may be the kernel's: the walk ends there with the reason.
  if (strace_injects()) {
    const std::string name = "/proc/self/root" + self;
    RunResult result = run_calpage(
        {"--distinct-status", name},
        {.directory = dir_,
         .wrapper = under_strace(
             {"-e", "inject=fstatfs,?fstatfs64:error=EIO:when=1+"})});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Cannot open input file " + name + ": " +
                                 std::strerror(EIO) + "\n");
  }
  if (other_namespace > 0) {
    const std::string through_other =
        "/proc/" + std::to_string(other_namespace) + "/root" + page.string();
    EXPECT_EQ(read_file(through_other), block_page);
    kill(other_namespace, SIGKILL);
    waitpid(other_namespace, nullptr, 0);
  }
  kill(nobodys, SIGKILL);
  waitpid(nobodys, nullptr, 0);
  EXPECT_EQ(read_file(page), host_text);
  EXPECT_EQ(read_file(path("self.htm")), block_page);
  EXPECT_EQ(read_file(path("rootdir/root.htm")), block_page);
  EXPECT_EQ(std::distance(fs::directory_iterator(path("rootdir")), {}), 1);
  EXPECT_FALSE(fs::exists(path("self.tmp")));
  EXPECT_FALSE(fs::exists(path("ns/page.tmp")));
}

// Runs of one page started together in a folder their user may write
// but not read (mode 0300: entered as a bare handle, which takes no lock,
// so no run holds the folder's lock): 16 runs behind a pipe, as the page's
// owner, round after round in a fresh folder. Every run renews the page
// or finds it renewed, none fails, and nothing is left beside the page.
// CALPAGE_TOGETHER_ROUNDS sets more rounds.
TEST_F(OtherUsersTest, RunsStartedTogetherWithoutTheFoldersLockAllRenew) {
#ifdef CALPAGE_PORTABLE
  GTEST_SKIP()
      << "the portable build enters a folder by opening it, without O_PATH";
#endif
  std::string page = block_page + "<p>" + std::string(2000, 'p') + "</p>\n";
  int rounds = 30;
  if (const char* more = std::getenv("CALPAGE_TOGETHER_ROUNDS"))
    rounds = std::max(1, std::atoi(more));
  const int runs = 16;
  fs::path binary = binary_for_every_user();
  // The rounds side by side, each in a folder of its own.
  side_by_side(std::size_t(rounds), [&](std::size_t number) {
    const int round = static_cast<int>(number);
    fs::path folder = path("round-" + std::to_string(round));
    fs::create_directory(folder);
    write_file(folder / "index.htm", page);
    owned_by_nobody(folder / "index.htm");
    owned_by_nobody(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0300), 0) << "round " << round;
    Together together = run_together(
        folder, runs, {.user = static_cast<int>(nobody), .binary = binary});
    EXPECT_EQ(together.failed, 0) << "round " << round << ": " << together.said;
    EXPECT_NE(read_file(folder / "index.htm"), page)
        << "round " << round << ": not renewed";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"index.htm"})
        << "round " << round;
    fs::remove_all(folder);
  });
}

// A run without the folder's lock (the page's owner in a folder of
// theirs they may not read, mode 0300) is stopped at its copy's lock; as
// another run may, before that lock, take the new copy for a stale one,
// its name is removed, and another run's copy, incomplete and held,
// takes the name. The run never moves that copy to the private name (where
// another run would take it for a complete one and give it the page's
// name): it waits for it, goes round it, and renews the page; the other
// copy stays as it was.
TEST_F(OtherUsersTest, NeverMovesAnotherRunsCopyThatTookItsName) {
  if (std::string why = cannot_hold_a_commit(); !why.empty())
    GTEST_SKIP() << why;
  fs::path folder = path("site");
  fs::create_directory(folder);
  write_file(folder / "index.htm", block_page);
  owned_by_nobody(folder / "index.htm");
  owned_by_nobody(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
  // The first flock is the folder's (a bare handle: EBADF), the second
  // the copy's.
  const fs::path trace = scratch("trace-taken");
  fs::remove(trace);
  // strace, root's, writes the trace, and runs the run as the owner.
  const struct passwd* owner = getpwuid(nobody);
  ASSERT_NE(owner, nullptr);
  RunOptions options{
      .directory = folder,
      .wrapper = under_strace(
          {"-u", owner->pw_name, "-e", "inject=flock:signal=SIGSTOP:when=2",
           "-e", "inject=renameat2:signal=SIGSTOP:when=1+"},
          trace.string()),
      .output = scratch("stdout-taken")};
  // The short wait's build, where every user can run it.
  fs::path binary = scratch("calpage-short");
  if (!fs::exists(binary)) {
    fs::copy_file(short_wait_binary(), binary);
    fs::permissions(binary, fs::perms::owner_all | fs::perms::others_read |
                                fs::perms::others_exec);
  }
  options.binary = binary;
  int strace = start_calpage({"index.htm"}, options);
  int seen = 0;
  int stopped = next_stop(trace, strace, seen);
  ASSERT_GT(stopped, 0) << "the run never locked its copy";
  const std::string partial = "<p>another run's copy, not yet wr";
  ASSERT_EQ(unlink((folder / "index.tmp").c_str()), 0);
  write_file(folder / "index.tmp", partial);
  owned_by_nobody(folder / "index.tmp");
  int other = open((folder / "index.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  LocalDate before = today();
  kill(stopped, SIGCONT);
  while ((stopped = next_stop(trace, strace, seen)) > 0) {
    EXPECT_NE(read_file(folder / ".index.htm.calpage"), partial)
        << "the other run's copy was moved to the private name";
    kill(stopped, SIGCONT);
  }
  RunResult result = finish_calpage(strace, options);
  close(other);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(folder / "index.htm", before))
      << read_file(folder / "index.htm");
  EXPECT_EQ(read_file(folder / "index.tmp"), partial);
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"index.htm", "index.tmp"}));
}

}  // namespace

#endif
