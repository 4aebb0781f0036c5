#pragma once
// What the package transfer (connections/package_transfer.h) works with: the
// files it keeps in the installation folder, how it builds its clients, its
// waits and flags, and what it answers.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "common/progress.h"
#include "platform/https_client.h"
#include "transfer/timing.h"

namespace ky::transfer {

inline constexpr std::string_view package_file_name = "cliente.tar.zst";
inline constexpr std::string_view partial_file_name = "cliente.tar.zst.part";
// The partial file's record of complete ranges, once several connections
// wrote it (connections/range_set.h); a file of an older design by that
// name is only removed.
inline constexpr std::string_view obsolete_state_file_name = "cliente.tar.zst.part.json";

struct TransferPaths {
  std::filesystem::path folder;          // the installation folder, where the log lives
  std::filesystem::path package;         // the finished package
  std::filesystem::path partial;         // the bytes received so far, exactly as served
  std::filesystem::path obsolete_state;  // the record of complete ranges (an older file there: removed)
};

TransferPaths package_paths(const std::filesystem::path& folder);

using ClientBuilder = std::function<Outcome<std::unique_ptr<platform::HttpsClient>>(bool ipv4_only)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The system's answer for the volume of an existing folder.
Outcome<std::uint64_t> system_available_space(const std::filesystem::path& folder);

// The failure when the bytes still to download do not fit on the disk:
// the needed and the free space in GB with two decimals.
inline constexpr std::string_view no_room_text =
    "No hay espacio suficiente en el disco: faltan por descargar {:.2f} GB y solo quedan {:.2f} GB libres. Libera "
    "espacio o elige otra carpeta.";

// build_download_client with the process's configuration.
Outcome<std::unique_ptr<platform::HttpsClient>> build_configured_client(bool ipv4_only);

struct TransferContext {
  EventEmitter& emitter;
  RunControl& control;
  ClientBuilder build_client = build_configured_client;
  TransferTiming timing{};
  MonotonicClock now = std::chrono::steady_clock::now;
  // Bytes the user may still write where the package goes; an error when
  // the system cannot say (the transfer then goes ahead).
  std::function<Outcome<std::uint64_t>(const std::filesystem::path&)> available_space = system_available_space;
  // Works out the package's SHA-256 on the way: the bytes are hashed as they
  // are written (what was on disk, and blocks beyond a gap, read back).
  bool hash_package = false;
};

struct TransferredPackage {
  // The package's SHA-256 (platform::sha256_hex), when the context asked for it.
  std::optional<std::string> sha256;
};

// The aborted failure the transfer answers once it saw the abort flag and
// wrote every byte it held to the partial file; whoever started the run
// decides whether the process ends.
inline constexpr std::string_view transfer_aborted_text = "Instalación abortada.";

}  // namespace ky::transfer
