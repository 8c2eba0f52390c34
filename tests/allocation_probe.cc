// Counts the heap allocations of one scan of a page, in a program of its
// own, so that replacing malloc touches nothing but this count: prints
// "N allocations" and ends with 0, or 2 when the scan went wrong. Where the
// C library lets no program replace malloc, operator new is counted.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "page_updater/page/marker_scan.h"
#include "page_updater/page/streams.h"
#include "test_doubles.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void note_allocation() {
  if (counting) ++allocations;
}
}  // namespace

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(CALPAGE_SANITIZED)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
}
#else
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  note_allocation();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

int main() {
  const std::string start = "<!-- Insert Calender Below -->\n";
  const std::string end = "<!-- Insert Calender Above -->\n";
  std::string page;
  for (int i = 0; i < 50; ++i)
    page += "line " + std::to_string(i) + "\n" + start + "old\n" + end +
            std::string(5000, 'x') + "\n";
  std::FILE* file = std::tmpfile();
  std::FILE* output = std::tmpfile();
  if (file == nullptr || output == nullptr ||
      std::fwrite(page.data(), 1, page.size(), file) != page.size() ||
      std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)
    return 2;
  std::array<char, stream_buffer_size> input_buffer;
  std::array<char, stream_buffer_size> output_buffer;
  InputStream in(file, input_buffer);
  OutputStream out(output, output_buffer);
  FixedClock clock(LocalDate{22, 11, 126, 2});

  allocations = 0;
  counting = true;
  ScanOutcome outcome = update_page(in, out, Mode::link, "u&v", clock);
  bool flushed = out.flush();
  counting = false;

  std::printf("%ld allocations\n", allocations.load());
  return outcome == ScanOutcome::replace_page && flushed ? 0 : 2;
}
