#pragma once
// Where a window's WebView2 keeps its data: under the user's local
// application data, never beside the program, and never inside a folder
// the program may remove (the uninstaller's installation): the runtime's
// processes hold files there until they end.
#include <filesystem>
#include <vector>

namespace ky::platform::win32 {

struct UserDataPlaces {
  std::filesystem::path local_app_data;
  std::filesystem::path temporary;  // the user's temporary folder
  bool installer = false;
  unsigned long process_id = 0;
  // Folders the data must stay out of.
  std::vector<std::filesystem::path> avoid;
};

// The installer's folder is one for good; each uninstaller's carries its
// process id, as two may run at once and each removes its own. The first
// place outside every folder to avoid: local application data, then the
// temporary folder, then a sibling of the folder that holds the others.
std::filesystem::path user_data_folder(const UserDataPlaces& places);

// Whether `path` is `folder` or lies inside it, compared as Windows does:
// either separator, any case, with or without the \\?\ prefix.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace ky::platform::win32
