// Holds a file open for reading for a while, as a web server, a virus
// scanner or the search indexer does:
//   hold_file FILE SHARING MILLISECONDS
// SHARING is what others may do with the file meanwhile: any of r (read),
// w (write) and d (delete), or - for nothing. Prints "held" once the file
// is open, closes it when the time is up and exits with 0; with 2 when the
// file cannot be opened.
//
// Or saves the file, as a busy editor does, for a while:
//   hold_file FILE save MILLISECONDS REPORT
// Each save writes the file's text anew, its first line "<p>save N</p>"
// with N counting up, beside it and renames it over FILE (a refused
// rename is tried again at once); then, after a pause of 0 to 2 ms,
// reads FILE's first line back: a lower N there is a save lost (another
// program replaced it with a copy of an older one), and a read that finds
// no file at FILE's name is counted as missing. Prints "held" once it
// starts; writes "saves S lost L missing M" to REPORT at the end.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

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

std::string read_all(const wchar_t* name) {
  std::string text;
  std::FILE* file = _wfopen(name, L"rb");
  if (file == nullptr) return text;
  char buffer[4096];
  std::size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, read);
  std::fclose(file);
  return text;
}

bool write_all(const wchar_t* name, const std::string& text) {
  std::FILE* file = _wfopen(name, L"wb");
  if (file == nullptr) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

// The N of a text whose first line is "<p>save N</p>"; -1 for another.
long save_number(const std::string& text) {
  if (!text.starts_with("<p>save ")) return -1;
  return std::strtol(text.c_str() + 8, nullptr, 10);
}

// Saves file by replacing it, again and again, until milliseconds are up.
int keep_saving(const wchar_t* file, DWORD milliseconds,
                const wchar_t* report) {
  std::string original = read_all(file);
  std::string rest = original.substr(original.find('\n') + 1);
  std::wstring beside = std::wstring(file) + L".saving";
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  long saves = 0;
  long lost = 0;
  long missing = 0;
  ULONGLONG end = GetTickCount64() + milliseconds;
  std::srand(GetCurrentProcessId());
  while (GetTickCount64() < end) {
    std::string text = "<p>save " + std::to_string(saves + 1) + "</p>\n" + rest;
    if (!write_all(beside.c_str(), text) ||
        !MoveFileExW(beside.c_str(), file, MOVEFILE_REPLACE_EXISTING)) {
      continue;  // the page is held for a moment: a save made later
    }
    ++saves;
    Sleep(static_cast<DWORD>(std::rand() % 3));
    long found = -1;
    for (int tries = 0; found < 0 && tries < 1000; ++tries) {
      found = save_number(read_all(file));
      if (found >= 0) break;
      // A page held for a moment is not a page missing.
      if (GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES &&
          GetLastError() == ERROR_FILE_NOT_FOUND)
        ++missing;
      Sleep(1);
    }
    if (found < saves) ++lost;
  }
  DeleteFileW(beside.c_str());
  std::string counts = "saves " + std::to_string(saves) + " lost " +
                       std::to_string(lost) + " missing " +
                       std::to_string(missing) + "\n";
  return write_all(report, counts) ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc == 5 && std::wcscmp(argv[2], L"save") == 0)
    return keep_saving(argv[1], std::wcstoul(argv[3], nullptr, 10), argv[4]);
  if (argc != 4) {
    std::fputs(
        "usage: hold_file FILE SHARING MILLISECONDS\n"
        "       hold_file FILE save MILLISECONDS REPORT\n",
        stderr);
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
