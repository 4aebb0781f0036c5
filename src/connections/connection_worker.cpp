#include "connections/connection_worker.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "transfer/content_range.h"
#include "transfer/download_progress.h"
#include "transfer/partial_writer.h"

namespace ky::connections {
namespace {

using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::milliseconds;
constexpr std::uint32_t retry_budget = 10;
// A server's Retry-After is honoured up to this long.
constexpr Milliseconds longest_server_wait{60'000};

// What names this version of the file: a strong ETag, else Last-Modified.
std::string validator_of(const platform::HttpResponseHead& head) {
  if (const auto etag = head.header("ETag"); etag && !etag->starts_with("W/")) return std::string(*etag);
  if (const auto modified = head.header("Last-Modified")) return std::string(*modified);
  return {};
}

}  // namespace

std::optional<Milliseconds> retry_after(const platform::HttpResponseHead& head) {
  const auto value = head.header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return std::min<Milliseconds>(Milliseconds(std::uint64_t{seconds} * 1000), longest_server_wait);
}

ConnectionWorker::ConnectionWorker(int id, DownloadShared& shared, std::unique_ptr<platform::HttpsClient> client,
                                   bool ipv4, std::uint32_t retry_count)
    : id_(id), shared_(shared), client_(std::move(client)), ipv4_route_(ipv4), retry_count_(retry_count) {}

void ConnectionWorker::run() {
  std::optional<Failure> failure;
  bool aborted = false;
  while (auto claim = shared_.claim(id_)) {
    pos_ = claim->pos_at_claim;
    bool next = false;
    while (!next) {
      if (pos_ >= shared_.segment_end(*claim)) break;
      auto end = attempt(*claim);
      if (!end) {
        if (end.error().kind() == FailureKind::aborted) {
          aborted = true;
        } else if (!extra() || end.error().kind() == FailureKind::disk) {
          failure = end.error();
        }
        shared_.release(*claim);
        shared_.ended(id_, failure, aborted);
        return;
      }
      switch (*end) {
        case AttemptEnd::again: break;
        case AttemptEnd::after_wait: std::this_thread::sleep_for(wait_); break;
        case AttemptEnd::next_range: next = true; break;
        case AttemptEnd::stop:
          shared_.release(*claim);
          shared_.ended(id_, std::nullopt, false);
          return;
      }
    }
    shared_.release(*claim);
  }
  shared_.ended(id_, std::nullopt, false);
}

Outcome<ConnectionWorker::AttemptEnd> ConnectionWorker::hand_back(Claim& claim) {
  (void)claim;
  shared_.extra_failed();
  return AttemptEnd::stop;
}

// No response head: switch route once, or spend one retry.
Outcome<ConnectionWorker::AttemptEnd> ConnectionWorker::connection_failed(const std::string& reason) {
  if (extra()) return AttemptEnd::stop;
  shared_.log(reason);
  if (!ipv4_route_) {
    auto client = shared_.build_client(true);
    if (client) {
      client_ = std::move(*client);
      ipv4_route_ = true;
      shared_.log("La descarga continuará mediante la ruta IPv4 compatible.");
      shared_.retrying("RECUPERANDO CONEXIÓN MEDIANTE IPV4...", compact_error_text(reason));
      return AttemptEnd::again;
    }
    shared_.log(fmt::format("No se pudo activar IPv4: {}", client.error()));
  }
  if (retry_count_ >= retry_budget) return fail(fmt::format("Descarga abortada: {}", reason), FailureKind::network);
  ++retry_count_;
  shared_.retrying(fmt::format("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", retry_count_),
                   compact_error_text(reason));
  wait_ = shared_.timing().retry_wait;
  return AttemptEnd::after_wait;
}

Outcome<ConnectionWorker::AttemptEnd> ConnectionWorker::attempt(Claim& claim) {
  const std::uint64_t size = shared_.size();
  const std::uint64_t end = shared_.segment_end(claim);
  platform::HttpRequest request{"GET", std::string(shared_.url()), {{"Accept-Encoding", "identity"}}};
  const bool ranged = pos_ > 0 || end < size;
  if (ranged) {
    // One range per request; the open form when it runs to the end.
    request.headers.push_back({"Range", end < size ? fmt::format("bytes={}-{}", pos_, end - 1)
                                                   : fmt::format("bytes={}-", pos_)});
    if (auto known = shared_.validator(); !known.empty()) request.headers.push_back({"If-Range", std::move(known)});
  }
  auto sent = client_->send(request);
  if (!sent) return connection_failed(fmt::format("Error HTTP de conexión: {}", sent.error()));
  std::unique_ptr<platform::HttpExchange> exchange = std::move(*sent);
  auto waited = exchange->wait_head(shared_.timing().download_head);
  if (!waited || !*waited) {
    exchange.reset();  // abandoned before the client may be replaced
    if (!waited) return connection_failed(fmt::format("Error HTTP de conexión: {}", waited.error()));
    return connection_failed("Tiempo agotado al conectar con el servidor.");
  }
  auto judged = judge(**waited, claim, ranged, end);
  if (!judged || *judged != AttemptEnd::again) return judged;
  shared_.requesting(claim, (**waited).status == 200 ? size : end);
  if (auto ready = shared_.prepare(); !ready) return fail(ready.error());
  return receive(*exchange, claim);
}

// Whether the body may be read (`again`), or how the attempt ends.
Outcome<ConnectionWorker::AttemptEnd> ConnectionWorker::judge(const platform::HttpResponseHead& head, Claim& claim,
                                                              bool ranged, std::uint64_t request_end) {
  const std::uint64_t size = shared_.size();
  const int status = head.status;
  if ((status == 429 || status == 503) && (extra() || retry_after(head))) {
    const auto wait = retry_after(head).value_or(shared_.timing().retry_wait);
    shared_.slow_down(wait);
    if (extra()) return AttemptEnd::stop;
    // The server asked for a pause: it is waited out and counts as a retry.
    if (retry_count_ >= retry_budget) {
      return fail(fmt::format("El servidor rechazó la reanudación con HTTP {}.", status), FailureKind::network);
    }
    ++retry_count_;
    const auto reason = fmt::format("El servidor pidió esperar {} s (HTTP {}).",
                                    std::chrono::duration_cast<std::chrono::seconds>(wait).count(), status);
    shared_.log(reason);
    shared_.retrying(fmt::format("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", retry_count_), reason);
    wait_ = wait;
    return AttemptEnd::after_wait;
  }
  const std::string validator = validator_of(head);
  if (!ranged && status != 200) {
    return fail(fmt::format("El servidor devolvió HTTP {} al iniciar la descarga.", status), FailureKind::network);
  }
  if (status == 200 && (ranged || !shared_.seen_validator(validator))) {
    // The whole file came back: ranges are ignored here, or (after
    // If-Range) the file is another one now. Either way it starts over.
    if (extra()) {
      shared_.ranges_refused();
      return AttemptEnd::stop;
    }
    if (ranged) shared_.log("El servidor ignoró Range; reiniciando el archivo parcial desde cero.");
    if (auto restarted = shared_.restart(validator); !restarted) return fail(restarted.error());
    auto again = shared_.claim(id_);
    if (!again) return AttemptEnd::stop;
    claim = *again;
    pos_ = 0;
  } else if (status == 200) {
    // The whole file, as asked.
  } else if (status != 206) {
    if (extra()) {
      shared_.ranges_refused();
      return AttemptEnd::stop;
    }
    return fail(fmt::format("El servidor rechazó la reanudación con HTTP {}.", status), FailureKind::network);
  } else {
    const auto value = head.header("Content-Range");
    const auto range = value ? transfer::parse_content_range(*value) : std::nullopt;
    if (!range || range->first != pos_ || range->first > range->last || range->last >= request_end ||
        range->total != size) {
      if (extra()) {
        shared_.ranges_refused();
        return AttemptEnd::stop;
      }
      return fail("El servidor respondió con un Content-Range inválido. Descarga bloqueada.", FailureKind::network);
    }
    if (!shared_.seen_validator(validator)) {
      // Ranges of another file than the bytes on disk: all of it again.
      shared_.log("El paquete cambió en el servidor; se descarga de nuevo desde el principio.");
      if (auto restarted = shared_.restart(validator); !restarted) return fail(restarted.error());
      return extra() ? AttemptEnd::stop : AttemptEnd::next_range;
    }
  }
  const std::uint64_t remaining = (status == 200 ? size : request_end) - pos_;
  if (head.content_length && *head.content_length > remaining) {
    if (extra()) return hand_back(claim);
    return fail("El servidor intentó enviar más bytes de los esperados.", FailureKind::network);
  }
  return AttemptEnd::again;
}

Outcome<void> ConnectionWorker::flush(Claim& claim) {
  if (buffer_.empty()) return {};
  auto written = shared_.write(claim, buffer_offset_, buffer_);
  if (!written) return fail(written.error());
  buffer_offset_ += buffer_.size();
  buffer_.clear();
  return {};
}

Outcome<ConnectionWorker::AttemptEnd> ConnectionWorker::receive(platform::HttpExchange& exchange, Claim& claim) {
  const auto& timing = shared_.timing();
  buffer_.clear();
  buffer_.reserve(transfer::write_buffer_capacity);
  buffer_offset_ = pos_;
  flush_threshold_ = transfer::initial_flush_threshold;
  const std::uint64_t attempt_start_bytes = pos_;
  const auto attempt_start = shared_.now();
  bool calibrated = false;
  bool first = true;
  // Every way out writes what the buffer holds first (or drops it, for a
  // failed write), so no received byte is lost to a retry.
  const auto stop_with = [&](Outcome<AttemptEnd> end) -> Outcome<AttemptEnd> {
    if (auto flushed = flush(claim); !flushed) {
      shared_.unwritten(claim, buffer_.size());
      buffer_.clear();
      return fail(flushed.error());
    }
    return end;
  };
  for (;;) {
    if (shared_.control().pause.load()) pause_wait();
    if (shared_.control().abort.load()) {
      (void)flush(claim);
      return fail(std::string(transfer::transfer_aborted_text), FailureKind::aborted);
    }
    if (!shared_.keep_going(id_)) return stop_with(AttemptEnd::stop);
    const std::uint64_t end = shared_.segment_end(claim);
    if (pos_ >= end) return stop_with(AttemptEnd::next_range);

    const std::size_t before = buffer_.size();
    auto next = wait_for_piece(exchange);
    if (!next) {
      (void)flush(claim);
      return fail(std::string(transfer::transfer_aborted_text), FailureKind::aborted);
    }
    auto& piece = *next;
    if (!piece) {
      const std::string& error = piece.error();
      if (extra()) return stop_with(hand_back(claim));
      shared_.log(fmt::format("Micro-corte durante la descarga: {}", error));
      if (auto flushed = flush(claim); !flushed) return fail(flushed.error());
      if (retry_count_ >= retry_budget) {
        return fail(fmt::format("Descarga abortada por red: {}", error), FailureKind::network);
      }
      ++retry_count_;
      shared_.retrying("CONEXIÓN INTERRUMPIDA. RECONECTANDO...", compact_error_text(error));
      wait_ = timing.retry_wait;
      return AttemptEnd::after_wait;
    }
    if (piece->kind == platform::BodyRead::Kind::timed_out) {
      if (extra()) return stop_with(hand_back(claim));
      shared_.log("No se recibieron datos durante 30 segundos.");
      if (auto flushed = flush(claim); !flushed) return fail(flushed.error());
      if (retry_count_ >= retry_budget) return fail("Descarga abortada por inactividad de red.", FailureKind::network);
      ++retry_count_;
      shared_.retrying("SIN DATOS. RECONECTANDO...", "El progreso descargado permanece guardado");
      wait_ = timing.retry_wait;
      return AttemptEnd::after_wait;
    }
    if (piece->kind == platform::BodyRead::Kind::end) {
      if (auto flushed = flush(claim); !flushed) return fail(flushed.error());
      if (pos_ >= shared_.segment_end(claim)) return AttemptEnd::next_range;
      if (extra()) return hand_back(claim);
      shared_.log(fmt::format("Respuesta terminada antes de tiempo: {} de {} bytes.", pos_, shared_.size()));
      if (retry_count_ >= retry_budget) {
        return fail("El servidor cerró repetidamente descargas incompletas.", FailureKind::network);
      }
      ++retry_count_;
      wait_ = timing.retry_wait;
      return AttemptEnd::after_wait;
    }

    std::uint64_t size = piece->size;
    if (size > end - pos_) {
      if (end == shared_.size()) {
        buffer_.resize(before);
        if (extra()) return stop_with(hand_back(claim));
        // What the buffer held before this piece is dropped as well: the
        // server is not trusted with it.
        shared_.unwritten(claim, buffer_.size());
        buffer_.clear();
        return fail("La descarga excedió el tamaño informado por el servidor.", FailureKind::network);
      }
      // Another connection took the rest of this range: keep what is ours.
      buffer_.resize(before + static_cast<std::size_t>(end - pos_));
      size = end - pos_;
    }
    pos_ += size;
    retry_count_ = 0;
    shared_.piece(claim, pos_, size, first);
    first = false;

    const auto now = shared_.now();
    if (!calibrated && now - attempt_start >= timing.calibration_after) {
      const double mb = static_cast<double>(pos_ - attempt_start_bytes) / Seconds(now - attempt_start).count() /
                        transfer::bytes_per_mb;
      if (mb > 15.0) {
        flush_threshold_ = transfer::fast_flush_threshold;
      } else if (mb < 2.0) {
        flush_threshold_ = transfer::slow_flush_threshold;
      }
      if (!extra()) shared_.log(fmt::format("Calibración de descarga: {:.1f} MB/s", mb));
      calibrated = true;
    }
    if (buffer_.size() >= flush_threshold_) {
      if (auto flushed = flush(claim); !flushed) {
        shared_.log(fmt::format("Error escribiendo bloque en disco: {}", flushed.error()));
        return fail(fmt::format("Error crítico de disco: {}", flushed.error()), FailureKind::disk);
      }
    }
  }
}

// The next piece of the body (appended to the buffer), its end, or a
// silence as long as the stall limit; nullopt when the abort flag went up
// meanwhile, so the buffered bytes reach the disk at once.
std::optional<Outcome<platform::BodyRead>> ConnectionWorker::wait_for_piece(platform::HttpExchange& exchange) {
  using Clock = std::chrono::steady_clock;
  const auto& timing = shared_.timing();
  const auto deadline = Clock::now() + timing.body_silence;
  for (;;) {
    const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
    auto piece = exchange.read_body(buffer_, std::clamp(left, Milliseconds(0), std::max(timing.abort_check, Milliseconds(1))));
    if (!piece || piece->kind != platform::BodyRead::Kind::timed_out || Clock::now() >= deadline) return piece;
    if (shared_.control().abort.load()) return std::nullopt;
    if (!shared_.keep_going(id_)) return Outcome<platform::BodyRead>(platform::BodyRead{platform::BodyRead::Kind::data, 0});
  }
}

// The response stays unread and its connection open while paused; the
// pause is slept in short slices so an abort is acted on at once.
void ConnectionWorker::pause_wait() {
  using Clock = std::chrono::steady_clock;
  const auto& timing = shared_.timing();
  auto& control = shared_.control();
  while (control.pause.load() && !control.abort.load()) {
    const auto step_end = Clock::now() + timing.pause_step;
    while (!control.abort.load() && Clock::now() < step_end) {
      std::this_thread::sleep_for(std::clamp(std::chrono::ceil<Milliseconds>(step_end - Clock::now()),
                                             Milliseconds(1), std::max(timing.abort_check, Milliseconds(1))));
    }
  }
}

}  // namespace ky::connections
