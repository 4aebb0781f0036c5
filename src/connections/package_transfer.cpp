#include "connections/package_transfer.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "connections/range_download.h"
#include "platform/file.h"
#include "securelog/secure_log.h"
#include "transfer/download_progress.h"
#include "platform/sha256.h"
#include "transfer/package_digest.h"
#include "transfer/partial_writer.h"
#include "transfer/pipelined_sha256.h"
#include "transfer/size_probe.h"

namespace ky::connections {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t retry_budget = 10;
// The record is brought up to date at most this often while bytes arrive
// (and always when the download ends); a record behind the file only
// costs bytes fetched twice.
constexpr std::chrono::milliseconds record_interval{250};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The partial file written at offsets, with the record beside it and the
// events towards the page.
class PartialFile final : public RangeSink, public DownloadObserver {
 public:
  PartialFile(const transfer::TransferPaths& paths, const transfer::TransferContext& context,
              const PackageTransferOptions& options, std::uint64_t size, RangeSet complete, bool record_on_disk)
      : paths_(paths), context_(context), options_(options), size_(size), complete_(std::move(complete)),
        record_on_disk_(record_on_disk) {}

  // Opened at the first write, so that a download refused at its first
  // answer leaves no partial file behind.
  Outcome<void> open() {
    if (file_) return {};
    auto file = platform::File::open(paths_.partial, platform::OpenMode::read_write_create);
    if (!file) {
      log(fmt::format("Fallo al abrir archivo parcial: {}", file.error()));
      return fail(file.error());
    }
    file_.emplace(std::move(*file));
    // Nothing of it is vouched for: whatever it held goes, so the finished
    // file is exactly the package.
    if (const auto held = file_->size(); complete_.total() == 0 && held && *held > 0) {
      if (auto emptied = file_->truncate(0); !emptied) return emptied;
    }
    return {};
  }

  void close() { file_.reset(); }

  // RangeSink
  Outcome<void> prepare() override { return open(); }
  Outcome<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    // A write past a gap makes the file more than a prefix: the record
    // that says so goes first, so a run killed right after it never takes
    // the gap for package bytes.
    if (!record_on_disk_ && offset > complete_.prefix()) {
      if (auto saved = save_record(); !saved) return saved;
    }
    if (auto opened = open(); !opened) return opened;
    if (auto moved = file_->seek(offset); !moved) return moved;
    if (auto put = file_->write_all(data); !put) return put;
    // The digest takes the bytes that extend what it has seen straight from
    // the buffer; a block that lands beyond a gap is read back once the gap
    // is filled.
    if (hasher_ && offset == hashed_) {
      hasher_->update(data);
      hashed_ += data.size();
    }
    return {};
  }

  Outcome<void> restart() override {
    complete_.clear();
    if (hasher_) (void)hasher_->finish();
    hashed_ = 0;
    remove_quietly(paths_.obsolete_state);
    record_on_disk_ = false;
    if (options_.on_prefix) options_.on_prefix(0, size_);
    if (auto opened = open(); !opened) return opened;
    return file_->truncate(0);
  }

  // DownloadObserver
  void log(std::string_view line) override { securelog::write_log_line(paths_.folder, line); }
  void retrying(std::string_view status, std::string_view detail) override {
    emit_install_progress(context_.emitter, status, detail, transfer::download_percent(received_, size_));
  }
  void received(std::uint64_t bytes, double speed) override {
    received_ = bytes;
    transfer::emit_download_progress(context_.emitter, bytes, size_, speed);
  }
  void written(const RangeSet& complete, const std::string& validator) override {
    const auto before = complete_.prefix();
    complete_ = complete;
    validator_ = validator;
    if (options_.on_prefix && complete_.prefix() != before) options_.on_prefix(complete_.prefix(), size_);
    if (hasher_ && hashed_ < complete_.prefix()) (void)catch_up(complete_.prefix());
    if (record_on_disk_ && Clock::now() - saved_at_ >= record_interval) (void)save_record();
  }

  // After the download, whatever its end: the record matches the file.
  void settle() {
    if (record_on_disk_ && !complete_.covers(size_)) (void)save_record();
  }
  void set_received(std::uint64_t bytes) { received_ = bytes; }
  Outcome<void> hash_as_written() {
    auto hasher = transfer::PipelinedSha256::make(transfer::write_buffer_capacity);
    if (!hasher) return fail(hasher.error());
    hasher_ = std::move(*hasher);
    return {};
  }
  // The package's SHA-256 once every byte is in the file.
  Outcome<std::string> digest() {
    if (auto opened = open(); !opened) return fail(opened.error());
    if (auto caught = catch_up(size_); !caught) return fail(caught.error());
    auto digest = hasher_->finish();
    if (!digest) return fail(digest.error());
    return platform::sha256_hex(*digest);
  }
  void set_validator(std::string validator) { validator_ = std::move(validator); }

 private:
  Outcome<void> save_record() {
    const PartialRecord record{size_, validator_, complete_};
    const std::string text = record_to_json(record);
    if (auto saved = platform::replace_whole_file(paths_.obsolete_state, platform::as_bytes(text)); !saved) {
      return saved;
    }
    record_on_disk_ = true;
    saved_at_ = Clock::now();
    return {};
  }

  // Feeds the digest the file's bytes from where it stopped up to `end`.
  Outcome<void> catch_up(std::uint64_t end) {
    if (auto opened = open(); !opened) return opened;
    std::vector<std::byte> block(std::min<std::uint64_t>(end - std::min(end, hashed_), 1u << 20));
    while (hashed_ < end) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - hashed_, block.size()));
      if (auto read = file_->read_exact_at(hashed_, std::span(block).first(piece)); !read) return read;
      hasher_->update(std::span(block).first(piece));
      hashed_ += piece;
    }
    return {};
  }

  const transfer::TransferPaths& paths_;
  const transfer::TransferContext& context_;
  const PackageTransferOptions& options_;
  std::unique_ptr<transfer::PipelinedSha256> hasher_;
  std::uint64_t hashed_ = 0;  // the digest has seen the file's bytes up to here
  std::uint64_t size_;
  RangeSet complete_;
  std::string validator_;
  bool record_on_disk_;
  Clock::time_point saved_at_{};
  std::uint64_t received_ = 0;
  std::optional<platform::File> file_;
};

class PackageTransfer {
 public:
  PackageTransfer(const transfer::TransferPaths& paths, std::string_view url, const transfer::TransferContext& context,
                  const PackageTransferOptions& options)
      : paths_(paths), url_(url), context_(context), options_(options) {}

  Outcome<PackageTransferResult> run() {
    auto client = context_.build_client(false);
    if (!client) {
      log(fmt::format("Error al construir cliente HTTP: {}", client.error()));
      return fail(client.error());
    }
    client_ = std::move(*client);
    if (auto probed = probe_size(); !probed) return fail(probed.error());
    decide_resume();
    if (already_complete_) return complete();
    if (auto room = check_room(); !room) return fail(room.error());

    PartialFile partial(paths_, context_, options_, size_, complete_, record_on_disk_);
    if (context_.hash_package) {
      if (auto hashing = partial.hash_as_written(); !hashing) return fail(hashing.error());
    }
    partial.set_validator(validator_);
    partial.set_received(complete_.total());
    if (options_.on_prefix && complete_.prefix() > 0) options_.on_prefix(complete_.prefix(), size_);
    RangeDownloadContext download{.control = context_.control,
                                  .build_client = context_.build_client,
                                  .timing = context_.timing,
                                  .now = context_.now,
                                  .policy = options_.policy,
                                  .first_client = std::move(client_),
                                  .first_ipv4 = ipv4_route_,
                                  .retry_count = retry_count_};
    auto downloaded = download_ranges(url_, size_, complete_, validator_, partial, partial, download);
    partial.settle();
    if (!downloaded) return fail(downloaded.error());
    most_connections_ = downloaded->most_connections;
    if (context_.hash_package) {
      auto digest = partial.digest();
      if (!digest) return fail(fmt::format("No se pudo calcular el SHA-256 del paquete: {}", digest.error()));
      sha256_ = std::move(*digest);
    }
    partial.close();
    return complete();
  }

 private:
  void log(std::string_view line) const { securelog::write_log_line(paths_.folder, line); }
  void emit(std::string_view status, std::string_view speed, double progress) const {
    emit_install_progress(context_.emitter, status, speed, progress);
  }

  Outcome<void> probe_size() {
    for (;;) {
      auto size = transfer::probe_package_size(*client_, url_, context_.timing);
      if (size) {
        retry_count_ = 0;
        size_ = *size;
        log(fmt::format("Servidor Cloudflare disponible. Paquete remoto: {} bytes.", size_));
        return {};
      }
      const std::string& error = size.error();
      if (!ipv4_route_) {
        auto ipv4 = context_.build_client(true);
        if (ipv4) {
          client_ = std::move(*ipv4);
          ipv4_route_ = true;
          log("Activando ruta de compatibilidad IPv4 para Cloudflare.");
          emit("CAMBIANDO A CONEXIÓN COMPATIBLE IPV4...", compact_error_text(error), 0.0);
          continue;
        }
        log(fmt::format("No se pudo activar IPv4: {}", ipv4.error()));
      }
      if (retry_count_ >= retry_budget) {
        return fail(fmt::format("No se pudo conectar con Cloudflare: {}", error), FailureKind::network);
      }
      ++retry_count_;
      emit(fmt::format("EL SERVIDOR NO RESPONDE, RECONECTANDO ({}/10)...", retry_count_),
           fmt::format("{} · PROGRESO CONSERVADO", compact_error_text(error)), 0.0);
      std::this_thread::sleep_for(context_.timing.retry_wait);
    }
  }

  // A size the server claims that the disk cannot hold fails now, before a
  // byte is fetched, instead of when the disk runs full. What the system
  // cannot say stops nothing.
  Outcome<void> check_room() {
    const std::uint64_t held = complete_.total();
    if (held >= size_ || !context_.available_space) return {};
    const std::uint64_t needed = size_ - held;
    const auto available = context_.available_space(paths_.folder);
    if (!available || *available >= needed) return {};
    constexpr double gigabyte = 1024.0 * 1024.0 * 1024.0;
    auto text = fmt::format(fmt::runtime(transfer::no_room_text), static_cast<double>(needed) / gigabyte,
                            static_cast<double>(*available) / gigabyte);
    log(text);
    return fail(std::move(text), FailureKind::disk);
  }

  // What the partial file holds, by its record when it has one of ours.
  void decide_resume() {
    std::error_code error;
    if (fs::exists(paths_.package, error)) {
      const auto size = fs::file_size(paths_.package, error);
      if (!error && size == size_) {
        already_complete_ = true;
        remove_quietly(paths_.partial);
        remove_quietly(paths_.obsolete_state);
        return;
      }
      remove_quietly(paths_.package);
    }
    std::optional<PartialRecord> record;
    bool start_over = false;
    if (fs::exists(paths_.obsolete_state, error)) {
      auto text = platform::read_whole_file(paths_.obsolete_state, 1 << 20);
      auto read = text ? record_from_json(*text) : Outcome<std::optional<PartialRecord>>(std::nullopt);
      if (!read) {
        start_over = true;
      } else if (*read && (*read)->size != size_) {
        start_over = true;
      } else {
        record = std::move(*read);
      }
      if (!record) remove_quietly(paths_.obsolete_state);
    }
    const bool exists = fs::exists(paths_.partial, error);
    std::uint64_t on_disk = 0;
    if (exists) {
      on_disk = fs::file_size(paths_.partial, error);
      if (error) on_disk = 0;  // not a file whose bytes can be counted: nothing of it counts
    }
    // A partial file whose size cannot be read is kept (nothing of it is
    // vouched for) and emptied at the first write, or reports why it cannot
    // be opened.
    if (start_over || on_disk > size_) {
      remove_quietly(paths_.partial);
      remove_quietly(paths_.obsolete_state);
    } else if (record) {
      // Only what both the record and the file hold.
      for (const auto& range : record->complete.ranges()) {
        if (range.first < on_disk) complete_.add({range.first, std::min(range.end, on_disk)});
      }
      validator_ = record->validator;
      record_on_disk_ = true;
    } else if (exists && on_disk > 0) {
      complete_.add({0, on_disk});
    }
    const auto downloaded = complete_.total();
    if (downloaded > 0 && downloaded < size_) {
      log(fmt::format("Reanudando instalación previa. Bytes en disco: {}", downloaded));
    }
  }

  Outcome<PackageTransferResult> complete() {
    log("Descarga completada al 100%");
    PackageTransferResult done;
    done.most_connections = most_connections_;
    if (context_.hash_package && !sha256_) {
      auto digest = transfer::file_sha256_hex(paths_.package);
      if (!digest) return fail(fmt::format("No se pudo calcular el SHA-256 del paquete: {}", digest.error()));
      sha256_ = std::move(*digest);
    }
    done.package.sha256 = sha256_;
    if (already_complete_) return done;
    emit("DESCARGA COMPLETADA. PREPARANDO CLIENTE...", "INICIANDO DESCOMPRESIÓN", 70.0);
    if (auto renamed = platform::rename_replacing(paths_.partial, paths_.package); !renamed) {
      return fail(fmt::format("No se pudo preparar el paquete descargado: {}", renamed.error()), FailureKind::disk);
    }
    remove_quietly(paths_.obsolete_state);
    log("Paquete de Cloudflare descargado completamente.");
    return done;
  }

  const transfer::TransferPaths& paths_;
  std::string_view url_;
  const transfer::TransferContext& context_;
  const PackageTransferOptions& options_;
  std::unique_ptr<platform::HttpsClient> client_;
  bool ipv4_route_ = false;
  std::uint32_t retry_count_ = 0;
  std::uint64_t size_ = 0;
  bool already_complete_ = false;
  RangeSet complete_;
  std::string validator_;
  bool record_on_disk_ = false;
  unsigned most_connections_ = 1;
  std::optional<std::string> sha256_;
};

}  // namespace

Outcome<PackageTransferResult> transfer_package(const transfer::TransferPaths& paths, std::string_view download_url,
                                                const transfer::TransferContext& context,
                                                const PackageTransferOptions& options) {
  return PackageTransfer(paths, download_url, context, options).run();
}

}  // namespace ky::connections
