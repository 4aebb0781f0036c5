#include "transfer/download_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/system_error.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/machine_info.h"
#include "securelog/secure_log.h"
#include "transfer/content_range.h"
#include "transfer/download_client.h"
#include "transfer/download_progress.h"
#include "transfer/package_digest.h"
#include "transfer/partial_writer.h"
#include "transfer/size_probe.h"

namespace ky::transfer {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint32_t retry_budget = 10;

// How an attempt (one download request) ended, when the transfer goes on.
enum class AttemptEnd {
  again,       // straight to the next request
  after_wait,  // the next request after the retry wait
  complete,    // every byte is in the partial file
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

class PackageTransfer {
 public:
  PackageTransfer(const TransferPaths& paths, std::string_view download_url, const TransferContext& context)
      : paths_(paths), url_(download_url), context_(context), timing_(context.timing) {}

  Outcome<TransferredPackage> run() {
    if (context_.hash_package) {
      auto hasher = PipelinedSha256::make(write_buffer_capacity);
      if (!hasher) return fail(hasher.error());
      hasher_ = std::move(*hasher);
    }
    auto client = context_.build_client(false);
    if (!client) {
      log(fmt::format("Error al construir cliente HTTP: {}", client.error()));
      return fail(client.error());
    }
    client_ = std::move(*client);
    if (auto probed = probe_size(); !probed) return fail(probed.error());
    decide_resume();
    if (auto room = check_room(); !room) return fail(room.error());
    for (;;) {
      if (downloaded_ == package_size_) return complete();
      auto end = attempt();
      if (!end) return fail(end.error());
      if (*end == AttemptEnd::complete) return complete();
      if (*end == AttemptEnd::after_wait) std::this_thread::sleep_for(timing_.retry_wait);
    }
  }

 private:
  void log(std::string_view line) const { securelog::write_log_line(paths_.folder, line); }

  void emit(std::string_view status, std::string_view speed, double progress) const {
    emit_install_progress(context_.emitter, status, speed, progress);
  }

  double percent() const { return download_percent(downloaded_, package_size_); }

  // The one-way switch to the IPv4 compatibility route. A failed build is
  // logged and leaves the current client in place.
  bool switch_to_ipv4() {
    auto client = context_.build_client(true);
    if (!client) {
      log(fmt::format("No se pudo activar IPv4: {}", client.error()));
      return false;
    }
    client_ = std::move(*client);
    ipv4_route_ = true;
    return true;
  }

  Outcome<void> probe_size() {
    for (;;) {
      auto size = probe_package_size(*client_, url_, timing_);
      if (size) {
        retry_count_ = 0;
        package_size_ = *size;
        log(fmt::format("Servidor Cloudflare disponible. Paquete remoto: {} bytes.", package_size_));
        return {};
      }
      const std::string& error = size.error();
      if (!ipv4_route_ && switch_to_ipv4()) {
        log("Activando ruta de compatibilidad IPv4 para Cloudflare.");
        emit("CAMBIANDO A CONEXIÓN COMPATIBLE IPV4...", compact_error_text(error), 0.0);
        continue;
      }
      if (retry_count_ >= retry_budget) return fail(fmt::format("No se pudo conectar con Cloudflare: {}", error), FailureKind::network);
      ++retry_count_;
      emit(fmt::format("EL SERVIDOR NO RESPONDE, RECONECTANDO ({}/10)...", retry_count_),
           fmt::format("{} · PROGRESO CONSERVADO", compact_error_text(error)), 0.0);
      std::this_thread::sleep_for(timing_.retry_wait);
    }
  }

  // Hashes the first `length` bytes of a file found on disk, before any
  // byte is added to it. A file that cannot be read is not vouched for:
  // false, and the hasher starts over.
  bool hash_on_disk(const fs::path& path, std::uint64_t length) {
    if (!hasher_ || length == 0) return true;
    if (auto hashed = hash_file_prefix(path, length, *hasher_); !hashed) {
      log(fmt::format("No se pudo leer {} para calcular su SHA-256: {}", path_to_utf8_lossy(path.filename()),
                      hashed.error()));
      (void)hasher_->finish();
      return false;
    }
    return true;
  }

  void decide_resume() {
    std::error_code error;
    if (fs::exists(paths_.package, error)) {
      const auto size = fs::file_size(paths_.package, error);
      if (!error && size == package_size_ && hash_on_disk(paths_.package, package_size_)) {
        already_complete_ = true;
        remove_quietly(paths_.partial);
        remove_quietly(paths_.obsolete_state);
        downloaded_ = package_size_;
      } else {
        remove_quietly(paths_.package);
      }
    }
    if (!already_complete_) {
      remove_quietly(paths_.obsolete_state);
      downloaded_ = 0;
      if (fs::exists(paths_.partial, error)) {
        const auto size = fs::file_size(paths_.partial, error);
        if (!error && size > package_size_) {
          remove_quietly(paths_.partial);
        } else if (!error) {
          downloaded_ = size;
        }
      }
      // An unreadable partial file is written again from its first byte.
      if (!hash_on_disk(paths_.partial, downloaded_)) downloaded_ = 0;
    }
    if (downloaded_ > 0 && downloaded_ < package_size_) {
      log(fmt::format("Reanudando instalación previa. Bytes en disco: {}", downloaded_));
    }
    window_start_ = context_.now();
    window_bytes_ = 0.0;
    speed_ = 0.0;
  }

  // A size the server claims that the disk cannot hold fails now, before a
  // byte is fetched, instead of when the disk runs full. What the system
  // cannot say stops nothing.
  Outcome<void> check_room() {
    if (already_complete_ || downloaded_ >= package_size_) return {};
    const std::uint64_t needed = package_size_ - downloaded_;
    const auto available = context_.available_space ? context_.available_space(paths_.folder)
                                                    : Outcome<std::uint64_t>(fail(std::string()));
    if (!available || *available >= needed) return {};
    constexpr double gigabyte = 1024.0 * 1024.0 * 1024.0;
    auto text = fmt::format(fmt::runtime(no_room_text), static_cast<double>(needed) / gigabyte,
                            static_cast<double>(*available) / gigabyte);
    log(text);
    return fail(std::move(text), FailureKind::disk);
  }

  // No response head: switch route once, or spend one retry.
  Outcome<AttemptEnd> connection_failed(const std::string& reason) {
    log(reason);
    if (!ipv4_route_ && switch_to_ipv4()) {
      log("La descarga continuará mediante la ruta IPv4 compatible.");
      emit("RECUPERANDO CONEXIÓN MEDIANTE IPV4...", compact_error_text(reason), percent());
      return AttemptEnd::again;
    }
    if (retry_count_ >= retry_budget) return fail(fmt::format("Descarga abortada: {}", reason), FailureKind::network);
    ++retry_count_;
    emit(fmt::format("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", retry_count_), compact_error_text(reason),
         percent());
    return AttemptEnd::after_wait;
  }

  // Whether the partial file starts again from its beginning, or a failure.
  Outcome<bool> judge_status(const platform::HttpResponseHead& head, std::uint64_t range_start) {
    if (range_start == 0) {
      if (head.status == 200) return true;
      return fail(fmt::format("El servidor devolvió HTTP {} al iniciar la descarga.", head.status), FailureKind::network);
    }
    if (head.status == 200) {
      log("El servidor ignoró Range; reiniciando el archivo parcial desde cero.");
      downloaded_ = 0;
      return true;
    }
    if (head.status != 206) return fail(fmt::format("El servidor rechazó la reanudación con HTTP {}.", head.status), FailureKind::network);
    const auto value = head.header("Content-Range");
    const auto range = value ? parse_content_range(*value) : std::nullopt;
    if (!range || range->first != range_start || range->first > range->last || range->last >= package_size_ ||
        range->total != package_size_) {
      return fail("El servidor respondió con un Content-Range inválido. Descarga bloqueada.", FailureKind::network);
    }
    return false;
  }

  Outcome<AttemptEnd> attempt() {
    const std::uint64_t range_start = downloaded_;
    platform::HttpRequest request{"GET", std::string(url_), {{"Accept-Encoding", "identity"}}};
    if (range_start > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", range_start)});

    auto sent = client_->send(request);
    if (!sent) return connection_failed(fmt::format("Error HTTP de conexión: {}", sent.error()));
    std::unique_ptr<platform::HttpExchange> exchange = std::move(*sent);
    auto waited = exchange->wait_head(timing_.download_head);
    if (!waited || !*waited) {
      // The request is abandoned before the client may be replaced.
      exchange.reset();
      if (!waited) return connection_failed(fmt::format("Error HTTP de conexión: {}", waited.error()));
      return connection_failed("Tiempo agotado al conectar con el servidor.");
    }
    const platform::HttpResponseHead& head = **waited;

    auto restart = judge_status(head, range_start);
    if (!restart) return fail(restart.error());
    const std::uint64_t remaining = package_size_ > downloaded_ ? package_size_ - downloaded_ : 0;
    if (head.content_length && *head.content_length > remaining) {
      return fail("El servidor intentó enviar más bytes de los esperados.", FailureKind::network);
    }
    // Starting the file again starts its digest again.
    if (*restart && hasher_) (void)hasher_->finish();
    auto writer = PartialWriter::open(paths_.partial, *restart, hasher_.get());
    if (!writer) {
      log(fmt::format("Fallo al abrir archivo parcial: {}", writer.error()));
      return fail(writer.error());
    }
    return receive(*exchange, *writer);
  }

  // The body of an attempt, piece by piece, until the attempt ends.
  Outcome<AttemptEnd> receive(platform::HttpExchange& exchange, PartialWriter& writer) {
    const std::uint64_t attempt_start_bytes = downloaded_;
    const auto attempt_start = context_.now();
    bool calibrated = false;
    for (;;) {
      if (context_.control.pause.load()) pause_wait();
      if (context_.control.abort.load()) return abort_transfer(writer);
      auto next = wait_for_piece(exchange, writer.buffer());
      if (!next) return abort_transfer(writer);
      auto& piece = *next;
      if (!piece) {
        const std::string& error = piece.error();
        log(fmt::format("Micro-corte durante la descarga: {}", error));
        if (auto flushed = writer.flush(); !flushed) return fail(flushed.error());
        if (retry_count_ >= retry_budget) return fail(fmt::format("Descarga abortada por red: {}", error), FailureKind::network);
        ++retry_count_;
        emit("CONEXIÓN INTERRUMPIDA. RECONECTANDO...", compact_error_text(error), percent());
        return AttemptEnd::after_wait;
      }
      if (piece->kind == platform::BodyRead::Kind::timed_out) {
        log("No se recibieron datos durante 30 segundos.");
        if (auto flushed = writer.flush(); !flushed) return fail(flushed.error());
        if (retry_count_ >= retry_budget) return fail("Descarga abortada por inactividad de red.", FailureKind::network);
        ++retry_count_;
        emit("SIN DATOS. RECONECTANDO...", "El progreso descargado permanece guardado", percent());
        return AttemptEnd::after_wait;
      }
      if (piece->kind == platform::BodyRead::Kind::end) {
        if (auto flushed = writer.flush(); !flushed) return fail(flushed.error());
        if (downloaded_ >= package_size_) return AttemptEnd::complete;
        log(fmt::format("Respuesta terminada antes de tiempo: {} de {} bytes.", downloaded_, package_size_));
        if (retry_count_ >= retry_budget) return fail("El servidor cerró repetidamente descargas incompletas.", FailureKind::network);
        ++retry_count_;
        return AttemptEnd::after_wait;
      }

      // The piece is already at the end of the write buffer.
      const std::uint64_t size = piece->size;
      if (size > package_size_ - downloaded_) return fail("La descarga excedió el tamaño informado por el servidor.", FailureKind::network);
      downloaded_ += size;
      retry_count_ = 0;
      window_bytes_ += static_cast<double>(size);

      const auto now = context_.now();
      if (!calibrated && now - attempt_start >= timing_.calibration_after) {
        calibrate(writer, static_cast<double>(downloaded_ - attempt_start_bytes) /
                              Seconds(now - attempt_start).count() / bytes_per_mb);
        calibrated = true;
      }
      if (writer.flush_due()) {
        if (auto flushed = writer.flush(); !flushed) {
          log(fmt::format("Error escribiendo bloque en disco: {}", flushed.error()));
          return fail(fmt::format("Error crítico de disco: {}", flushed.error()), FailureKind::disk);
        }
      }
      if (const Seconds elapsed = now - window_start_; elapsed >= timing_.speed_window) {
        speed_ = window_bytes_ / elapsed.count();
        window_bytes_ = 0.0;
        window_start_ = now;
      }
      emit_download_progress(context_.emitter, downloaded_, package_size_, speed_);
    }
  }

  // The next piece of the body (appended to `buffer`), its end, or a silence
  // of `body_silence`.
  // The wait goes in steps so that an abort raised meanwhile (nullopt) is
  // acted on at once: the page ends the process shortly after raising it,
  // and the buffered bytes must be on disk by then.
  std::optional<Outcome<platform::BodyRead>> wait_for_piece(platform::HttpExchange& exchange,
                                                           std::vector<std::byte>& buffer) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timing_.body_silence;
    for (;;) {
      const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
      auto piece =
          exchange.read_body(buffer, std::clamp(left, Milliseconds(0), std::max(timing_.abort_check, Milliseconds(1))));
      if (!piece || piece->kind != platform::BodyRead::Kind::timed_out || Clock::now() >= deadline) return piece;
      if (context_.control.abort.load()) return std::nullopt;
    }
  }

  // Chooses the write size for the rest of the attempt from its speed so far.
  void calibrate(PartialWriter& writer, double mb_per_second) const {
    if (mb_per_second > 15.0) {
      writer.set_flush_threshold(fast_flush_threshold);
    } else if (mb_per_second < 2.0) {
      writer.set_flush_threshold(slow_flush_threshold);
    }
    log(fmt::format("Calibración de descarga: {:.1f} MB/s", mb_per_second));
  }

  // The response stays unread and its connection open while paused.
  void pause_wait() {
    // Each pause step is slept in short slices: an abort raised meanwhile is
    // acted on well within the 200 ms the page gives it before the process
    // ends, so the buffered bytes still reach the disk.
    using Clock = std::chrono::steady_clock;
    while (context_.control.pause.load() && !context_.control.abort.load()) {
      const auto step_end = Clock::now() + timing_.pause_step;
      while (!context_.control.abort.load() && Clock::now() < step_end) {
        std::this_thread::sleep_for(
            std::clamp(std::chrono::ceil<Milliseconds>(step_end - Clock::now()), Milliseconds(1),
                       std::max(timing_.abort_check, Milliseconds(1))));
      }
      window_start_ = context_.now();
    }
  }

  Outcome<AttemptEnd> abort_transfer(PartialWriter& writer) const {
    log("Instalación abortada. Guardando progreso parcial...");
    (void)writer.flush();
    return fail(std::string(transfer_aborted_text), FailureKind::aborted);
  }

  Outcome<TransferredPackage> complete() {
    log("Descarga completada al 100%");
    TransferredPackage done;
    if (hasher_) {
      auto digest = hasher_->finish();
      if (!digest) return fail(fmt::format("No se pudo calcular el SHA-256 del paquete: {}", digest.error()));
      done.sha256 = platform::sha256_hex(*digest);
    }
    if (already_complete_) return done;
    emit("DESCARGA COMPLETADA. PREPARANDO CLIENTE...", "INICIANDO DESCOMPRESIÓN", 70.0);
    // Through the port: long paths and a scanner holding the file a moment
    // are Windows' business there.
    if (auto renamed = platform::rename_replacing(paths_.partial, paths_.package); !renamed) {
      return fail(fmt::format("No se pudo preparar el paquete descargado: {}", renamed.error()), FailureKind::disk);
    }
    remove_quietly(paths_.obsolete_state);
    log("Paquete de Cloudflare descargado completamente.");
    return done;
  }

  const TransferPaths& paths_;
  std::string_view url_;
  const TransferContext& context_;
  const TransferTiming& timing_;

  std::unique_ptr<platform::HttpsClient> client_;
  std::unique_ptr<PipelinedSha256> hasher_;  // only when the context asks for the digest
  bool ipv4_route_ = false;
  std::uint32_t retry_count_ = 0;
  std::uint64_t package_size_ = 0;
  std::uint64_t downloaded_ = 0;
  bool already_complete_ = false;
  std::chrono::steady_clock::time_point window_start_{};
  double window_bytes_ = 0.0;
  double speed_ = 0.0;
};

}  // namespace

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

Outcome<TransferredPackage> transfer_package(const TransferPaths& paths, std::string_view download_url,
                                             const TransferContext& context) {
  return PackageTransfer(paths, download_url, context).run();
}

}  // namespace ky::transfer
