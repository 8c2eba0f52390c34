// Holds a file open for reading for a while, as a web server, a virus
// scanner or the search indexer does:
//   hold_file FILE SHARING MILLISECONDS
// SHARING is what others may do with the file meanwhile: any of r (read),
// w (write) and d (delete), or - for nothing. Prints "held" once the file
// is open, closes it when the time is up and exits with 0; with 2 when the
// file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

DWORD sharing_of(const wchar_t* letters) {
  DWORD sharing = 0;
  for (; *letters != L'\0'; ++letters) {
    if (*letters == L'r') sharing |= FILE_SHARE_READ;
    if (*letters == L'w') sharing |= FILE_SHARE_WRITE;
    if (*letters == L'd') sharing |= FILE_SHARE_DELETE;
  }
  return sharing;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 4) {
    std::fputs("usage: hold_file FILE SHARING MILLISECONDS\n", stderr);
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, sharing_of(argv[2]), nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file: error %lu\n",
                 GetLastError());
    return 2;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
