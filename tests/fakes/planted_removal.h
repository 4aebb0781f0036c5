#pragma once
// The system's file removal with faults planted by operation and path, a
// hook that runs before each operation (to change the disk under a removal
// while it runs), and a record of what it was asked; shared by the
// clean-repair and uninstaller tests. Paths are the open folder's path with
// the entry's name appended.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file_removal.h"

namespace ky::test {

namespace fs = std::filesystem;

// Passes every call on to the system unless `fault` names a text for it.
// Operations: "open" (a folder, by path or through its parent), "list",
// "next", "attributes", "unlock", "link", "file", "folder".
class PlantedRemoval final : public platform::FileRemoval {
 public:
  // Answers the text to fail `operation` on `path` with, or nothing.
  std::function<std::optional<std::string>(std::string_view operation, const fs::path& path)> fault =
      [](std::string_view, const fs::path&) { return std::nullopt; };
  // Runs before every operation reaches the system.
  std::function<void(std::string_view operation, const fs::path& path)> before = [](std::string_view,
                                                                                    const fs::path&) {};
  std::vector<fs::path> phantoms;  // listed in every folder, never on disk
  std::vector<std::pair<fs::path, bool>> links_removed;
  std::vector<std::pair<fs::path, bool>> files_removed;  // with whether the file was writable then

  Outcome<std::unique_ptr<platform::OpenFolder>> open_folder(const fs::path& folder) override {
    before("open", folder);
    if (auto text = fault("open", folder)) return fail(*text);
    auto real = real_.open_folder(folder);
    if (!real) return fail(real.error());
    return std::unique_ptr<platform::OpenFolder>(std::make_unique<Folder>(*this, std::move(*real)));
  }

 private:
  class Folder final : public platform::OpenFolder {
   public:
    Folder(PlantedRemoval& owner, std::unique_ptr<platform::OpenFolder> real)
        : owner_(owner), real_(std::move(real)) {}

    const fs::path& path() const override { return real_->path(); }
    Outcome<fs::path> real_path() override { return real_->real_path(); }

    Outcome<std::unique_ptr<platform::FolderListing>> list() override {
      if (auto text = planted("list", path())) return fail(*text);
      auto listing = real_->list();
      if (!listing) return listing;
      return std::unique_ptr<platform::FolderListing>(std::make_unique<Listing>(owner_, path(), std::move(*listing)));
    }
    Outcome<std::optional<std::uint32_t>> attributes(const fs::path& name) override {
      if (auto text = planted("attributes", path() / name)) return fail(*text);
      return real_->attributes(name);
    }
    Outcome<platform::OpenedFolder> open_folder(const fs::path& name) override {
      if (auto text = planted("open", path() / name)) return fail(*text);
      auto opened = real_->open_folder(name);
      if (!opened) return opened;
      if (auto* folder = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*opened)) {
        return platform::OpenedFolder(std::make_unique<Folder>(owner_, std::move(*folder)));
      }
      return opened;
    }
    Outcome<void> make_writable(const fs::path& name) override {
      if (auto text = planted("unlock", path() / name)) return fail(*text);
      return real_->make_writable(name);
    }
    Outcome<void> remove_link(const fs::path& name, bool folder_link) override {
      owner_.links_removed.emplace_back(path() / name, folder_link);
      if (auto text = planted("link", path() / name)) return fail(*text);
      return real_->remove_link(name, folder_link);
    }
    Outcome<void> remove_file(const fs::path& name) override {
      std::error_code ignored;
      const auto perms = fs::symlink_status(path() / name, ignored).permissions();
      owner_.files_removed.emplace_back(path() / name, (perms & fs::perms::owner_write) != fs::perms::none);
      if (auto text = planted("file", path() / name)) return fail(*text);
      return real_->remove_file(name);
    }
    Outcome<void> remove_empty_folder(const fs::path& name) override {
      if (auto text = planted("folder", path() / name)) return fail(*text);
      return real_->remove_empty_folder(name);
    }

   private:
    std::optional<std::string> planted(std::string_view operation, const fs::path& at) {
      owner_.before(operation, at);
      return owner_.fault(operation, at);
    }
    PlantedRemoval& owner_;
    std::unique_ptr<platform::OpenFolder> real_;
  };

  class Listing final : public platform::FolderListing {
   public:
    Listing(PlantedRemoval& owner, fs::path folder, std::unique_ptr<platform::FolderListing> real)
        : owner_(owner), folder_(std::move(folder)), real_(std::move(real)) {}
    Outcome<std::optional<fs::path>> next() override {
      if (auto text = owner_.fault("next", folder_)) return fail(*text);
      if (phantom_ < owner_.phantoms.size()) return std::optional<fs::path>(owner_.phantoms[phantom_++]);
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
