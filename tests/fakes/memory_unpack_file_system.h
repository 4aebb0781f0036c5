#pragma once
// The extraction's file system held in memory, for fuzzing the unpack at the
// speed of a parser: folders, files (their size only), symbolic links and
// hard links as nodes of one tree under the installation folder. It keeps
// the contract of platform::UnpackFileSystem (a link is never entered or
// followed, a non-folder at a file's name is replaced) and notes every call
// that could reach outside the folder: a name that is not exactly one plain
// component, an open of any other folder than the installation folder.
// links_escaping() resolves every symbolic link the way a system would,
// links within links included, and names those that lead outside.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unpack_file_system.h"

namespace ky::test {

class MemoryUnpackFileSystem final : public platform::UnpackFileSystem {
 public:
  struct Node {
    enum class Kind { folder, file, symlink };
    Kind kind = Kind::folder;
    std::map<std::string, std::shared_ptr<Node>> children;  // folder
    std::uint64_t size = 0;                                 // file
    bool executable = false;                                // file
    std::string link_target;                                // symlink
    std::int64_t modified = 0;
  };

  // `target` is the only folder open_target accepts; `byte_limit` bounds the
  // bytes all files together may hold (a write beyond fails, as a full disk).
  explicit MemoryUnpackFileSystem(std::filesystem::path target, std::uint64_t byte_limit = 64 << 20)
      : target_(std::move(target)), byte_limit_(byte_limit), root_(std::make_shared<Node>()) {}

  Outcome<std::unique_ptr<platform::UnpackFolder>> open_target(const std::filesystem::path& folder) override {
    if (folder != target_) {
      note(fmt_violation("opened a folder other than the installation folder", folder.generic_string()));
      return fail("No such file or directory (os error 2)");
    }
    return std::unique_ptr<platform::UnpackFolder>(std::make_unique<Folder>(*this, root_, target_));
  }

  const Node& root() const { return *root_; }
  // Calls that could have reached outside the folder, in order.
  const std::vector<std::string>& violations() const { return violations_; }

  // Every symbolic link (as its path below the folder) whose target, resolved
  // from the link's own folder through the tree's folders and links, climbs
  // above the installation folder or starts at a root or a drive.
  std::vector<std::string> links_escaping() const {
    std::vector<std::string> found;
    std::vector<std::string> where;
    walk_links(*root_, where, found);
    return found;
  }

 private:
  // A non-empty name that the system takes as exactly itself: no separator
  // of either system, not "." or "..", no NUL, no drive.
  static bool plain_name(const std::filesystem::path& name) {
    const std::string text = name.string();
    if (text.empty() || text == "." || text == "..") return false;
    if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    return !(text.size() >= 2 && text[1] == ':');
  }

  static std::string fmt_violation(std::string_view what, std::string_view name) {
    return std::string(what) + ": `" + std::string(name) + "`";
  }

  void note(std::string violation) { violations_.push_back(std::move(violation)); }

  bool check_name(const std::filesystem::path& name, std::string_view call) {
    if (plain_name(name)) return true;
    note(fmt_violation(std::string(call) + " got a name that is not one plain component", name.string()));
    return false;
  }

  class File final : public platform::UnpackedFile {
   public:
    File(MemoryUnpackFileSystem& owner, std::shared_ptr<Node> node) : owner_(owner), node_(std::move(node)) {}
    Outcome<void> write(std::span<const std::byte> data) override {
      if (owner_.bytes_ + data.size() > owner_.byte_limit_) return fail("No space left on device (os error 28)");
      owner_.bytes_ += data.size();
      node_->size += data.size();
      return {};
    }
    Outcome<void> finish(std::int64_t modified_unix_seconds) override {
      node_->modified = modified_unix_seconds;
      return {};
    }

   private:
    MemoryUnpackFileSystem& owner_;
    std::shared_ptr<Node> node_;
  };

  class Folder final : public platform::UnpackFolder {
   public:
    Folder(MemoryUnpackFileSystem& owner, std::shared_ptr<Node> node, std::filesystem::path path)
        : owner_(owner), node_(std::move(node)), path_(std::move(path)) {}

    const std::filesystem::path& path() const override { return path_; }

    Outcome<void> create_directory(const std::filesystem::path& name) override {
      if (!owner_.check_name(name, "create_directory")) return fail("Invalid argument (os error 22)");
      auto& slot = node_->children[name.string()];
      if (!slot) {
        slot = std::make_shared<Node>();
        return {};
      }
      if (slot->kind == Node::Kind::file) return fail("File exists (os error 17)");
      return {};  // a folder, or a link that open_folder refuses
    }

    Outcome<std::unique_ptr<platform::UnpackFolder>> open_folder(const std::filesystem::path& name) override {
      if (!owner_.check_name(name, "open_folder")) return fail("Invalid argument (os error 22)");
      const auto found = node_->children.find(name.string());
      if (found == node_->children.end()) return fail("No such file or directory (os error 2)");
      if (found->second->kind == Node::Kind::symlink) return fail("Too many levels of symbolic links (os error 40)");
      if (found->second->kind != Node::Kind::folder) return fail("Not a directory (os error 20)");
      return std::unique_ptr<platform::UnpackFolder>(std::make_unique<Folder>(owner_, found->second, path_ / name));
    }

    Outcome<std::unique_ptr<platform::UnpackedFile>> create_file(const std::filesystem::path& name,
                                                                 bool executable) override {
      if (!owner_.check_name(name, "create_file")) return fail("Invalid argument (os error 22)");
      auto& slot = node_->children[name.string()];
      if (slot && slot->kind == Node::Kind::folder) return fail("Is a directory (os error 21)");
      // A file or a link there is replaced, never written through: a hard
      // link's other name keeps the old node.
      slot = std::make_shared<Node>(Node{Node::Kind::file, {}, 0, executable, {}, 0});
      return std::unique_ptr<platform::UnpackedFile>(std::make_unique<File>(owner_, slot));
    }

    Outcome<void> create_symlink(const std::filesystem::path& name, std::string_view target) override {
      if (!owner_.check_name(name, "create_symlink")) return fail("Invalid argument (os error 22)");
      auto& slot = node_->children[name.string()];
      if (slot && slot->kind == Node::Kind::folder) return fail("File exists (os error 17)");
      slot = std::make_shared<Node>(Node{Node::Kind::symlink, {}, 0, false, std::string(target), 0});
      return {};
    }

    Outcome<void> create_hard_link(platform::UnpackFolder& source, const std::filesystem::path& existing,
                                   const std::filesystem::path& name) override {
      if (!owner_.check_name(existing, "create_hard_link") || !owner_.check_name(name, "create_hard_link")) {
        return fail("Invalid argument (os error 22)");
      }
      auto* from = dynamic_cast<Folder*>(&source);
      if (from == nullptr) {
        owner_.note("create_hard_link got a folder of another file system");
        return fail("Invalid cross-device link (os error 18)");
      }
      const auto found = from->node_->children.find(existing.string());
      if (found == from->node_->children.end()) return fail("No such file or directory (os error 2)");
      if (found->second->kind != Node::Kind::file) return fail("Operation not permitted (os error 1)");
      auto& slot = node_->children[name.string()];
      if (slot && slot->kind == Node::Kind::folder) return fail("File exists (os error 17)");
      slot = found->second;
      return {};
    }

    Outcome<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
      if (!owner_.check_name(from, "rename_file") || !owner_.check_name(to, "rename_file")) {
        return fail("Invalid argument (os error 22)");
      }
      const auto found = node_->children.find(from.string());
      if (found == node_->children.end()) return fail("No such file or directory (os error 2)");
      auto& slot = node_->children[to.string()];
      if (slot && slot->kind == Node::Kind::folder) return fail("Is a directory (os error 21)");
      slot = found->second;
      node_->children.erase(from.string());
      return {};
    }

    Outcome<void> set_modified_time(const std::filesystem::path& name, std::int64_t modified_unix_seconds) override {
      if (!owner_.check_name(name, "set_modified_time")) return fail("Invalid argument (os error 22)");
      const auto found = node_->children.find(name.string());
      if (found == node_->children.end()) return fail("No such file or directory (os error 2)");
      found->second->modified = modified_unix_seconds;  // the entry itself, a link included
      return {};
    }

   private:
    MemoryUnpackFileSystem& owner_;
    std::shared_ptr<Node> node_;
    std::filesystem::path path_;
  };

  void walk_links(const Node& folder, std::vector<std::string>& where, std::vector<std::string>& found) const {
    for (const auto& [name, child] : folder.children) {
      where.push_back(name);
      if (child->kind == Node::Kind::folder) walk_links(*child, where, found);
      if (child->kind == Node::Kind::symlink) {
        std::vector<std::string> from(where.begin(), where.end() - 1);
        if (!resolves_inside(from, child->link_target, 0)) {
          std::string shown;
          for (const auto& part : where) shown += (shown.empty() ? "" : "/") + part;
          found.push_back(shown + " -> " + child->link_target);
        }
      }
      where.pop_back();
    }
  }

  // Follows `target` from the folder `at` (names below the root). Names that
  // do not exist yet are kept as they are written: a later entry could make
  // them. False as soon as the way rises above the root.
  bool resolves_inside(std::vector<std::string>& at, std::string_view target, int depth) const {
    if (depth > 40) return true;  // a loop goes nowhere, outside included
    if (target.empty()) return true;
    if (target.front() == '/' || target.front() == '\\' || (target.size() >= 2 && target[1] == ':')) return false;
    std::size_t pos = 0;
    while (pos <= target.size()) {
      const std::size_t end = std::min(target.find_first_of("/\\", pos), target.size());
      const std::string part(target.substr(pos, end - pos));
      pos = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) return false;
        at.pop_back();
        continue;
      }
      if (const Node* node = find(at); node != nullptr && node->kind == Node::Kind::folder) {
        const auto child = node->children.find(part);
        if (child != node->children.end() && child->second->kind == Node::Kind::symlink) {
          if (!resolves_inside(at, child->second->link_target, depth + 1)) return false;
          continue;
        }
      }
      at.push_back(part);
    }
    return true;
  }

  const Node* find(const std::vector<std::string>& at) const {
    const Node* node = root_.get();
    for (const auto& part : at) {
      if (node->kind != Node::Kind::folder) return nullptr;
      const auto child = node->children.find(part);
      if (child == node->children.end()) return nullptr;
      node = child->second.get();
    }
    return node;
  }

  std::filesystem::path target_;
  std::uint64_t byte_limit_;
  std::uint64_t bytes_ = 0;
  std::shared_ptr<Node> root_;
  std::vector<std::string> violations_;
};

}  // namespace ky::test
