#pragma once
// kyctl subcommands. Each takes the arguments after its own name and returns
// the process exit status.
#include <span>
#include <string_view>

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

}  // namespace ky::kyctl
