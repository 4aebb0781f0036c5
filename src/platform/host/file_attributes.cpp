// Host stand-in for the file attribute word: the bits live in the user
// extended attribute "user.ky.attributes" (hex text, e.g. "0x2002"); the
// read-only bit of a file lives in its mode instead, so chmod and the word
// always agree. A file with no stored bits reads as `normal` (0x80), as on
// Windows.
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

constexpr const char* attribute_name = "user.ky.attributes";
constexpr std::uint32_t derived_bits =
    file_attribute::read_only | file_attribute::directory | file_attribute::normal;
constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;

// The stored bits; 0 when none were ever set or the file system keeps none.
Outcome<std::uint32_t> stored_bits(const std::filesystem::path& path) {
  std::array<char, 32> raw{};
  const ssize_t got = ::getxattr(path.c_str(), attribute_name, raw.data(), raw.size());
  if (got < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return 0u;
    return fail(host::last_errno_text());
  }
  const std::string_view text(raw.data(), static_cast<std::size_t>(got));
  std::uint32_t value = 0;
  if (!text.starts_with("0x")) return 0u;
  const auto [end, status] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (status != std::errc() || end != text.data() + text.size()) return 0u;
  return value;
}

class HostFileAttributes final : public FileAttributes {
 public:
  Outcome<std::uint32_t> get(const std::filesystem::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(host::last_errno_text());
    auto stored = stored_bits(path);
    if (!stored) return fail(stored.error());
    const bool is_directory = S_ISDIR(info.st_mode);
    std::uint32_t word = *stored & ~derived_bits;
    if (is_directory) {
      word |= (*stored & file_attribute::read_only) | file_attribute::directory;
    } else if ((info.st_mode & S_IWUSR) == 0) {
      word |= file_attribute::read_only;
    }
    return word == 0 ? file_attribute::normal : word;
  }

  Outcome<void> set(const std::filesystem::path& path, std::uint32_t attributes) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(host::last_errno_text());
    const bool is_directory = S_ISDIR(info.st_mode);
    const mode_t mode = info.st_mode & 07777;
    // A directory's read-only bit says nothing about its contents; it is kept
    // in the word and the folder stays writable.
    const std::uint32_t stored =
        attributes & ~(is_directory ? file_attribute::directory | file_attribute::normal : derived_bits);
    const bool read_only = !is_directory && (attributes & file_attribute::read_only) != 0;

    // Writing a user.* attribute needs write access to the file, so a
    // read-only file is opened up for the moment of the write.
    const bool opened_up = !is_directory && (mode & S_IWUSR) == 0;
    if (opened_up && ::chmod(path.c_str(), mode | S_IWUSR) != 0) return fail(host::last_errno_text());
    const std::string text = fmt::format("0x{:X}", stored);
    if (::setxattr(path.c_str(), attribute_name, text.data(), text.size(), 0) != 0) {
      const int error = errno;
      if (opened_up) ::chmod(path.c_str(), mode);
      return fail(host::errno_text(error));
    }
    if (is_directory) return {};
    const mode_t wanted = read_only ? mode & ~write_bits : (opened_up ? mode | S_IWUSR : mode);
    const mode_t current = opened_up ? mode | S_IWUSR : mode;
    if (wanted != current && ::chmod(path.c_str(), wanted) != 0) return fail(host::last_errno_text());
    return {};
  }
};

}  // namespace

FileAttributes& system_file_attributes() {
  static HostFileAttributes instance;
  return instance;
}

}  // namespace ky::platform
