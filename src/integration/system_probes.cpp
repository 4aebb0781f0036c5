#include "integration/system_probes.h"

#include <system_error>

#include <fmt/format.h>

#include "config/runtime_config.h"
#include "transfer/download_client.h"
#include "transfer/size_probe.h"

namespace ky::integration {
namespace {

namespace fs = std::filesystem;

}  // namespace

Outcome<double> check_disk_space(const fs::path& target, platform::MachineInfo& machine) {
  // Called on every change of the chosen folder, so it only looks: the
  // folder itself usually does not exist yet.
  fs::path current = target;
  while (true) {
    std::error_code error;
    if (!current.empty() && fs::exists(current, error)) break;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return fail("No se encontró una unidad válida para consultar espacio.");
    current = std::move(parent);
  }
  auto available = machine.available_space(current);
  if (!available) return fail(fmt::format("Windows no pudo consultar el espacio disponible: {}", available.error()));
  return static_cast<double>(*available) / bytes_per_gigabyte;
}

std::string format_required_space(std::uint64_t package_size, double factor) {
  return fmt::format("{:.2f} GB", static_cast<double>(package_size) / bytes_per_gigabyte * factor);
}

Outcome<std::string> get_required_space_dynamic(const DownloadClientBuilder& build_client,
                                                const PackageSizeProbe& probe_size, double factor) {
  auto client = build_client(false);
  if (!client) return fail(client.error());
  auto size = probe_size(**client);
  if (!size) {
    const std::string first_text = size.error();
    auto ipv4_client = build_client(true);
    if (!ipv4_client) return fail(fmt::format("{} Ruta IPv4: {}", first_text, ipv4_client.error()));
    size = probe_size(**ipv4_client);
    if (!size) return fail(fmt::format("{} Ruta IPv4: {}", first_text, size.error()));
  }
  return format_required_space(*size, factor);
}

Outcome<std::string> get_required_space_dynamic() {
  // Every call asks the server again: the page may ask before and after a
  // release is published.
  const std::string url = config::runtime_config().download_url;
  return get_required_space_dynamic([](bool ipv4_only) { return transfer::build_download_client(ipv4_only); },
                                    [&url](platform::HttpsClient& client) { return transfer::probe_package_size(client, url); });
}

std::string_view check_hardware_profile(platform::MachineInfo& machine) {
  // Only installed memory counts: it is what decides whether the page's
  // effects stutter on the machines our players have.
  auto total = machine.total_physical_memory();
  if (!total) return high_specs;
  return static_cast<double>(*total) / bytes_per_gigabyte < low_memory_gigabytes ? low_specs : high_specs;
}

}  // namespace ky::integration
