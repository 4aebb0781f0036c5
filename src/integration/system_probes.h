#pragma once
// The three questions the wizard asks about the machine before anything is
// downloaded: free space where the client would go, the space the client
// needs, and whether the machine is weak enough to switch off the page's
// heavy effects. The answers are advice for the page; nothing here changes
// the machine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "platform/https_client.h"
#include "platform/machine_info.h"

namespace ky::integration {

// The page's "GB" is this power-of-two unit.
inline constexpr double bytes_per_gigabyte = 1073741824.0;
// Unpacked client plus the package during extraction, against the package.
inline constexpr double required_space_factor = 1.7;
inline constexpr double low_memory_gigabytes = 7.5;

inline constexpr std::string_view low_specs = "LOW_SPECS";
inline constexpr std::string_view high_specs = "HIGH_SPECS";

// Free space for the current user, in GB (not rounded), on the volume of the
// nearest existing path walking up from `target` (which need not exist).
Outcome<double> check_disk_space(const std::filesystem::path& target,
                                 platform::MachineInfo& machine = platform::system_machine_info());

// Builds the package server's client in its normal route or, with
// `ipv4_only`, its IPv4-only route.
using DownloadClientBuilder = std::function<Outcome<std::unique_ptr<platform::HttpsClient>>(bool ipv4_only)>;
// Asks the package server for the package size with a client.
using PackageSizeProbe = std::function<Outcome<std::uint64_t>(platform::HttpsClient& client)>;

// "{:.2} GB" of size ÷ 2^30 × 1.7, e.g. "2.45 GB" for 1,546,000,000 bytes.
// A content release is written file by file, never beside a package: its
// space is its own size (factor 1).
std::string format_required_space(std::uint64_t package_size, double factor = required_space_factor);

// The package size asked through the normal route, then once through the
// IPv4-only route; answers the formatted required space.
Outcome<std::string> get_required_space_dynamic(const DownloadClientBuilder& build_client,
                                                const PackageSizeProbe& probe_size,
                                                double factor = required_space_factor);
// The same with the configured package URL and the system's network.
Outcome<std::string> get_required_space_dynamic();

// LOW_SPECS below 7.5 GB of total physical memory, else HIGH_SPECS; also
// HIGH_SPECS when the system does not tell.
std::string_view check_hardware_profile(platform::MachineInfo& machine = platform::system_machine_info());

}  // namespace ky::integration
