/*
 * Wraps the system's file system in three layers, each forwarding to a real object it holds. The
 * file system opens wrapped folders, and these hand out wrapped subfolders and files, so the hook
 * is reached at any depth. Folders refer back to the file system and files to its hook, so the
 * ClosingFileSystem must outlive them all.
 */
#pragma once
// The system's file system with a hook in every file's finish (its time set
// and its handle closed): it may wait there, as a close waits for Windows'
// real-time scanner, or fail. The hook runs on whichever thread closes.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/unpack_file_system.h"

namespace ky::test {

class ClosingFileSystem final : public platform::UnpackFileSystem {
 public:
  // Given the file's path; a failure is what the close then answers.
  using Hook = std::function<Outcome<void>(const std::filesystem::path& file)>;
  // The number of closes is only reported through parallel_closes; nothing here limits how many
  // run at once.
  explicit ClosingFileSystem(Hook hook, std::size_t closes = platform::system_parallel_closes)
      : hook_(std::move(hook)), closes_(closes) {}

  Outcome<std::unique_ptr<platform::UnpackFolder>> open_target(const std::filesystem::path& folder) override {
    auto real = platform::system_unpack_file_system().open_target(folder);
    if (!real) return fail(real.error());
    return std::unique_ptr<platform::UnpackFolder>(std::make_unique<Folder>(*this, std::move(*real)));
  }
  std::size_t parallel_closes() const override { return closes_; }

 private:
  class File final : public platform::UnpackedFile {
   public:
    File(const Hook& hook, std::unique_ptr<platform::UnpackedFile> real, std::filesystem::path path)
        : hook_(hook), real_(std::move(real)), path_(std::move(path)) {}
    Outcome<void> write(std::span<const std::byte> data) override { return real_->write(data); }
    Outcome<void> finish(std::int64_t seconds) override {
      // The hook comes first, so a wait in it holds the real close back. The real finish runs even
      // when the hook fails, which keeps the handle from staying open; the hook's error then wins
      // over the real result.
      auto hooked = hook_(path_);
      auto finished = real_->finish(seconds);
      if (!hooked) return hooked;
      return finished;
    }

   private:
    // One hook serves every file, so a hook that keeps state must cope with calls from several
    // threads at once.
    const Hook& hook_;
    std::unique_ptr<platform::UnpackedFile> real_;
    std::filesystem::path path_;
  };

  class Folder final : public platform::UnpackFolder {
   public:
    Folder(ClosingFileSystem& owner, std::unique_ptr<platform::UnpackFolder> real)
        : owner_(owner), real_(std::move(real)) {}
    const std::filesystem::path& path() const override { return real_->path(); }
    Outcome<void> create_directory(const std::filesystem::path& name) override { return real_->create_directory(name); }
    Outcome<std::unique_ptr<platform::UnpackFolder>> open_folder(const std::filesystem::path& name) override {
      auto real = real_->open_folder(name);
      if (!real) return fail(real.error());
      // Passing the same owner on is what gives files in subfolders the hook as well.
      return std::unique_ptr<platform::UnpackFolder>(std::make_unique<Folder>(owner_, std::move(*real)));
    }
    Outcome<std::unique_ptr<platform::UnpackedFile>> create_file(const std::filesystem::path& name,
                                                                 bool executable) override {
      auto real = real_->create_file(name, executable);
      if (!real) return fail(real.error());
      // The hook receives the folder's path joined with the name, so a test can pick out a single
      // file by its full path.
      return std::unique_ptr<platform::UnpackedFile>(std::make_unique<File>(owner_.hook_, std::move(*real), path() / name));
    }
    Outcome<void> create_symlink(const std::filesystem::path& name, std::string_view target) override {
      return real_->create_symlink(name, target);
    }
    Outcome<void> create_hard_link(platform::UnpackFolder& source, const std::filesystem::path& existing,
                                   const std::filesystem::path& name) override {
      // The real folder expects a real source, so the wrapper is taken off first. The cast is
      // unchecked: the source must be a Folder of this class, and any other kind would be
      // undefined behaviour.
      return real_->create_hard_link(*static_cast<Folder&>(source).real_, existing, name);
    }
    Outcome<void> set_modified_time(const std::filesystem::path& name, std::int64_t seconds) override {
      return real_->set_modified_time(name, seconds);
    }
    Outcome<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
      return real_->rename_file(from, to);
    }

   private:
    ClosingFileSystem& owner_;
    std::unique_ptr<platform::UnpackFolder> real_;
  };

  Hook hook_;
  std::size_t closes_;
};

}  // namespace ky::test
