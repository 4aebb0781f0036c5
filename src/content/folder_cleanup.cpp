/*
 * Clears a client folder of whatever the manifest doesn't name, apart from a few installer files
 * in its top level. Cleaner first turns the manifest into two sets of path keys, the files and the
 * folders above them, and the walk then asks entry about what it meets. Files are kept by path
 * alone: their bytes are not looked at, and an empty manifest leaves only the installer's files.
 */
#include "content/folder_cleanup.h"

#include <array>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "common/path_key.h"
#include "removal/folder_walk.h"

namespace ky::content {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

// What the installer keeps of its own in a folder built from content: a
// package or its partial download from an earlier run is no longer needed.
constexpr std::array<std::string_view, 3> installer_files = {"ky_arvendel_version.json", "ky_installer_log.kyalog",
                                                             "ky_arvendel_contenido.part"};

std::string key_of(const fs::path& relative) { return installer_path_key(relative); }

class Cleaner final : public removal::TreeVisitor {
 public:
  explicit Cleaner(const ContentManifest& manifest) {
    for (const auto& file : manifest.files) {
      const fs::path path = path_from_utf8(file.path);
      files_.insert(key_of(path));
      // "data/maps/a.bin" adds "data/maps" and then "data". Paths must be relative, as the parent
      // of a root is the root itself and the loop would not end.
      for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        folders_.insert(key_of(folder));
      }
    }
  }

  Outcome<bool> entry(platform::OpenFolder& folder, const fs::path& name, std::uint32_t attributes,
                      const fs::path& relative) override {
    const std::string key = key_of(relative);
    // Comes before the directory test because a junction carries both attributes, and a link at a
    // release path must go too rather than be entered or kept.
    if ((attributes & attribute::reparse_point) != 0) return remove(folder, name);
    if ((attributes & attribute::directory) != 0) {
      if (folders_.contains(key)) return true;
      return remove(folder, name);
    }
    // A file with an installer name deeper down gets no exemption.
    const bool top = !relative.has_parent_path() || relative.parent_path().empty();
    if (files_.contains(key) || (top && is_installer_file_name(name))) return false;
    return remove(folder, name);
  }

  Outcome<void> left(platform::OpenFolder&, const fs::path&, const fs::path&) override { return {}; }

 private:
  static Outcome<bool> remove(platform::OpenFolder& folder, const fs::path& name) {
    if (auto removed = removal::remove_entry(folder, name); !removed) return fail(removed.error());
    return false;
  }

  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> folders_;
};

}  // namespace

bool is_installer_file_name(const fs::path& name) {
  const std::string key = installer_path_key(name);
  for (const auto own : installer_files) {
    if (key == installer_path_key(path_from_utf8(own))) return true;
  }
  return false;
}

Outcome<void> remove_all_but_release(const fs::path& folder, const ContentManifest& manifest,
                                     const removal::RemovalPorts& ports) {
  auto opened = removal::open_way(folder, ports);
  if (!opened) return fail(opened.error());
  auto* root = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*opened);
  // Without an open folder there is nothing to clean, which counts as success.
  if (root == nullptr) return {};
  Cleaner cleaner(manifest);
  return removal::walk_below(**root, cleaner);
}

}  // namespace ky::content
