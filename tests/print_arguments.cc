// Prints each of its arguments on a line of its own, in brackets and as
// UTF-8, and ends with 2: it stands in for a program that a command line
// starts, to show how the command line was split.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t* argv[]) {
  char text[4 * 32768];
  for (int i = 1; i < argc; ++i) {
    if (WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text, sizeof text, nullptr,
                            nullptr) == 0)
      return 1;
    std::printf("[%s]\n", text);
  }
  return std::fflush(stdout) == 0 ? 2 : 1;
}
