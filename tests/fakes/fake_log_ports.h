#pragma once
// Scriptable stand-ins for the ports the secure log uses, to reach the
// failures a real system rarely gives.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_protection.h"
#include "platform/file_attributes.h"

namespace ky::test {

inline std::string text_of(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::vector<std::byte> bytes_of(std::string_view text) {
  const auto bytes = std::as_bytes(std::span<const char>(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

// By default a blob is "FAKE" + the data; `on_protect` replaces that.
class FakeDataProtection final : public platform::DataProtection {
 public:
  std::function<Outcome<std::vector<std::byte>>(std::string_view data)> on_protect;
  std::vector<std::string> protected_texts;
  std::vector<std::string> entropies;

  Outcome<std::vector<std::byte>> protect(std::span<const std::byte> data,
                                          std::span<const std::byte> entropy) override {
    protected_texts.push_back(text_of(data));
    entropies.push_back(text_of(entropy));
    if (on_protect) return on_protect(protected_texts.back());
    return bytes_of("FAKE" + protected_texts.back());
  }

  Outcome<std::vector<std::byte>> unprotect(std::span<const std::byte> blob,
                                            std::span<const std::byte>) override {
    const std::string text = text_of(blob);
    if (!text.starts_with("FAKE")) return fail("Los datos no son válidos. (os error 13)");
    return bytes_of(std::string_view(text).substr(4));
  }
};

// Keeps the word in memory; either call can be made to fail.
class FakeFileAttributes final : public platform::FileAttributes {
 public:
  std::uint32_t word = platform::file_attribute::normal;
  std::string get_error;
  std::string set_error;
  std::vector<std::uint32_t> set_calls;

  Outcome<std::uint32_t> get(const std::filesystem::path&) override {
    if (!get_error.empty()) return fail(get_error);
    return word;
  }

  Outcome<void> set(const std::filesystem::path&, std::uint32_t attributes) override {
    if (!set_error.empty()) return fail(set_error);
    set_calls.push_back(attributes);
    word = attributes;
    return {};
  }
};

}  // namespace ky::test
