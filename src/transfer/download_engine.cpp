#include "transfer/download_engine.h"

#include "transfer/download_client.h"

namespace ky::transfer {

TransferPaths package_paths(const std::filesystem::path& folder) {
  return TransferPaths{folder, folder / package_file_name, folder / partial_file_name,
                       folder / obsolete_state_file_name};
}

Outcome<std::unique_ptr<platform::HttpsClient>> build_configured_client(bool ipv4_only) {
  return build_download_client(ipv4_only);
}

}  // namespace ky::transfer
