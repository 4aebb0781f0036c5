#pragma once
// The system's file removal with faults planted by operation and path, and a
// record of what it was asked; shared by the clean-repair and uninstaller
// tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_removal.h"

namespace ky::test {

namespace fs = std::filesystem;

// Passes every call on to the system unless `fault` names a text for it.
class PlantedRemoval final : public platform::FileRemoval {
 public:
  // Answers the text to fail `operation` on `path` with, or nothing.
  std::function<std::optional<std::string>(std::string_view operation, const fs::path& path)> fault =
      [](std::string_view, const fs::path&) { return std::nullopt; };
  std::vector<fs::path> phantoms;             // listed in every folder, never on disk
  std::vector<std::pair<fs::path, bool>> links_removed;
  std::vector<std::pair<fs::path, bool>> files_removed;  // with whether the file was writable then

  Outcome<std::optional<std::uint32_t>> own_attributes(const fs::path& path) override {
    if (auto text = fault("attributes", path)) return fail(*text);
    return real_.own_attributes(path);
  }
  Outcome<std::unique_ptr<platform::FolderListing>> list_folder(const fs::path& folder) override {
    if (auto text = fault("list", folder)) return fail(*text);
    auto listing = real_.list_folder(folder);
    if (!listing) return listing;
    return std::make_unique<Listing>(*this, folder, std::move(*listing));
  }
  Outcome<void> remove_link(const fs::path& path, bool folder_link) override {
    links_removed.emplace_back(path, folder_link);
    if (auto text = fault("link", path)) return fail(*text);
    return real_.remove_link(path, folder_link);
  }
  Outcome<void> remove_file(const fs::path& path) override {
    std::error_code ignored;
    const auto perms = fs::status(path, ignored).permissions();
    files_removed.emplace_back(path, (perms & fs::perms::owner_write) != fs::perms::none);
    if (auto text = fault("file", path)) return fail(*text);
    return real_.remove_file(path);
  }
  Outcome<void> remove_empty_folder(const fs::path& path) override {
    if (auto text = fault("folder", path)) return fail(*text);
    return real_.remove_empty_folder(path);
  }

 private:
  class Listing final : public platform::FolderListing {
   public:
    Listing(PlantedRemoval& owner, fs::path folder, std::unique_ptr<platform::FolderListing> real)
        : owner_(owner), folder_(std::move(folder)), real_(std::move(real)) {}
    Outcome<std::optional<fs::path>> next() override {
      if (auto text = owner_.fault("next", folder_)) return fail(*text);
      if (phantom_ < owner_.phantoms.size()) return std::optional<fs::path>(folder_ / owner_.phantoms[phantom_++]);
      return real_->next();
    }

   private:
    PlantedRemoval& owner_;
    fs::path folder_;
    std::unique_ptr<platform::FolderListing> real_;
    std::size_t phantom_ = 0;
  };
  platform::FileRemoval& real_ = platform::system_file_removal();
};

}  // namespace ky::test
