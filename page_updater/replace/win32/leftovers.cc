// The old pages that commits left under private names beside the page: a
// kill after the copy took the page's name leaves one beside the page,
// which the next run removes; a crash between the two renames leaves one
// where the page's name names no file, which the next run puts back.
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

// Room for the old page's path while the run puts it back.
std::array<wchar_t, max_path> left_page_path;

bool same_in_any_case(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A moment as a number that orders moments.
std::int64_t ticks_of(const FileTime& time) {
  return time.seconds * 1'000'000'000 + time.nanoseconds;
}

}  // namespace

bool is_private_name_of(std::wstring_view page_name, std::wstring_view name) {
  std::size_t stem = page_name.size();
  if (name.size() != 1 + stem + private_mark.size() + private_random_letters ||
      name[0] != L'.' || !same_in_any_case(name.substr(1, stem), page_name) ||
      name.substr(1 + stem, private_mark.size()) != private_mark)
    return false;
  return name.substr(name.size() - private_random_letters)
             .find_first_not_of(private_letters) == std::wstring_view::npos;
}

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

bool newer_than_page(const wchar_t* path, const Page& page) {
  FileState state;
  return !state_at(path, state) ||
         ticks_of(state.modified) > ticks_of(page.state.modified);
}

void clear_leftovers(const Page& page) {
  PrivateFiles files(page.path);
  while (const wchar_t* path = files.next())
    if (!newer_than_page(path, page))
      static_cast<void>(remove_stale(path, page));
}

// Each private file is opened as a run opens a file to remove it: one
// that a live run holds (between its renames, say) fails, and then none
// is put back; the page's name is that run's to fill. True when there is
// one to put back, its path in left_page_path.
bool find_left_page(const wchar_t* name) {
  bool found = false;
  bool held = false;
  std::int64_t newest = 0;
  PrivateFiles files(name);
  while (const wchar_t* path = files.next()) {
    HANDLE handle = open_stale(path);
    if (handle == INVALID_HANDLE_VALUE) {
      held = held || held_by_another(GetLastError());
      continue;
    }
    FileState state;
    DWORD attributes;
    bool left = read_state(handle, state, attributes) &&
                is_regular(handle, attributes) && named_exactly(handle, path);
    CloseHandle(handle);
    std::size_t length = std::wcslen(path);
    if (!left || length >= left_page_path.size() ||
        (found && ticks_of(state.modified) <= newest))
      continue;
    found = true;
    newest = ticks_of(state.modified);
    std::wmemcpy(left_page_path.data(), path, length + 1);
  }
  return found && !held;
}

HANDLE open_left_page(const wchar_t* name, Page& page) {
  page.held.left_page = nullptr;
  if (!find_left_page(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = open_for_reading(left_page_path.data());
  if (handle != INVALID_HANDLE_VALUE)
    page.held.left_page = left_page_path.data();
  return handle;
}

// Opened with delete access and read sharing only: a live run's handle
// (which writes or deletes) makes the open fail; the run's own, which
// reads, shares everything.
bool put_back_left_page(Page& page) {
  const wchar_t* left = page.held.left_page;
  page.held.left_page = nullptr;
  if (left == nullptr) return true;
  HANDLE handle = CreateFileW(left, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    keep_reason();
    return false;
  }
  FileState state;
  DWORD attributes;
  bool same = read_state(handle, state, attributes) &&
              state.identity == page.state.identity;
  bool back =
      same && rename_open_file(handle, page.path, FileRenameInfo, FALSE);
  if (same && !back) keep_reason();
  CloseHandle(handle);
  // The rename moved the page's change time.
  return back && read_state(handle_of(page.file), page.state, attributes);
}

}  // namespace platform::win32
