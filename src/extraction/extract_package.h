#pragma once
// The package extraction: cliente.tar.zst streamed from disk through the
// Zstandard decoder into the tar reader and unpacked entry by entry inside the
// installation folder, in one pass, without a decompressed copy on disk. The
// decoder runs a few buffers ahead on a thread of its own (read_ahead.h), so
// decoding and writing overlap; memory stays fixed whatever the package size.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "platform/file.h"
#include "common/progress.h"
#include "extraction/byte_source.h"
#include "platform/unpack_file_system.h"

namespace ky::extraction {

struct ExtractTiming {
  // How often a paused extraction looks at the flags again.
  std::chrono::milliseconds pause_poll{50};
};

inline constexpr std::string_view extraction_status = "DESCOMPRIMIENDO CLIENTE... POR FAVOR ESPERE";
inline constexpr std::string_view extraction_start_detail = "INICIANDO MOTOR ZSTANDARD EXTREMO";
inline constexpr std::string_view extraction_running_detail = "DESCOMPRESIÓN ZSTANDARD ACTIVADA (MÁXIMA VELOCIDAD)";
// Events go out once per this many entries.
inline constexpr std::uint32_t event_cadence = 50;

// A package whose data the decoder or the tar reader cannot read is damaged,
// unlike one that could not be written out: a damaged-package failure, "El
// paquete está dañado: {}" with their own text, which it also carries as its
// detail. The installation then downloads it anew.
Failure damaged_package_failure(std::string_view detail);
// What a failure to read the package's data becomes: a broken release stays
// one (see FailureKind::broken_release), anything else is damage.
Failure package_read_failure(const Failure& cause);
// What the extraction answers when it stopped for the abort flag.
inline constexpr std::string_view extraction_aborted_text = "Extracción abortada.";

// An entry's destination below the installation folder, as the extracted
// file list and the version manifest hold it: its components joined by "/",
// without root, drive, "." or empty parts ("/Launcher.exe" is
// "Launcher.exe", "./Data\\x.dat" is "Data/x.dat"). nullopt when the path
// leaves the folder or names the folder itself.
std::optional<std::string> relative_destination(std::string_view entry_path);

// The progress event the installation driver sends as the extraction starts
// (72.0, before the first entry).
void emit_extraction_started(EventEmitter& emitter);

// Overall progress once `fraction` (0 to 1) of the package's bytes has been
// unpacked: 70 to 98. The bytes, not the entries: a package of a few large
// files moves as steadily as one of many small ones.
double extraction_progress(double fraction);

// How far the extraction got through the package's bytes, 0 to 1.
using ExtractedFraction = std::function<double()>;

// Unpacks `package` inside `target` and returns the files it wrote (one per
// non-folder entry, in archive order, as relative_destination gives them). Sends
// `fichero-extrayendo` and an install-progress event every 50 entries. Between
// entries it stops with an aborted failure when the abort flag is up and
// waits while the pause flag is. Failures: the system's text when the
// package cannot be opened, a damaged package (damaged_package_failure), a
// write failure, or "El paquete contiene una ruta insegura: {}" (a broken
// release) for an entry whose path or link the rules refuse. What was written
// before a failure stays; the package itself is never changed.
Outcome<std::vector<std::string>> extract_package(EventEmitter& emitter, const std::filesystem::path& target,
                                                  const std::filesystem::path& package, RunControl& control,
                                                  const ExtractTiming& timing = {});

// The same from the package held open (platform::OpenMode::read_held),
// read from its first byte: what was checked through that handle is what is
// unpacked.
Outcome<std::vector<std::string>> extract_held_package(EventEmitter& emitter, const std::filesystem::path& target,
                                                       platform::File package, RunControl& control,
                                                       const ExtractTiming& timing = {});

// extract_package over a package read from `package` (its bytes in order,
// `package_size` of them; 0 when unknown), for a package that is still
// arriving. The progress follows what was read of it.
Outcome<std::vector<std::string>> extract_stream(EventEmitter& emitter, const std::filesystem::path& target,
                                                 InputStream& package, std::uint64_t package_size, RunControl& control,
                                                 const ExtractTiming& timing = {});

// The entry loop of extract_package over an already decoded tar stream and a
// given file system; `fraction` tells how far through the package's bytes
// it is (none: the progress stays at 70).
Outcome<std::vector<std::string>> extract_entries(ByteSource& tar_stream, platform::UnpackFileSystem& file_system,
                                                  EventEmitter& emitter, const std::filesystem::path& target,
                                                  RunControl& control, const ExtractTiming& timing = {},
                                                  const ExtractedFraction& fraction = {});

}  // namespace ky::extraction
