#include "integration/shortcut.h"

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace ky::integration {

Outcome<std::filesystem::path> desktop_folder(const std::optional<std::filesystem::path>& reported) {
  if (!reported) return fail("Windows no informó la ubicación del escritorio.");
  return *reported;
}

std::string shortcut_file_name(std::string_view display_name) { return fmt::format("{}.lnk", display_name); }

Outcome<void> create_shortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                              const std::filesystem::path& icon, const std::filesystem::path& working_folder,
                              platform::ShellLinks& links) {
  auto saved = links.save({shortcut, target, working_folder, icon, 0});
  if (!saved) return fail(fmt::format("No se pudo crear el acceso directo: {}", saved.error()));
  return {};
}

}  // namespace ky::integration
