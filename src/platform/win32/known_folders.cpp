// The current user's folders as the shell names them, and the locations a
// repair must never empty.
#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <array>
#include <string_view>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR found = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && found != nullptr && *found != L'\0') folder = std::filesystem::path(found);
  ::CoTaskMemFree(found);  // also when the call failed
  return folder;
}

std::optional<std::filesystem::path> variable(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (got == 0 || got >= value.size()) return std::nullopt;
  value.resize(got);
  return std::filesystem::path(value);
}

// The folders Windows itself lives in, by the variables that name them, in
// the order the folder checks examine them.
constexpr std::array<std::wstring_view, 5> protected_variables = {L"USERPROFILE", L"WINDIR", L"ProgramFiles",
                                                                   L"ProgramFiles(x86)", L"ProgramData"};

// The player's own folders and the shared ones, as the shell knows them
// (wherever the player moved them), named in messages as the shell names
// them. A folder picked from these holds the player's files, never only a
// client's.
struct KnownProtected {
  const char* name;
  REFKNOWNFOLDERID id;
};
const KnownProtected protected_known_folders[] = {
    {"Profile", FOLDERID_Profile},
    {"Desktop", FOLDERID_Desktop},
    {"Documents", FOLDERID_Documents},
    {"Downloads", FOLDERID_Downloads},
    {"Pictures", FOLDERID_Pictures},
    {"Music", FOLDERID_Music},
    {"Videos", FOLDERID_Videos},
    {"SavedGames", FOLDERID_SavedGames},
    {"OneDrive", FOLDERID_SkyDrive},
    {"OneDriveDocuments", FOLDERID_SkyDriveDocuments},
    {"OneDrivePictures", FOLDERID_SkyDrivePictures},
    {"OneDriveCameraRoll", FOLDERID_SkyDriveCameraRoll},
    {"Public", FOLDERID_Public},
    {"PublicDesktop", FOLDERID_PublicDesktop},
    {"PublicDocuments", FOLDERID_PublicDocuments},
    {"PublicDownloads", FOLDERID_PublicDownloads},
    {"PublicPictures", FOLDERID_PublicPictures},
    {"PublicMusic", FOLDERID_PublicMusic},
    {"PublicVideos", FOLDERID_PublicVideos},
    {"ProgramFiles", FOLDERID_ProgramFiles},
    {"ProgramFilesX86", FOLDERID_ProgramFilesX86},
    {"Windows", FOLDERID_Windows},
};

}  // namespace

std::optional<std::filesystem::path> desktop_folder() { return known_folder(FOLDERID_Desktop); }

std::optional<std::filesystem::path> profile_folder() { return known_folder(FOLDERID_Profile); }

std::optional<std::filesystem::path> local_app_data() { return known_folder(FOLDERID_LocalAppData); }

std::filesystem::path default_games_root() { return std::filesystem::path(L"C:\\Juegos\\"); }

std::vector<ProtectedLocation> protected_locations() {
  std::vector<ProtectedLocation> locations;
  for (const auto name : protected_variables) {
    if (auto path = variable(std::wstring(name).c_str())) {
      locations.push_back({win32::to_utf8(name), std::move(*path)});
    }
  }
  for (const auto& known : protected_known_folders) {
    if (auto path = known_folder(known.id)) locations.push_back({known.name, std::move(*path)});
  }
  // Every drive's root, named by itself ("C:\").
  std::wstring drives(512, L'\0');
  const DWORD got = ::GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
  if (got > 0 && got < drives.size()) {
    for (std::size_t start = 0; start < got;) {
      const std::size_t end = drives.find(L'\0', start);
      if (end == start || end == std::wstring::npos) break;
      const std::wstring root = drives.substr(start, end - start);
      locations.push_back({win32::to_utf8(root), std::filesystem::path(root)});
      start = end + 1;
    }
  }
  return locations;
}

}  // namespace ky::platform
