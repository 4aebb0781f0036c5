/*
 * Chooses where a window's WebView2 data goes, without touching the disk. Paths are reduced to a
 * common spelling and compared as text, so links and ".." are not resolved. The candidates are
 * tried in order against the folders to avoid, and the last resort is a name derived from one of
 * those folders.
 */
#include "platform/win32/window/user_data_folder.h"

#include <windows.h>

#include <string>

namespace ky::platform::win32 {
namespace {

std::wstring key_of(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    // The prefix has 8 characters; the two backslashes that start a network path are put back.
    text = L"\\\\" + text.substr(8);
  } else if (text.starts_with(L"\\\\?\\")) {
    text = text.substr(4);
  }
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

bool same_text(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool outside_all(const std::filesystem::path& path, const std::vector<std::filesystem::path>& avoid) {
  for (const auto& folder : avoid) {
    if (!folder.empty() && lies_inside(path, folder)) return false;
  }
  return true;
}

}  // namespace

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto inner = key_of(path);
  const auto outer = key_of(folder);
  if (outer.empty()) return false;
  if (inner.size() == outer.size()) return same_text(inner, outer);
  // The separator check keeps siblings apart: for C:\Ky and C:\Ky2 the character at index 5 is
  // "2", so the second is not inside the first.
  return inner.size() > outer.size() && inner[outer.size()] == L'\\' &&
         same_text(std::wstring_view(inner).substr(0, outer.size()), outer);
}

std::filesystem::path user_data_folder(const UserDataPlaces& places) {
  const std::wstring own = places.installer ? L"instalador" : L"desinstalador-" + std::to_wstring(places.process_id);
  const auto first = places.local_app_data / L"Ky Arvendel" / L"WebView2" / own;
  if (places.installer || outside_all(first, places.avoid)) return first;
  const auto second = places.temporary / L"Ky Arvendel WebView2" / own;
  if (!places.temporary.empty() && outside_all(second, places.avoid)) return second;
  // Both lie in a folder to avoid: beside the outermost of those folders.
  std::filesystem::path outermost;
  for (const auto& folder : places.avoid) {
    // At least one folder matches, or `first` would have been returned above. Folders that all
    // contain the same path are nested in each other, so the shortest is the outermost.
    if (lies_inside(first, folder) && (outermost.empty() || key_of(folder).size() < key_of(outermost).size())) {
      outermost = folder;
    }
  }
  const auto base = std::filesystem::path(key_of(outermost));
  // For D:\Juegos\Ky and process 40 this gives "D:\Juegos\Ky (WebView2 desinstalador-40)", next to
  // the folder and not in it.
  return base.parent_path() / (base.filename().wstring() + L" (WebView2 " + own + L")");
}

}  // namespace ky::platform::win32
