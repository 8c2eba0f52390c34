// The old pages that an earlier version of calpage left under private
// names beside the page (it moved the page aside for an instant before it
// renamed the copy in): found and named, never removed, so that a page
// missing since can be found, and a page deleted since stays deleted.
#include <windows.h>

#include <array>
#include <cwchar>
#include <string_view>

#include "page_updater/replace/win32/win32.h"

namespace platform::win32 {

namespace {

constexpr std::wstring_view private_mark = L".calpage-";
constexpr std::wstring_view private_letters =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t private_random_letters = 6;

// The verbatim path of the private file found last, and the pattern
// searched for before it.
std::array<wchar_t, max_path> private_path;

// Room for the pattern's name part before it is made verbatim.
std::array<wchar_t, max_path> pattern;

bool same_in_any_case(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// True when name (a file name, no folder) is one of the private names of
// the page whose file name is page_name: "." + the page's name (in any
// letter case) + ".calpage-" + six letters or digits.
bool is_private_name_of(std::wstring_view page_name, std::wstring_view name) {
  std::size_t stem = page_name.size();
  if (name.size() != 1 + stem + private_mark.size() + private_random_letters ||
      name[0] != L'.' || !same_in_any_case(name.substr(1, stem), page_name) ||
      name.substr(1 + stem, private_mark.size()) != private_mark)
    return false;
  return name.substr(name.size() - private_random_letters)
             .find_first_not_of(private_letters) == std::wstring_view::npos;
}

}  // namespace

// Searches the page's folder for .NAME.calpage-*, by long names only, and
// keeps the names that are exactly private names.
PrivateFiles::PrivateFiles(const wchar_t* page_path) {
  std::wstring_view path(page_path);
  std::size_t name = file_name_start(path);
  page_name_ = path.substr(name);
  std::size_t length = name + 1 + page_name_.size() + private_mark.size() + 1;
  if (length >= pattern.size()) return;
  wchar_t* out = std::wmemcpy(pattern.data(), path.data(), name) + name;
  *out++ = L'.';
  out = std::wmemcpy(out, page_name_.data(), page_name_.size()) +
        page_name_.size();
  out = std::wmemcpy(out, private_mark.data(), private_mark.size()) +
        private_mark.size();
  *out++ = L'*';
  *out = L'\0';
  if (!verbatim_path(pattern.data(), private_path)) return;
  name_at_ = file_name_start(std::wstring_view(private_path.data()));
  search_ = FindFirstFileExW(private_path.data(), FindExInfoBasic, &found_,
                             FindExSearchNameMatch, nullptr, 0);
}

PrivateFiles::~PrivateFiles() {
  if (search_ != INVALID_HANDLE_VALUE) FindClose(search_);
}

const wchar_t* PrivateFiles::next() {
  if (search_ == INVALID_HANDLE_VALUE) return nullptr;
  for (;;) {
    if (!first_ && !FindNextFileW(search_, &found_)) return nullptr;
    first_ = false;
    std::wstring_view name(found_.cFileName);
    if (!is_private_name_of(page_name_, name) ||
        name_at_ + name.size() >= private_path.size())
      continue;
    std::wmemcpy(private_path.data() + name_at_, name.data(), name.size());
    private_path[name_at_ + name.size()] = L'\0';
    return private_path.data();
  }
}

const wchar_t* old_text_beside(const wchar_t* page_path) {
  PrivateFiles files(page_path);
  while (const wchar_t* path = files.next()) {
    HANDLE handle =
        CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    FileState state;
    DWORD attributes;
    bool regular = read_state(handle, state, attributes) &&
                   is_regular(handle, attributes) &&
                   named_exactly(handle, path);
    CloseHandle(handle);
    if (regular) return path + file_name_start(std::wstring_view(path));
  }
  return nullptr;
}

}  // namespace platform::win32
