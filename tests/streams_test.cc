#include "page_updater/streams.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The pieces a page falls into, split without the stream: at each newline
// and after every limit bytes of a line.
std::vector<std::string> expected_pieces(const std::string& page,
                                         std::size_t limit) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : page) {
    piece += c;
    if (c == '\n' || piece.size() == limit) {
      pieces.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

std::vector<std::string> read_pieces(const std::string& page,
                                     std::size_t limit) {
  File file = stream_holding(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  std::vector<char> piece_buffer(limit);
  std::vector<std::string> pieces;
  for (;;) {
    std::string_view piece = in.read_piece(piece_buffer);
    if (piece.empty()) break;
    pieces.emplace_back(piece);
  }
  EXPECT_FALSE(in.failed());
  EXPECT_TRUE(in.read_piece(piece_buffer).empty()) << "read past the end";
  return pieces;
}

TEST(InputStream, SplitsAtNewlinesAndTheLimit) {
  std::string mixed;
  for (int length : {0, 1, 511, 512, 513, 1023, 4095, 4096, 4097, 9000, 3})
    mixed += std::string(static_cast<std::size_t>(length), 'a') + "\n";
  mixed += std::string("\0\r\x1a\n", 4) + "no newline at the end";
  std::string exact_buffers(1024, 'b');
  exact_buffers[511] = '\n';
  for (const std::string& page :
       {mixed, exact_buffers, std::string(), std::string("\n\n\n"),
        std::string(8192, 'c')}) {
    for (std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{512},
                              std::size_t{4096}}) {
      EXPECT_EQ(read_pieces(page, limit), expected_pieces(page, limit))
          << "page of " << page.size() << " bytes, limit " << limit;
    }
  }
}

// Collects what is written, and how many writes it took.
class CountingOutput final : public TextOutput {
 public:
  void write(std::string_view text) override {
    text_.append(text);
    ++writes_;
  }
  std::string text_;
  int writes_ = 0;
};

// Copying pieces until one starts with '#' gives the pieces read_piece
// gives: those before it copied, that one returned, in far fewer writes.
TEST(InputStream, CopiesPiecesUntilOneIsNotToBeKept) {
  std::string page;
  for (int i = 0; i < 200; ++i) page += "line " + std::to_string(i) + "\n";
  page += "#stop here\n" + std::string(700, 'a') + "\n#" +
          std::string(5000, 'b') + "\ntail";
  for (std::size_t limit :
       {std::size_t{7}, std::size_t{512}, std::size_t{4096}}) {
    std::vector<std::string> pieces = expected_pieces(page, limit);
    File file = stream_holding(page);
    std::array<char, stream_buffer_size> buffer;
    InputStream in(file.get(), buffer);
    std::vector<char> piece_buffer(limit);
    auto keep = [](std::string_view piece) { return piece[0] != '#'; };
    std::size_t next = 0;
    for (;;) {
      CountingOutput out;
      std::string_view stop = in.copy_pieces_while(out, piece_buffer, keep);
      std::string copied;
      while (next < pieces.size() && keep(pieces[next]))
        copied += pieces[next++];
      EXPECT_EQ(out.text_, copied) << "limit " << limit;
      if (limit == 4096 && copied.size() > 2048) {
        EXPECT_LT(out.writes_, 20) << "a write per piece";
      }
      if (next == pieces.size()) {
        EXPECT_TRUE(stop.empty()) << "limit " << limit;
        break;
      }
      EXPECT_EQ(stop, pieces[next++]) << "limit " << limit;
    }
    EXPECT_FALSE(in.failed());
  }
}

class StreamFileTest : public TempDirTest {};

#ifndef _WIN32
// Reading a stream open for writing only fails with an error here; the
// Windows C library reports no error for it.
TEST_F(StreamFileTest, InputReportsAReadError) {
  File write_only(std::fopen(path("write-only").string().c_str(), "wb"));
  ASSERT_TRUE(write_only);
  std::array<char, stream_buffer_size> buffer;
  std::array<char, 64> piece;
  InputStream in(write_only.get(), buffer);
  EXPECT_TRUE(in.read_piece(piece).empty());
  EXPECT_TRUE(in.failed());
}
#endif

TEST_F(StreamFileTest, OutputWritesInWholeBuffersAndRemembersAFailure) {
  File file = temporary_stream();
  ASSERT_TRUE(file);
  std::array<char, stream_buffer_size> buffer;
  OutputStream out(file.get(), buffer);
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::to_string(i) + ",";
  out.write(text.substr(0, 100));
  out.write(text.substr(100));
  ASSERT_TRUE(out.flush());
  std::rewind(file.get());
  std::string written(text.size() + 1, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), file.get()));
  EXPECT_EQ(written, text);

  fs::path name = path("read-only");
  write_file(name, "x");
  File read_only(std::fopen(name.string().c_str(), "rb"));
  ASSERT_TRUE(read_only);
  OutputStream failing(read_only.get(), buffer);
  failing.write(text);
  EXPECT_TRUE(failing.failed());
  EXPECT_FALSE(failing.flush());
}

TEST(File, CloseReportsAFailedClose) {
  File none;
  EXPECT_TRUE(none.close());
  File file = temporary_stream();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file.close());
  EXPECT_FALSE(file);
#ifdef __linux__
  // Writes to /dev/full fail when the stream flushes at its close.
  File full(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  std::fputs("lost", full.get());
  EXPECT_FALSE(full.close());
#endif
}

}  // namespace
