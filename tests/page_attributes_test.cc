// The real binary replacing real pages: what the new page keeps of the
// old one (owner, group, permission bits, access control list and
// attributes), and the limits a run meets (the size of written files, few
// descriptors left, a page's times far from now).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "page_test_support.h"

namespace {

// Run as root on a page of another user: the new page is still theirs.
TEST_F(PageReplacementTest, KeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a page away";
  write_file(path("index.htm"), block_page);
  ASSERT_EQ(chown(path("index.htm").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("index.htm").c_str(), 0640), 0);
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  struct stat status;
  ASSERT_EQ(stat(path("index.htm").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// A user who may not give the new page the old one's group does not hand
// the group's rights to a group of their own: they stay the old group's,
// in an ACL entry naming it; without access control lists those bits are
// dropped.
TEST_F(PageReplacementTest, DropsTheGroupBitsOfAGroupItCannotKeep) {
  if (std::string why = cannot_act_as(65534, root_); !why.empty())
    GTEST_SKIP() << why;
  fs::path site = path("site");
  fs::create_directory(site);
  ASSERT_EQ(chown(site.c_str(), 65534, 65534), 0);
  write_file(site / "index.htm", block_page);
  ASSERT_EQ(chown((site / "index.htm").c_str(), 65534, 0), 0);
  ASSERT_EQ(chmod((site / "index.htm").c_str(), 0640), 0);
  RunOptions as_nobody{.directory = site,
                       .output = scratch("stdout"),
                       .user = 65534,
                       .binary = binary_for_every_user()};
  RunResult result = run_calpage({"index.htm"}, as_nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  struct stat status;
  ASSERT_EQ(stat((site / "index.htm").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  fs::path page = site / "index.htm";
  EXPECT_FALSE(readable_as(3000, page, {65534})) << "nobody's group reads";
  if (attribute_of(page, "system.posix_acl_access") == "(none)") {
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  } else {
    EXPECT_TRUE(readable_as(3000, page, {0})) << "the old group lost its read";
    EXPECT_EQ(status.st_mode & 07777, 0640u);  // the mask: the old group's r
  }
}

// The web server reads the page only through an ACL entry of its own; a
// user attribute travels with the page too.
TEST_F(PageReplacementTest, KeepsTheAccessControlListAndAttributes) {
  write_file(path("index.htm"), block_page);
  fs::permissions(path("index.htm"),
                  fs::perms::owner_read | fs::perms::owner_write);
  if (setxattr(path("index.htm").c_str(), "user.origin", "editor", 6, 0) != 0)
    GTEST_SKIP() << "the file system refuses user attributes";
  std::string command =
      "setfacl -m u:nobody:r,g::- " + path("index.htm").string();
  if (!acls_set(command))
    GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
  std::string acl = attribute_of(path("index.htm"), "system.posix_acl_access");
  auto mode = fs::status(path("index.htm")).permissions();

  LocalDate before = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
  EXPECT_EQ(attribute_of(path("index.htm"), "system.posix_acl_access"), acl);
  EXPECT_EQ(attribute_of(path("index.htm"), "user.origin"), "editor");
  EXPECT_EQ(fs::status(path("index.htm")).permissions(), mode);
  if (cannot_act_as(65534, root_).empty()) {
    EXPECT_TRUE(readable_as(65534, path("index.htm")));
  }
}

// A limit on the size of written files makes the write fail, and the run
// says so, whatever the caller did with the signal.
TEST_F(PageReplacementTest, ReportsAFileSizeLimit) {
  std::string page = block_page;
  for (int i = 0; i < 4000; ++i) page += "line " + std::to_string(i) + "\n";
  write_file(path("index.htm"), page);
  RunResult result =
      run_calpage({"index.htm"}, {.directory = dir_, .file_size_limit = 8192});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "Cannot write output file index.tmp\n");
  EXPECT_EQ(read_file(path("index.htm")), page);
}

// The time-zone rules are read before any file is opened: with few
// descriptors left a run shows the local day or fails, never the day in
// UTC as a success. Two zones far from UTC, on either side of it.
TEST_F(PageReplacementTest, ShowsTheLocalDayWithFewDescriptorsLeft) {
#ifdef CALPAGE_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  if (!emulator().empty())
    GTEST_SKIP() << "qemu-user needs descriptors of its own";
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    if (!fs::exists(fs::path("/usr/share/zoneinfo") / zone)) {
      if (std::getenv("CALPAGE_REQUIRE_ALL_TESTS"))
        FAIL() << "the time-zone data (Debian's tzdata) is needed";
      GTEST_SKIP() << "no time-zone data for " << zone;
    }
    set_time_zone(zone);
    for (int limit : {5, 6, 7}) {
      write_file(path("index.htm"), block_page);
      LocalDate before = today();
      // Descriptors the test inherited are closed first.
      std::string ulimit =
          "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; "
          "ulimit -n " +
          std::to_string(limit) + " && exec \"$@\"";
      RunResult result = run_calpage(
          {"index.htm"},
          {.directory = dir_, .wrapper = {"/bin/sh", "-c", ulimit, "sh"}});
      std::string at = std::string(zone) + ", " + std::to_string(limit);
      EXPECT_EQ(result.status, 1) << at;
      if (result.output.empty()) {
        EXPECT_TRUE(renewed(path("index.htm"), before)) << at;
      } else {
        EXPECT_EQ(read_file(path("index.htm")), block_page) << at;
      }
      if (limit == 7) {
        EXPECT_EQ(result.output, "") << at;
      }
    }
    unset_time_zone();
  }
}

// Times far from now compare exactly: a page last written in 2300 is
// renewed (the sanitizer build catches an overflow of the time).
TEST_F(PageReplacementTest, RenewsAPageWrittenFarInTheFuture) {
  write_file(path("index.htm"), block_page);
  struct timespec times[2] = {{10413792000, 0}, {10413792000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("index.htm").c_str(), times, 0), 0);
  LocalDate before = today();
  RunResult result = run({"index.htm"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(renewed(path("index.htm"), before));
}

// Only a privileged attribute that the process may not set is passed
// over; any other failure to give the copy an attribute (a full disk, an
// input/output error) fails the run and keeps the page with it.
TEST_F(PageReplacementTest, KeepsThePageWhenAnAttributeCannotBeGiven) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set trusted attributes";
  write_file(path("index.htm"), block_page);
  if (setxattr(path("index.htm").c_str(), "trusted.mark", "m", 1, 0) != 0)
    GTEST_SKIP() << "the file system refuses trusted attributes";
  struct {
    const char* error;
    bool renewed;
  } cases[] = {
      {"ENOSPC", false}, {"EIO", false}, {"E2BIG", false}, {"EPERM", true}};
  for (const auto& c : cases) {
    write_file(path("index.htm"), block_page);
    ASSERT_EQ(setxattr(path("index.htm").c_str(), "trusted.mark", "m", 1, 0),
              0);
    LocalDate before = today();
    RunResult result = run_calpage(
        {"index.htm"},
        {.directory = dir_,
         .wrapper = under_strace({"-e", std::string("inject=fsetxattr:error=") +
                                            c.error + ":when=1"})});
    EXPECT_EQ(result.status, 1) << c.error;
    if (c.renewed) {
      EXPECT_EQ(result.output, "") << c.error;
      EXPECT_TRUE(renewed(path("index.htm"), before)) << c.error;
    } else {
      EXPECT_EQ(result.output, "Cannot write output file index.tmp\n")
          << c.error;
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.error;
      EXPECT_EQ(attribute_of(path("index.htm"), "trusted.mark"), "m")
          << c.error;
    }
    EXPECT_FALSE(fs::exists(path("index.tmp"))) << c.error;
  }
}

// An attribute the page no longer has when the run reads it (ENODATA),
// removed since the run listed the page's, is passed over; one the page
// still lists fails the run and keeps the page with it, so that the copy
// never lacks an attribute of the page's (the page's ACL above all, whose
// loss would let a user it shuts out read the page). strace holds the run
// after its listing, or makes a read of the page's attribute fail so.
TEST_F(PageReplacementTest, PassesOverOnlyAnAttributeThePageNoLongerHas) {
  if (!strace_injects())
    GTEST_SKIP() << "strace cannot inject faults here (inject=)";
  const char* acl_name = "system.posix_acl_access";
  const struct {
    const char* name;
    const char* injection;  // strace's; SIGSTOP: removed while held
    bool renewed;
  } cases[] = {
      {"gone since the listing", "inject=flistxattr:signal=SIGSTOP:when=1",
       true},
      {"listed still", "inject=fgetxattr:error=ENODATA:when=1", false},
      {"the ACL listed still", "inject=fgetxattr:error=ENODATA:when=2", false},
  };
  for (const auto& c : cases) {
    write_file(path("index.htm"), block_page);
    ASSERT_EQ(chmod(path("index.htm").c_str(), 0644), 0);
    if (setxattr(path("index.htm").c_str(), "user.origin", "editor", 6, 0) != 0)
      GTEST_SKIP() << "the file system refuses user attributes";
    if (!acls_set("setfacl -m u:nobody:- " + path("index.htm").string()))
      GTEST_SKIP() << "setfacl is missing or the file system refuses ACLs";
    std::string acl = attribute_of(path("index.htm"), acl_name);
    LocalDate before = today();
    HeldRun run = start_held({"index.htm"}, c.injection, c.name);
    if (std::string(c.injection).find("SIGSTOP") != std::string::npos) {
      ASSERT_GT(run.stopped, 0) << c.name << ": the run was not held";
      ASSERT_EQ(removexattr(path("index.htm").c_str(), "user.origin"), 0);
      kill(run.stopped, SIGCONT);
    }
    RunResult result = finish_calpage(run.strace, run.options);
    EXPECT_EQ(result.status, 1) << c.name;
    if (c.renewed) {
      EXPECT_EQ(result.output, "") << c.name;
      EXPECT_TRUE(renewed(path("index.htm"), before)) << c.name;
      EXPECT_NE(read_file(scratch("trace-" + std::string(c.name)))
                    .find("= -1 ENODATA"),
                std::string::npos)
          << c.name << ": the run read no attribute gone since its listing";
      EXPECT_EQ(attribute_of(path("index.htm"), "user.origin"), "(none)")
          << c.name;
    } else {
      EXPECT_EQ(result.output, "Cannot write output file index.tmp\n")
          << c.name;
      EXPECT_EQ(read_file(path("index.htm")), block_page) << c.name;
      EXPECT_EQ(attribute_of(path("index.htm"), "user.origin"), "editor")
          << c.name;
    }
    EXPECT_EQ(attribute_of(path("index.htm"), acl_name), acl) << c.name;
    if (cannot_act_as(65534, root_).empty()) {
      EXPECT_FALSE(readable_as(65534, path("index.htm"))) << c.name;
    }
    EXPECT_FALSE(fs::exists(path("index.tmp"))) << c.name;
  }
}

}  // namespace

#endif
