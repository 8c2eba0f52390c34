/*
 * Checks on strings alone how a page's name becomes its temporary name, and that a name too long
 * for the caller's buffer is refused.
 */
#include "page_updater/page_files.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

TEST(PageFiles, DerivesTheTemporaryName) {
  // The last four characters give way to ".tmp", whatever they are: "index.html" keeps its dot.
  // Shorter names lose nothing.
  struct {
    std::string_view page;
    std::string_view temporary;
  } cases[] = {
      {"index.htm", "index.tmp"},
      {"index.html", "index..tmp"},
      {"index", "i.tmp"},
      {"web\\cal.htm", "web\\cal.tmp"},
      {"dir/page.htm", "dir/page.tmp"},
      {"abcd", ".tmp"},
      {"abc", "abc.tmp"},
      {"a", "a.tmp"},
      {"", ".tmp"},
      {"x.tmp", "x.tmp"},
  };
  for (const auto& c : cases) {
    std::array<char, 64> buffer;
    // Stops here on failure, since the uninitialized buffer is read next.
    ASSERT_TRUE(derive_temporary_name(c.page, buffer)) << c.page;
    EXPECT_EQ(std::string_view(buffer.data()), c.temporary) << c.page;
  }
}

TEST(PageFiles, RefusesNamesThatDoNotFit) {
  std::array<char, 8> buffer;
  EXPECT_TRUE(copy_name("1234567", buffer));
  EXPECT_EQ(std::string_view(buffer.data()), "1234567");
  EXPECT_FALSE(copy_name("12345678", buffer));
  EXPECT_TRUE(derive_temporary_name("abc", buffer));
  EXPECT_EQ(std::string_view(buffer.data()), "abc.tmp");
  // "123.tmp" and its terminating NUL fill all 8 bytes; "1234.tmp" would need 9.
  EXPECT_TRUE(derive_temporary_name("1234567", buffer));
  EXPECT_FALSE(derive_temporary_name("12345678", buffer));
  std::array<char, 7> short_buffer;
  EXPECT_FALSE(derive_temporary_name("abc", short_buffer));
}
