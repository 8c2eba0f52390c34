#include "page_updater/page/streams.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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

// The copies and the pieces that stop them, as copy_pieces_until gives
// them, worked out from the pieces alone: after each stop the next piece
// is read with read_piece, as the scan reads a marker line's rest.
struct Stops {
  std::vector<std::string> copies;
  std::vector<std::string> stops;
  std::vector<std::string> next;
};

constexpr std::string_view head = "#!";

bool stops_at(std::string_view piece) { return piece.starts_with("#!stop"); }

Stops expected_stops(const std::string& page, std::size_t limit) {
  std::vector<std::string> pieces = expected_pieces(page, limit);
  Stops stops;
  std::string copied;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!stops_at(pieces[i])) {
      copied += pieces[i];
      continue;
    }
    stops.copies.push_back(copied);
    stops.stops.push_back(pieces[i]);
    stops.next.push_back(i + 1 < pieces.size() ? pieces[++i] : "");
    copied.clear();
  }
  stops.copies.push_back(copied);
  return stops;
}

Stops copied_stops(const std::string& page, std::size_t limit, int& writes) {
  File file = stream_holding(page);
  std::array<char, stream_buffer_size> buffer;
  InputStream in(file.get(), buffer);
  std::vector<char> piece_buffer(limit);
  Stops stops;
  for (;;) {
    CountingOutput out;
    std::string_view stop = in.copy_pieces_until(
        out, piece_buffer, head, [](std::string_view piece) {
          EXPECT_TRUE(piece.starts_with(head)) << "asked about " << piece;
          return stops_at(piece);
        });
    stops.copies.push_back(out.text_);
    writes += out.writes_;
    if (stop.empty()) break;
    stops.stops.emplace_back(stop);
    stops.next.emplace_back(in.read_piece(piece_buffer));
  }
  EXPECT_FALSE(in.failed());
  return stops;
}

// Stopping pieces and near misses, shifted to every place in the buffer:
// the copies stop exactly where the pieces say.
TEST(InputStream, CopiesPiecesUpToTheOneThatStops) {
  const std::string lines[] = {
      "#!stop\n",                           // stops
      "#!go\n",                             // has the head only
      "x #!stop\n",                         // not at a piece's start
      "#\n!stop\n#!\n",                     // head split, piece too short
      std::string(4096, 'a') + "#!stop\n",  // at the limit of a long line
      std::string(4095, 'a') + "#!stop\n",  // a byte before it
      std::string(9000, 'b') + "\n#!stop",  // at the end of the page
  };
  std::string body;
  for (const std::string& line : lines) body += line;
  for (std::size_t shift = 0; shift < stream_buffer_size; ++shift) {
    std::string page = std::string(shift, 's') + "\n" + body;
    for (std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{512},
                              std::size_t{4096}}) {
      Stops expected = expected_stops(page, limit);
      int writes = 0;
      Stops copied = copied_stops(page, limit, writes);
      ASSERT_EQ(copied.copies, expected.copies)
          << "shift " << shift << ", limit " << limit;
      ASSERT_EQ(copied.stops, expected.stops)
          << "shift " << shift << ", limit " << limit;
      ASSERT_EQ(copied.next, expected.next)
          << "shift " << shift << ", limit " << limit;
    }
  }
}

// Text in which head never starts a piece goes out a buffer at a time,
// however short its lines, whatever lies across the buffers' ends.
TEST(InputStream, CopiesABufferInOneWrite) {
  std::string page;
  for (int i = 0; i < 2000; ++i)
    page += "<p>" + std::to_string(i) + " #! not at the start</p>\n";
  page += std::string(9000, 'v') + "\n#!no stop\n";
  int writes = 0;
  Stops copied = copied_stops(page, 4096, writes);
  EXPECT_EQ(copied.copies, std::vector<std::string>{page});
  EXPECT_LE(writes, static_cast<int>(page.size() / stream_buffer_size) + 2);
}

#ifndef _WIN32
// A read that returns less than the buffer holds is not the end of the
// file: the stream reads on until a read finds nothing.
TEST(InputStream, ReadsOnAfterAShortRead) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  File reading(fdopen(ends[0], "rb"));
  ASSERT_TRUE(reading);
  std::array<char, stream_buffer_size> buffer;
  std::array<char, 64> piece;
  InputStream in(reading.get(), buffer);
  ASSERT_EQ(write(ends[1], "one\n", 4), 4);
  EXPECT_EQ(in.read_piece(piece), "one\n");
  ASSERT_EQ(write(ends[1], "two\n", 4), 4);
  close(ends[1]);
  EXPECT_EQ(in.read_piece(piece), "two\n");
  EXPECT_TRUE(in.read_piece(piece).empty());
  EXPECT_FALSE(in.failed());
}

// A pipe shows the sizes of the calls: the output stream passes on whole
// buffers until it is flushed, the input stream takes a buffer at a time.
TEST(Streams, ReadAndWriteWholeBuffers) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  File reading(fdopen(ends[0], "rb"));
  File writing(fdopen(ends[1], "wb"));
  ASSERT_TRUE(reading && writing);
  auto pending = [&] {
    int bytes = -1;
    EXPECT_EQ(ioctl(ends[0], FIONREAD, &bytes), 0);
    return bytes;
  };
  std::string text(1000, 'w');
  text[9] = '\n';
  std::array<char, stream_buffer_size> output_buffer;
  OutputStream out(writing.get(), output_buffer);
  out.write(text.substr(0, 500));
  EXPECT_EQ(pending(), 0);
  out.write(text.substr(500));
  EXPECT_EQ(pending(), 512);
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(pending(), 1000);

  std::array<char, stream_buffer_size> input_buffer;
  std::array<char, 64> piece;
  InputStream in(reading.get(), input_buffer);
  EXPECT_EQ(in.read_piece(piece), text.substr(0, 10));
  EXPECT_EQ(pending(), 488);
}
#endif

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
