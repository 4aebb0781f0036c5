#pragma once
// The package transfer over several connections: the size probe, the
// resume decision from the partial file and its record, the ranged download
// (range_download.h), and the rename into cliente.tar.zst.
//
// The partial file keeps its name. While it is simply the package's first
// bytes it needs nothing else; as soon as a second connection writes past a
// gap, cliente.tar.zst.part.json records which ranges are on disk (written
// before that first write, then as they grow), so an interrupted run
// continues every range. A record of another design is ignored and
// removed; one of this design that does not hold together, or belongs to a
// package of another size, sends the download back to byte 0.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/outcome.h"
#include "connections/connection_growth.h"
#include "transfer/download_engine.h"

namespace ky::connections {

struct PackageTransferOptions {
  ConnectionPolicy policy{};
  // Told (from a download thread) how many of the package's first bytes are
  // in the partial file without a gap, each time that grows; and told with
  // 0 when the download starts again from byte 0. A reader of the partial
  // file may follow it.
  std::function<void(std::uint64_t prefix, std::uint64_t size)> on_prefix;
};

struct PackageTransferResult {
  transfer::TransferredPackage package;
  unsigned most_connections = 1;
};

// Gets the package onto disk as cliente.tar.zst, continuing what earlier
// attempts and runs left, riding out network trouble with a budget of ten
// retries in a row per connection and one switch to the IPv4 compatibility
// route. The download's progress counts the bytes of every connection.
// Success: the complete package is at paths.package. Otherwise the failure
// text; the partial file (and its record) then hold every byte written.
Outcome<PackageTransferResult> transfer_package(const transfer::TransferPaths& paths, std::string_view download_url,
                                                const transfer::TransferContext& context,
                                                const PackageTransferOptions& options = {});

}  // namespace ky::connections
