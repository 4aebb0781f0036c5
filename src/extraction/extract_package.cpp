/*
 * Turns a compressed package into files under a target folder and answers the list of what it
 * wrote. A path is opened into a handle, the handle is rewound and wrapped as an input, and the
 * input passes through a byte counter, the decoder and the read-ahead before the entry loop sees
 * tar data. That loop shares one reader with the unpacker, so headers and file contents come off
 * the same stream in turn. The byte counter is shared too: decoding raises it while the loop reads
 * it for progress.
 */
#include "extraction/extract_package.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "extraction/entry_path.h"
#include "extraction/read_ahead.h"
#include "extraction/safe_unpack.h"
#include "extraction/tar_reader.h"
#include "extraction/zstd_stream.h"
#include "platform/file.h"

namespace ky::extraction {
namespace {

class FileInput final : public InputStream {
 public:
  // Takes over the handle, which stays open as long as this object lives; extract_held_package
  // keeps it on its stack until extract_stream has returned.
  explicit FileInput(platform::File file) : file_(std::move(file)) {}
  Outcome<std::size_t> read_some(std::span<std::byte> buffer) override { return file_.read_some(buffer); }

 private:
  platform::File file_;
};

// Counts what the decoder took of the package, for the progress.
class CountingInput final : public InputStream {
 public:
  explicit CountingInput(InputStream& input) : input_(input) {}
  Outcome<std::size_t> read_some(std::span<std::byte> buffer) override {
    auto read = input_.read_some(buffer);
    // A failed read adds nothing. The count covers bytes handed to the decoder, so it can run
    // ahead of the entry being written.
    if (read) consumed_.fetch_add(*read);
    return read;
  }
  std::uint64_t consumed() const { return consumed_.load(); }

 private:
  InputStream& input_;
  std::atomic<std::uint64_t> consumed_{0};  // read on the decoder's thread, shown on the caller's
};

constexpr std::string_view damaged_prefix = "El paquete está dañado: ";

// The counter is a float; the cadence test looks at it as an unsigned 32-bit
// count, saturating.
std::uint32_t cadence_count(double entries) {
  // The largest 32-bit value is exact in a double, and the comparison comes before the cast
  // because casting a larger double would be undefined.
  constexpr double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  return entries >= max ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(entries);
}

void report(EventEmitter& emitter, std::string_view path_text, const ExtractedFraction& fraction) {
  try {
    emitter.emit(extracting_file_event, Json(path_text));
  } catch (...) {
    // Progress is best-effort; the extraction never waits for the page.
  }
  // Calling an empty std::function throws, so a missing fraction is tested for and counts as 0.0.
  emit_install_progress(emitter, extraction_status, extraction_running_detail,
                        extraction_progress(fraction ? fraction() : 0.0));
}

// True when the run must stop: the abort flag, seen before or during a pause.
bool stopped(RunControl& control, const ExtractTiming& timing) {
  if (control.abort.load()) return true;
  while (control.pause.load()) {
    // Read again on each round, so a paused run can be aborted without being resumed, after at
    // most about one pause_poll.
    if (control.abort.load()) return true;
    std::this_thread::sleep_for(timing.pause_poll);
  }
  return false;
}

}  // namespace

void emit_extraction_started(EventEmitter& emitter) {
  emit_install_progress(emitter, extraction_status, extraction_start_detail, 72.0);
}

Failure damaged_package_failure(std::string_view detail) {
  return Failure(fmt::format("{}{}", damaged_prefix, detail), FailureKind::damaged_package, std::string(detail));
}

Failure package_read_failure(const Failure& cause) {
  if (cause.kind() == FailureKind::broken_release) return cause;
  return damaged_package_failure(cause.text());
}

std::optional<std::string> relative_destination(std::string_view entry_path) {
  // The components are views into entry_path, so they are copied into one string here.
  // "C:\Data\.\x.dat" yields Data and x.dat, joined as "Data/x.dat".
  const auto components = destination_components(entry_path);
  if (!components || components->empty()) return std::nullopt;
  std::string joined;
  for (const auto part : *components) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// A fraction of 0.5 gives 84. The clamp matters when more bytes are read than the announced size:
// 1.2 would give 103.6 and is held at 98.
double extraction_progress(double fraction) { return std::clamp(70.0 + fraction * 28.0, 70.0, 98.0); }

Outcome<std::vector<std::string>> extract_entries(ByteSource& tar_stream, platform::UnpackFileSystem& file_system,
                                                  EventEmitter& emitter, const std::filesystem::path& target,
                                                  RunControl& control, const ExtractTiming& timing,
                                                  const ExtractedFraction& fraction) {
  TarReader reader(tar_stream);
  SafeUnpacker unpacker(file_system, target);
  std::vector<std::string> files;
  double entries = 0.0;
  for (;;) {
    auto next = reader.next_entry();
    // Tested before the flags, so an abort raised after the last entry does not turn a completely
    // read archive into an aborted one.
    if (next && !next->has_value()) break;  // end of the archive
    // The flags are looked at before a header failure counts, so an abort
    // always wins.
    if (stopped(control, timing)) return fail(std::string(extraction_aborted_text), FailureKind::aborted);
    if (!next) return fail(package_read_failure(next.error()));
    const TarEntry& entry = **next;
    // The unpacker, the file list and the events all get this same text, so they agree on the name
    // even where the conversion had to replace bytes.
    const std::string path_text = utf8_lossy(entry.path);

    auto status = unpacker.unpack(entry, path_text, reader);
    if (!status) return fail(status.error());
    // A close failure is kept by the unpacker apart from the status of this entry; asking after
    // each entry stops the run here instead of at finish.
    if (auto closing = unpacker.close_failure()) return fail(*closing);
    if (*status == UnpackStatus::refused) {
      return fail(fmt::format("El paquete contiene una ruta insegura: {}", path_text), FailureKind::broken_release);
    }
    if (*status == UnpackStatus::unpacked && entry.kind != EntryKind::directory) {
      // Entries naming the folder itself wrote nothing and are not listed.
      if (auto relative = relative_destination(path_text)) files.push_back(std::move(*relative));
    }

    entries += 1.0;
    // The count is raised first, so the first report follows entry 50, and folders count as well
    // as files. An archive of 49 entries sends none.
    if (cadence_count(entries) % event_cadence == 0) report(emitter, path_text, fraction);
  }
  // The list is returned only if finish succeeds, since a failure can still surface after the last
  // entry was unpacked.
  if (auto closed = unpacker.finish(); !closed) return fail(closed.error());
  return files;
}

Outcome<std::vector<std::string>> extract_package(EventEmitter& emitter, const std::filesystem::path& target,
                                                  const std::filesystem::path& package, RunControl& control,
                                                  const ExtractTiming& timing) {
  auto file = platform::File::open(package, platform::OpenMode::read_held);
  // Failing to open the package says nothing about its contents, so the failure is of the disk
  // kind and not a damaged package.
  if (!file) return fail(fmt::format("No se pudo abrir el paquete descargado: {}", file.error()), FailureKind::disk);
  return extract_held_package(emitter, target, std::move(*file), control, timing);
}

Outcome<std::vector<std::string>> extract_held_package(EventEmitter& emitter, const std::filesystem::path& target,
                                                       platform::File package, RunControl& control,
                                                       const ExtractTiming& timing) {
  // A handle that was already read stands wherever that reading ended, and decoding has to begin
  // at the first byte.
  if (auto start = package.seek(0); !start) {
    return fail(fmt::format("No se pudo leer el paquete descargado: {}", start.error()), FailureKind::disk);
  }
  // Asked before the handle is moved away below. A failed size query is not fatal: it becomes 0,
  // meaning unknown, and progress stays at 70.
  const auto size = package.size();
  FileInput input(std::move(package));
  return extract_stream(emitter, target, input, size ? *size : 0, control, timing);
}

Outcome<std::vector<std::string>> extract_stream(EventEmitter& emitter, const std::filesystem::path& target,
                                                 InputStream& package, std::uint64_t package_size, RunControl& control,
                                                 const ExtractTiming& timing) {
  // Each of these locals reads from the one before it, so the order of declaration matters:
  // destruction runs backwards and ends the read-ahead before its decoder and input go.
  CountingInput input(package);
  auto stream = ZstdStream::open(input);
  if (!stream) return fail(fmt::format("No se pudo iniciar la descompresión del paquete: {}", stream.error()));
  ReadAhead decoded(**stream);
  // With 30 of 120 bytes consumed this gives 0.25, shown as 77. The captured reference to input
  // holds because extract_entries returns before input is destroyed.
  const ExtractedFraction fraction = [&input, package_size] {
    return package_size == 0 ? 0.0 : static_cast<double>(input.consumed()) / static_cast<double>(package_size);
  };
  return extract_entries(decoded, platform::system_unpack_file_system(), emitter, target, control, timing, fraction);
}

}  // namespace ky::extraction
