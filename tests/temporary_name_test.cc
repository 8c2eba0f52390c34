/*
 * Checks that derive_temporary_name puts a page's temporary name in the page's own directory, and
 * that it refuses a buffer too small for the name and its terminating zero.
 */
#include "page_updater/page/temporary_name.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using PathString = std::basic_string<platform::PathChar>;

PathString path_of(std::string_view ascii) {
  return PathString(ascii.begin(), ascii.end());
}

std::string ascii_of(const platform::PathChar* path) {
  std::string ascii;
  for (; *path != 0; ++path) ascii += static_cast<char>(*path);
  return ascii;
}

TEST(TemporaryName, DerivesTheTemporaryNameBesideThePage) {
  // A file name of four or more characters loses its last four, whatever they are, before .tmp is
  // added: index.html leaves "index." and gives index..tmp.
  struct {
    std::string_view page;
    std::string_view temporary;
  } cases[] = {
      {"index.htm", "index.tmp"},
      {"index.html", "index..tmp"},
      {"index", "i.tmp"},
      {"web/news.html", "web/news..tmp"},
      {"abcd", ".tmp"},
      {"abc", "abc.tmp"},
      {"a", "a.tmp"},
      {"", ".tmp"},
      {"x.tmp", "x.tmp"},
      // The rule takes only the file name: a short one keeps the directory.
      {"docs/faq", "docs/faq.tmp"},
      {"sub/ab", "sub/ab.tmp"},
      {"/abc", "/abc.tmp"},
      {"a/b/", "a/b/.tmp"},
#ifdef _WIN32
      {"web\\cal.htm", "web\\cal.tmp"},
      {"sub\\ab", "sub\\ab.tmp"},
      {"C:ab", "C:ab.tmp"},
      {"C:\\x", "C:\\x.tmp"},
      {"a/b\\cd", "a/b\\cd.tmp"},
#else
      // A backslash is an ordinary character of a POSIX file name.
      {"sub\\ab", "su.tmp"},
#endif
  };
  for (const auto& c : cases) {
    std::array<platform::PathChar, 64> buffer;
    // A refusal ends the test here, as ascii_of reads up to a zero that the uninitialised buffer
    // may not hold.
    ASSERT_TRUE(derive_temporary_name(path_of(c.page), buffer)) << c.page;
    EXPECT_EQ(ascii_of(buffer.data()), c.temporary) << c.page;
  }
}

TEST(TemporaryName, RefusesATemporaryNameThatDoesNotFit) {
  std::array<platform::PathChar, 8> buffer;
  EXPECT_TRUE(derive_temporary_name(path_of("abc"), buffer));
  EXPECT_EQ(ascii_of(buffer.data()), "abc.tmp");
  // Seven characters give 123.tmp, which fills all 8 elements with its terminating zero; eight
  // give 1234.tmp and need 9.
  EXPECT_TRUE(derive_temporary_name(path_of("1234567"), buffer));
  EXPECT_FALSE(derive_temporary_name(path_of("12345678"), buffer));
  std::array<platform::PathChar, 7> short_buffer;
  EXPECT_FALSE(derive_temporary_name(path_of("abc"), short_buffer));
}

}  // namespace
