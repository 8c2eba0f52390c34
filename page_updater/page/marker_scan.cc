// The marker scan.
#include "page_updater/page/marker_scan.h"

#include <array>
#include <span>

#include "page_updater/page/ascii.h"
#include "page_updater/system/system.h"

namespace {

// Room for the longest piece and a terminator; the scan owns it for the
// whole run. A piece is gathered here only when it does not lie whole in
// the stream's buffer.
using PieceBuffer = std::array<char, longest_piece + 1>;

std::string_view read_piece(InputStream& in, PieceBuffer& buffer) {
  return in.read_piece(std::span(buffer).first(longest_piece));
}

// What both markers start with, byte for byte: it holds no letter, so
// case does not matter to it.
constexpr std::string_view marker_head = "<!-- ";
static_assert(start_marker.starts_with(marker_head) &&
              end_marker.starts_with(marker_head));

// Copies the rest of a line whose first piece, already written, was
// start_piece, and tells how the line ends: in CR LF, or otherwise in LF.
LineEnd copy_rest_of_line(InputStream& in, TextOutput& out, PieceBuffer& buffer,
                          std::string_view start_piece) {
  std::string_view piece = start_piece;
  char before_last = '\0';
  while (!piece.ends_with('\n')) {
    if (!piece.empty()) before_last = piece.back();
    piece = read_piece(in, buffer);
    if (piece.empty()) return LineEnd::lf;
    out.write(piece);
  }
  if (piece.size() >= 2) before_last = piece[piece.size() - 2];
  return before_last == '\r' ? LineEnd::crlf : LineEnd::lf;
}

// Reads past a block's content; returns its end marker line, or nothing
// when the page ends first.
std::string_view skip_block(InputStream& in, PieceBuffer& buffer) {
  for (;;) {
    std::string_view piece = read_piece(in, buffer);
    if (piece.empty() || starts_with_marker(piece, end_marker)) return piece;
  }
}

}  // namespace

// Compares the first bytes of piece with marker, folding only A to Z.
bool starts_with_marker(std::string_view piece, std::string_view marker) {
  if (piece.size() < marker.size()) return false;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    if (ascii_lower(piece[i]) != ascii_lower(marker[i])) return false;
  }
  return true;
}

std::optional<LocalDate> SystemClock::local_date() const {
  std::tm local;
  if (!platform::local_time_now(local)) return std::nullopt;
  return LocalDate{local.tm_mday, local.tm_mon, local.tm_year, local.tm_wday};
}

ScanOutcome update_page(InputStream& in, TextOutput& out, Mode mode,
                        std::string_view url, const Clock& clock) {
  PieceBuffer buffer;
  bool block_closed = false;
  for (;;) {
    std::string_view piece =
        in.copy_pieces_until(out, std::span(buffer).first(longest_piece),
                             marker_head, [](std::string_view text) {
                               return starts_with_marker(text, start_marker);
                             });
    if (piece.empty()) break;
    out.write(piece);

    LineEnd line_end = copy_rest_of_line(in, out, buffer, piece);
    std::string_view end_line = skip_block(in, buffer);
    std::optional<LocalDate> today = clock.local_date();
    if (!today) return ScanOutcome::no_local_date;
    int highlighted_day = mode == Mode::highlight ? today->day : 0;
    int linked_day = mode == Mode::link ? today->day : 0;
    write_month_table(*today, out, highlighted_day, linked_day, url, line_end);
    // A block left open keeps the page, whatever came before it.
    if (end_line.empty()) return ScanOutcome::keep_page;
    out.write(end_line);
    block_closed = true;
  }
  return block_closed ? ScanOutcome::replace_page : ScanOutcome::keep_page;
}
