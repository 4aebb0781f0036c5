#pragma once
// A depth-first walk of the tree below an open folder, without recursion:
// each subfolder is opened through the open folder that holds it and never
// through a link, so the walk stays in the tree it started in even when a
// folder on the way is swapped for a link while it runs.
#include <cstdint>
#include <filesystem>

#include "common/outcome.h"
#include "platform/file_removal.h"

namespace ky::removal {

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // An entry of `folder`, with its own attribute word (a link not
  // followed); `relative` is its path below the walk's root. Answers whether
  // to walk into it, which only a real folder can be.
  virtual Outcome<bool> entry(platform::OpenFolder& folder, const std::filesystem::path& name, std::uint32_t attributes,
                              const std::filesystem::path& relative) = 0;
  // After the walk of the subfolder `name` of `folder` (closed again by now).
  virtual Outcome<void> left(platform::OpenFolder& folder, const std::filesystem::path& name,
                             const std::filesystem::path& relative) = 0;
};

enum class Unreadable { fail, skip };

// Walks every entry below `root`. A folder that cannot be listed fails with
// "No se pudo leer {}: {}" (or is passed over with Unreadable::skip, as is
// an entry that cannot be looked at); a broken listing fails with the
// system's text alone. The first failure of the visitor ends the walk.
Outcome<void> walk_below(platform::OpenFolder& root, TreeVisitor& visitor, Unreadable unreadable = Unreadable::fail);

// Opens the subfolder `name` of `parent` and walks it; `entry` was called
// for it already. When a link or a file stands there by now, `entry` is
// called again with what stands there, and the walk ends.
Outcome<void> walk_into(platform::OpenFolder& parent, const std::filesystem::path& name,
                        const std::filesystem::path& relative, TreeVisitor& visitor,
                        Unreadable unreadable = Unreadable::fail);

}  // namespace ky::removal
