// The configuration block reader on arbitrary executable tails.
#include <cstring>

#include "config/runtime_config.h"

namespace {

class MemorySource final : public ky::config::BlockSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ky::Outcome<std::uint64_t> size() override { return size_; }
  ky::Outcome<void> read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    if (offset > size_ || buffer.size() > size_ - offset) return ky::fail("failed to fill whole buffer");
    if (!buffer.empty()) std::memcpy(buffer.data(), data_ + offset, buffer.size());
    return {};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource source(data, size);
  const auto block = ky::config::read_config_block(source);
  if (block && *block) {
    // Whatever was accepted must survive a second stamping unchanged.
    const std::string json = ky::config::to_json(**block).dump();
    const auto again = ky::config::parse_config_json(json);
    if (!again || *again != **block) __builtin_trap();
  }
  // The JSON reader alone, on the raw input: what it accepts writes back to
  // a text it reads the same.
  const auto parsed = ky::config::parse_config_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) {
    const auto again = ky::config::parse_config_json(ky::config::to_json(*parsed).dump());
    if (!again || *again != *parsed) __builtin_trap();
  }
  return 0;
}
