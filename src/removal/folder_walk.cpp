#include "removal/folder_walk.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"

namespace ky::removal {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

bool is_real_folder(std::uint32_t word) {
  return (word & attribute::reparse_point) == 0 && (word & attribute::directory) != 0;
}

// One open folder of the walk, with its listing and where it hangs.
struct Frame {
  std::unique_ptr<platform::OpenFolder> folder;
  std::unique_ptr<platform::FolderListing> listing;
  fs::path name;      // its name in the folder below it on the stack
  fs::path relative;  // below the root
};

Outcome<std::unique_ptr<platform::FolderListing>> listing_of(platform::OpenFolder& folder) {
  auto listing = folder.list();
  if (!listing) {
    return fail(fmt::format("No se pudo leer {}: {}", path_to_utf8_lossy(folder.path()), listing.error()));
  }
  return std::move(*listing);
}

}  // namespace

Outcome<void> walk_into(platform::OpenFolder& parent, const fs::path& name, const fs::path& relative,
                        TreeVisitor& visitor, Unreadable unreadable) {
  auto opened = parent.open_folder(name);
  if (!opened) {
    if (unreadable == Unreadable::skip) return {};
    return fail(fmt::format("No se pudo leer {}: {}", path_to_utf8_lossy(parent.path() / name), opened.error()));
  }
  if (auto* other = std::get_if<platform::NotAFolder>(&*opened)) {
    // Swapped since it was looked at: whatever stands there now is taken as
    // it is, and never entered.
    auto entered = visitor.entry(parent, name, other->attributes, relative);
    if (!entered) return fail(entered.error());
    return {};
  }
  if (std::holds_alternative<platform::NothingThere>(*opened)) return {};
  auto& folder = *std::get<std::unique_ptr<platform::OpenFolder>>(*opened);
  if (auto walked = walk_below(folder, visitor, unreadable); !walked) return walked;
  std::get<std::unique_ptr<platform::OpenFolder>>(*opened).reset();
  return visitor.left(parent, name, relative);
}

Outcome<void> walk_below(platform::OpenFolder& root, TreeVisitor& visitor, Unreadable unreadable) {
  auto first = listing_of(root);
  if (!first) return unreadable == Unreadable::skip ? Outcome<void>() : fail(first.error());
  std::vector<Frame> stack;
  platform::OpenFolder* current = &root;
  platform::FolderListing* listing = first->get();

  for (;;) {
    const fs::path base = stack.empty() ? fs::path() : stack.back().relative;
    auto next = listing->next();
    if (!next) {
      if (unreadable == Unreadable::fail) return fail(next.error());
      next = std::optional<fs::path>();  // what could not be read is passed over
    }
    if (!*next) {
      if (stack.empty()) return {};
      Frame done = std::move(stack.back());
      stack.pop_back();
      current = stack.empty() ? &root : stack.back().folder.get();
      listing = stack.empty() ? first->get() : stack.back().listing.get();
      done.listing.reset();
      done.folder.reset();  // closed before the folder that held it acts on it
      if (auto left = visitor.left(*current, done.name, done.relative); !left) return left;
      continue;
    }
    const fs::path name = std::move(**next);
    const fs::path relative = base / name;
    auto word = current->attributes(name);
    if (!word) {
      if (unreadable == Unreadable::skip) continue;
      return fail(fmt::format("No se pudo revisar {}: {}", path_to_utf8_lossy(current->path() / name), word.error()));
    }
    if (!*word) continue;  // gone since the listing
    auto enter = visitor.entry(*current, name, **word, relative);
    if (!enter) return fail(enter.error());
    if (!*enter || !is_real_folder(**word)) continue;

    auto opened = current->open_folder(name);
    if (!opened) {
      if (unreadable == Unreadable::skip) continue;
      return fail(fmt::format("No se pudo leer {}: {}", path_to_utf8_lossy(current->path() / name), opened.error()));
    }
    if (auto* other = std::get_if<platform::NotAFolder>(&*opened)) {
      auto again = visitor.entry(*current, name, other->attributes, relative);
      if (!again) return fail(again.error());
      continue;
    }
    if (std::holds_alternative<platform::NothingThere>(*opened)) continue;
    Frame frame{std::move(std::get<std::unique_ptr<platform::OpenFolder>>(*opened)), nullptr, name, relative};
    auto frame_listing = listing_of(*frame.folder);
    if (!frame_listing) {
      if (unreadable == Unreadable::skip) continue;
      return fail(frame_listing.error());
    }
    frame.listing = std::move(*frame_listing);
    stack.push_back(std::move(frame));
    current = stack.back().folder.get();
    listing = stack.back().listing.get();
  }
}

}  // namespace ky::removal
