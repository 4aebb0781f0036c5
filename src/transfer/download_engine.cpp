#include "transfer/download_engine.h"

#include "platform/machine_info.h"
#include "transfer/download_client.h"

namespace ky::transfer {

Outcome<std::uint64_t> system_available_space(const std::filesystem::path& folder) {
  return platform::system_machine_info().available_space(folder);
}

TransferPaths package_paths(const std::filesystem::path& folder) {
  return TransferPaths{folder, folder / package_file_name, folder / partial_file_name,
                       folder / obsolete_state_file_name};
}

Outcome<std::unique_ptr<platform::HttpsClient>> build_configured_client(bool ipv4_only) {
  return build_download_client(ipv4_only);
}

}  // namespace ky::transfer
