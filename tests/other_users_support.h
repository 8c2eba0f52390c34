// The fixture of the tests that act as other users: root runs the binary
// as a scheduler would, or as those users, on pages in folders they own.
#ifndef CALPAGE_OTHER_USERS_SUPPORT_H
#define CALPAGE_OTHER_USERS_SUPPORT_H

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "page_test_support.h"

constexpr unsigned nobody = 65534;

// What the super-user keeps to itself, in a folder only it may enter.
const std::string secret_page = start + "root's secret\n" + end;

class OtherUsersTest : public PageReplacementTest {
 protected:
  void SetUp() override {
    PageReplacementTest::SetUp();
    if (std::string why = cannot_act_as(nobody, root_); !why.empty())
      GTEST_SKIP() << why;
  }

  // u/site, a folder of nobody's with nobody's page.htm; rootdir, a folder
  // of root's that only root may enter, with root's page.htm and data; in
  // folder, dir_ unless given.
  void make_folders(const fs::path& folder = {}) {
    const fs::path& in = folder.empty() ? dir_ : folder;
    fs::create_directories(in / "u/site");
    fs::create_directories(in / "rootdir");
    for (const char* name : {"u", "u/site"}) owned_by_nobody(in / name);
    ASSERT_EQ(chmod((in / "rootdir").c_str(), 0700), 0);
    write_file(in / "u/site/page.htm", block_page);
    owned_by_nobody(in / "u/site/page.htm");
    write_file(in / "rootdir/page.htm", secret_page);
    write_file(in / "rootdir/data.bin", secret_page);
    write_file(in / "rootdir/data.tmp", "root's data\n");
  }

  void owned_by_nobody(const fs::path& file) {
    ASSERT_EQ(lchown(file.c_str(), nobody, nobody), 0) << file;
  }

  // A symbolic link of nobody's.
  void nobodys_link(const std::string& target, const fs::path& link) {
    fs::create_symlink(target, link);
    owned_by_nobody(link);
  }

  // True when root's folder (in folder, dir_ unless given) holds just
  // what make_folders put there.
  bool root_folder_untouched(const fs::path& folder = {}) {
    const fs::path root_folder = (folder.empty() ? dir_ : folder) / "rootdir";
    return names_in(root_folder) ==
               std::vector<std::string>{"data.bin", "data.tmp", "page.htm"} &&
           read_file(root_folder / "page.htm") == secret_page &&
           read_file(root_folder / "data.bin") == secret_page &&
           read_file(root_folder / "data.tmp") == "root's data\n";
  }

  RunResult run_as(unsigned user, const std::vector<std::string>& args,
                   const fs::path& from, std::vector<unsigned> groups = {}) {
    return run_calpage(args, {.directory = from,
                              .output = scratch("stdout"),
                              .user = static_cast<int>(user),
                              .groups = std::move(groups),
                              .binary = binary_for_every_user()});
  }
};

#endif

#endif
