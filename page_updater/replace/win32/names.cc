// The page's real path: the name stored on disk, never an 8.3 alias or a
// letter case typed, and the folder a link leads to; and the verbatim
// form of a path beside it, in which no name is a device's.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cwchar>
#include <string_view>

#include "page_updater/replace/replace.h"
#include "page_updater/replace/win32/win32.h"

namespace platform::win32 {

namespace {

using Path = std::array<wchar_t, max_path>;

// The final paths of the page and of the folder it was named in.
Path page_final;
Path folder_final;
Path folder_typed;
alignas(FILE_NAME_INFO) std::array<
    std::byte, sizeof(FILE_NAME_INFO) + max_path * sizeof(WCHAR)> name_info;

// The final path of the open file: links followed, each name as stored.
// Where Windows cannot tell it (Wine past MAX_PATH, some network file
// systems), the path on its volume, without the volume, from FileNameInfo;
// full is then false. Empty when neither is known.
std::wstring_view final_path_of(HANDLE file, Path& path, bool& full) {
  DWORD length = GetFinalPathNameByHandleW(
      file, path.data(), static_cast<DWORD>(path.size()),
      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  full = length > 0 && length < path.size();
  if (full) return {path.data(), length};
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(name_info.data());
  if (!GetFileInformationByHandleEx(
          file, FileNameInfo, info,
          static_cast<DWORD>(name_info.size() - sizeof(WCHAR))) ||
      info->FileNameLength / sizeof(WCHAR) >= path.size()) {
    keep_reason();
    return {};
  }
  std::size_t units = info->FileNameLength / sizeof(WCHAR);
  std::wmemcpy(path.data(), info->FileName, units);
  return {path.data(), units};
}

// The folder part of the name as typed, made a name that opens that
// folder: "." for none, "C:." for a drive's current folder, and without
// its last separator on a \\?\ path, which is not normalised.
bool typed_folder(std::wstring_view typed) {
  std::wstring_view folder = typed.substr(0, file_name_start(typed));
  bool verbatim = folder.starts_with(L"\\\\?\\");
  if (verbatim && folder.size() > 7) folder.remove_suffix(1);
  std::wstring_view dot = !verbatim ? L"." : L"";
  if (folder.size() + dot.size() >= folder_typed.size()) return false;
  std::wmemcpy(folder_typed.data(), folder.data(), folder.size());
  std::wmemcpy(folder_typed.data() + folder.size(), dot.data(), dot.size());
  folder_typed[folder.size() + dot.size()] = L'\0';
  return true;
}

// The final path of the folder the name was typed in; empty when it
// cannot be opened.
std::wstring_view final_folder_of(std::wstring_view typed, bool& full) {
  if (!typed_folder(typed)) return {};
  HANDLE folder =
      CreateFileW(folder_typed.data(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    keep_reason();
    return {};
  }
  std::wstring_view path = final_path_of(folder, folder_final, full);
  CloseHandle(folder);
  return path;
}

// A final path as messages and later opens use it: without \\?\ where
// the path is short enough to work without it.
std::wstring_view shown(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\") && path.size() - 6 < MAX_PATH) {
    path.remove_prefix(6);
    page_final[0] = L'\\';
    page_final[1] = L'\\';
    std::wmemmove(page_final.data() + 2, path.data() + 2, path.size() - 2);
    return {page_final.data(), path.size()};
  }
  if (path.starts_with(L"\\\\?\\") && path.size() - 4 < MAX_PATH &&
      path.size() > 6 && path[5] == L':')
    path.remove_prefix(4);
  return path;
}

bool copy_into(std::span<wchar_t> to, std::wstring_view first,
               std::wstring_view second) {
  std::size_t length = first.size() + second.size();
  if (length >= to.size()) return false;
  std::wmemmove(to.data(), first.data(), first.size());
  std::wmemmove(to.data() + first.size(), second.data(), second.size());
  to[length] = L'\0';
  return true;
}

// The folder part of a path, as GetFullPathNameW takes it.
Path folder_part;
Path folder_full;

}  // namespace

std::string_view device_named(const wchar_t* path) {
  static std::array<char, 8> device{};
  std::wstring_view whole(path);
  if (whole.starts_with(L"\\\\?\\")) return {};
  std::wstring_view name = whole.substr(file_name_start(whole));
  name = name.substr(0, name.find(L'.'));
  while (name.ends_with(L' ')) name.remove_suffix(1);
  if (name.size() < 3 || name.size() > 4) return {};
  std::size_t length = 0;
  for (wchar_t c : name) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (c > 0x7f) return {};
    device[length++] = static_cast<char>(c);
  }
  std::string_view upper(device.data(), length);
  constexpr std::array<std::string_view, 4> reserved = {"CON", "PRN", "AUX",
                                                        "NUL"};
  bool named =
      std::find(reserved.begin(), reserved.end(), upper) != reserved.end();
  bool numbered = length == 4 && upper[3] >= '1' && upper[3] <= '9' &&
                  (upper.starts_with("COM") || upper.starts_with("LPT"));
  return named || numbered ? upper : std::string_view{};
}

// The folder is made whole by Windows (current folder, drive, "." and
// ".." resolved) and the file name appended untouched: Windows would take
// a last component such as NUL.tmp or Con.tmp for a device, whatever the
// folder, where \\?\ makes it a file name like any other.
bool verbatim_path(const wchar_t* path, std::span<wchar_t> verbatim) {
  std::wstring_view whole(path);
  if (whole.starts_with(L"\\\\?\\")) return copy_into(verbatim, whole, {});
  std::size_t name_start = file_name_start(whole);
  std::wstring_view name = whole.substr(name_start);
  std::wstring_view folder = whole.substr(0, name_start);
  if (folder.empty()) folder = L".";
  if (folder.size() >= folder_part.size()) return false;
  std::wmemcpy(folder_part.data(), folder.data(), folder.size());
  folder_part[folder.size()] = L'\0';
  DWORD length = GetFullPathNameW(folder_part.data(),
                                  static_cast<DWORD>(folder_full.size()),
                                  folder_full.data(), nullptr);
  if (length == 0 || length >= folder_full.size()) return false;
  std::wstring_view full(folder_full.data(), length);
  if (full.ends_with(L'\\')) full.remove_suffix(1);
  std::wstring_view prefix = L"\\\\?\\";
  if (full.starts_with(L"\\\\.\\")) {  // \\.\C:\folder
    full.remove_prefix(4);
  } else if (full.starts_with(L"\\\\")) {  // \\server\share
    prefix = L"\\\\?\\UNC\\";
    full.remove_prefix(2);
  }
  std::size_t size = prefix.size() + full.size() + 1 + name.size();
  if (size >= verbatim.size()) return false;
  wchar_t* out = std::wmemmove(verbatim.data(), prefix.data(), prefix.size());
  out = std::wmemmove(out + prefix.size(), full.data(), full.size());
  out += full.size();
  *out++ = L'\\';
  std::wmemmove(out, name.data(), name.size());
  out[name.size()] = L'\0';
  return true;
}

// A name typed in the page's own folder keeps that folder as typed (the
// rest of the run and its messages name it so); only its file name is
// taken as stored. A link to a file in another folder is replaced by the
// path it leads to, so that the copy is made, and renamed, beside the
// file the link reaches, and the link is kept.
bool real_path(HANDLE page, const wchar_t* typed, std::span<wchar_t> path) {
  std::wstring_view name(typed);
  bool full = false;
  bool folder_full = false;
  std::wstring_view final = final_path_of(page, page_final, full);
  if (final.empty()) return false;
  std::size_t stored_name = file_name_start(final);
  std::wstring_view folder = final_folder_of(name, folder_full);
  if (folder.ends_with(L'\\')) folder.remove_suffix(1);  // a drive's root
  if (!folder.empty() && stored_name > 0 && full == folder_full &&
      folder == final.substr(0, stored_name - 1))
    return copy_into(path, name.substr(0, file_name_start(name)),
                     final.substr(stored_name));
  if (folder.empty() || !full) return false;
  return copy_into(path, shown(final), {});
}

}  // namespace platform::win32
