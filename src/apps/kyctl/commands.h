#pragma once
// kyctl subcommands. Each takes the arguments after its own name and returns
// the process exit status.
#include <charconv>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace ky::kyctl {

using Args = std::span<const std::string_view>;

int config_command(Args args);
int check_command(Args args);
int url_command(Args args);
int log_command(Args args);
int extract_command(Args args);
int pack_command(Args args);
int publish_command(Args args);
int fetch_command(Args args);
int registry_command(Args args);
int bridge_command(Args args);
int install_command(Args args);
int uninstall_command(Args args);

// A Zstandard level as pack and publish take it (--level N): 1 to 22.
inline std::optional<int> parse_level(std::string_view text) {
  int level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (error != std::errc() || end != text.data() + text.size() || level < 1 || level > 22) return std::nullopt;
  return level;
}

}  // namespace ky::kyctl
