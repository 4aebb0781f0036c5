#pragma once
// The package transfer: gets the client package into the installation
// folder as cliente.tar.zst, continuing from the partial file of an earlier
// attempt or run, riding out network trouble with a budget of ten retries in
// a row and one switch to the IPv4 compatibility route.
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
// Left by an older design; never read, only removed.
inline constexpr std::string_view obsolete_state_file_name = "cliente.tar.zst.part.json";

struct TransferPaths {
  std::filesystem::path folder;          // the installation folder, where the log lives
  std::filesystem::path package;         // the finished package
  std::filesystem::path partial;         // the bytes received so far, exactly as served
  std::filesystem::path obsolete_state;  // removed whenever the resume decision is taken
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
  // are written, and what was already on disk once before the first request.
  bool hash_package = false;
};

struct TransferredPackage {
  // The package's SHA-256 (platform::sha256_hex), when the context asked for it.
  std::optional<std::string> sha256;
};

// The aborted failure transfer_package answers once it saw the abort flag
// and wrote every byte it held to the partial file; whoever started the
// run decides whether the process ends.
inline constexpr std::string_view transfer_aborted_text = "Instalación abortada.";

// Success: the complete package is at paths.package. Otherwise the failure
// text; the partial file then holds every byte written so far.
Outcome<TransferredPackage> transfer_package(const TransferPaths& paths, std::string_view download_url,
                               const TransferContext& context);

}  // namespace ky::transfer
