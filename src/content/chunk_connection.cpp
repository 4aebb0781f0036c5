/*
 * Fetches one request over an HTTP client, trying again until its bytes are in the sink or the
 * failure is final. fetch_one loops over attempt, which sends the GET from the first byte not yet
 * taken, checks the response head and leaves the body to receive; the step returned says whether
 * to go again, wait first, finish or give the request up. `got` belongs to the caller and carries
 * progress across attempts and connections. connect must have succeeded before fetch_one, because
 * attempt uses the client without checking it.
 */
#include "content/chunk_connection.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "connections/connection_worker.h"
#include "transfer/content_range.h"

namespace ky::content {
namespace {

using Milliseconds = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t retry_budget = 10;

}  // namespace

// `timing_` refers into the same context, which must outlive this connection.
ChunkConnection::ChunkConnection(const FetcherContext& context, int id)
    : context_(context), timing_(context.timing), id_(id) {}

// An existing client is kept whatever `ipv4` says, so a connection that switched routes stays
// there on later calls. The argument counts for a new connection or one whose client was dropped
// after a hand-back.
Outcome<void> ChunkConnection::connect(bool ipv4) {
  if (client_) return {};
  auto client = context_.build_client(ipv4);
  if (!client) {
    context_.log(fmt::format("Error al construir cliente HTTP: {}", client.error()));
    return fail(client.error());
  }
  client_ = std::move(*client);
  ipv4_route_ = ipv4;
  return {};
}

Outcome<FetchStep> ChunkConnection::fetch_one(const FetchRequest& request, std::uint64_t& got, ConnectionCrowd& crowd) {
  for (;;) {
    // With nothing left, attempt would form a range that ends before it starts. An open range has
    // no known length to compare.
    if (!open(request) && got == request.range.length) return FetchStep::done;
    if (context_.control.abort.load()) return aborted();
    auto step = attempt(request, got, crowd);
    if (!step) return fail(step.error());
    if (*step == FetchStep::handed_back) {
      client_.reset();  // the next start opens a fresh connection
      return step;
    }
    if (*step == FetchStep::done) return step;
    if (*step == FetchStep::after_wait) std::this_thread::sleep_for(wait_);
  }
}

// The old client is replaced once the new one exists, so a failed build leaves the present route
// usable.
bool ChunkConnection::switch_to_ipv4() {
  auto client = context_.build_client(true);
  if (!client) {
    context_.log(fmt::format("No se pudo activar IPv4: {}", client.error()));
    return false;
  }
  client_ = std::move(*client);
  ipv4_route_ = true;
  return true;
}

// `got` is left as it stands, so whichever connection takes the request next continues from there.
Outcome<FetchStep> ChunkConnection::hand_back(ConnectionCrowd& crowd) {
  crowd.extra_failed();
  return FetchStep::handed_back;
}

// `failure` is the final text, used once the budget is spent; `status` is a pattern that receives
// the retry number, and an empty one counts the retry without an event. With a budget of 10, the
// tenth failure in a row still waits and the eleventh ends the fetch.
Outcome<FetchStep> ChunkConnection::spend_retry(std::string failure, std::string_view status, std::string_view detail) {
  if (retry_count_ >= retry_budget) return fail(std::move(failure), FailureKind::network);
  ++retry_count_;
  if (!status.empty()) emit(fmt::format(fmt::runtime(status), retry_count_), detail);
  wait_ = timing_.retry_wait;
  return FetchStep::after_wait;
}

// The route switch costs no retry and sends again at once. If the IPv4 client cannot be built, the
// failure is charged as an ordinary retry.
Outcome<FetchStep> ChunkConnection::connection_failed(const std::string& reason, ConnectionCrowd& crowd) {
  if (extra()) return hand_back(crowd);
  context_.log(reason);
  if (!ipv4_route_ && switch_to_ipv4()) {
    context_.log("La descarga continuará mediante la ruta IPv4 compatible.");
    emit("RECUPERANDO CONEXIÓN MEDIANTE IPV4...", compact_error_text(reason));
    return FetchStep::again;
  }
  return spend_retry(fmt::format("Descarga abortada: {}", reason), "CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...",
                     compact_error_text(reason));
}

// An empty result lets attempt go on judging the response. That includes a 429 or 503 without a
// stated wait on connection 0, which attempt then fails as an unexpected status. An extra
// connection reports the usual retry wait instead and hands its request back.
std::optional<Outcome<FetchStep>> ChunkConnection::slowed_down(const platform::HttpResponseHead& head, ConnectionCrowd& crowd) {
  if ((head.status != 429 && head.status != 503) || (!extra() && !connections::retry_after(head))) {
    return std::nullopt;
  }
  const auto wait = connections::retry_after(head).value_or(timing_.retry_wait);
  crowd.slow_down(wait);
  if (extra()) return Outcome<FetchStep>(FetchStep::handed_back);
  if (retry_count_ >= retry_budget) {
    return Outcome<FetchStep>(fail(fmt::format("El servidor devolvió HTTP {} al pedir contenido.", head.status),
                              FailureKind::network));
  }
  ++retry_count_;
  const auto reason = fmt::format("El servidor pidió esperar {} s (HTTP {}).",
                                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), head.status);
  context_.log(reason);
  emit(fmt::format("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", retry_count_), reason);
  wait_ = wait;
  return Outcome<FetchStep>(FetchStep::after_wait);
}

Outcome<FetchStep> ChunkConnection::attempt(const FetchRequest& request, std::uint64_t& got, ConnectionCrowd& crowd) {
  const std::uint64_t first = request.range.first + got;
  // For a range at 1000 of length 500 with 200 bytes taken, the header asks for 1200-1499. For an
  // open range this end is a ceiling from `open_limit`, used to check the answer and not sent.
  const std::uint64_t last =
      open(request) ? request.range.first + request.open_limit - 1 : request.range.first + request.range.length - 1;
  // An unencoded body is asked for because offsets and lengths are counted in the object's own
  // bytes.
  platform::HttpRequest http{"GET", request.url, {{"Accept-Encoding", "identity"}}};
  if (open(request)) {
    if (first > 0) http.headers.push_back({"Range", fmt::format("bytes={}-", first)});
  } else {
    http.headers.push_back({"Range", fmt::format("bytes={}-{}", first, last)});
  }
  auto sent = client_->send(http);
  if (!sent) return connection_failed(fmt::format("Error HTTP de conexión: {}", sent.error()), crowd);
  std::unique_ptr<platform::HttpExchange> exchange = std::move(*sent);
  auto waited = exchange->wait_head(timing_.download_head);
  if (!waited || !*waited) {
    // The exchange ends before the failure is handled, as that may replace the client it came
    // from.
    exchange.reset();
    if (!waited) return connection_failed(fmt::format("Error HTTP de conexión: {}", waited.error()), crowd);
    return connection_failed("Tiempo agotado al conectar con el servidor.", crowd);
  }
  const platform::HttpResponseHead& head = **waited;
  if (auto slowed = slowed_down(head, crowd)) {
    exchange.reset();
    return std::move(*slowed);
  }
  // Bytes of the body before the ones wanted: a server that answers the
  // whole object (200) sends them, and they are passed over.
  std::uint64_t skip = 0;
  if (head.status == 200) {
    skip = first;
  } else if (head.status == 206) {
    const auto value = head.header("Content-Range");
    const auto range = value ? transfer::parse_content_range(*value) : std::nullopt;
    // The answer must start exactly at the byte asked for. A closed range may come back shorter:
    // receive then sees an early end, and the next attempt asks for the rest. An open range must
    // reach the object's end.
    if (!range || range->first != first || range->last < first || range->last > last ||
        (request.object_size && range->total != *request.object_size) ||
        (open(request) && range->last + 1 != range->total)) {
      return fail("El servidor respondió con un Content-Range inválido. Descarga bloqueada.", FailureKind::network);
    }
  } else {
    return fail(fmt::format("El servidor devolvió HTTP {} al pedir {}.", head.status, request.url),
                FailureKind::network);
  }
  const std::uint64_t wanted = last + 1 - first;
  // For bytes 1200-1499, a 206 may announce up to 300 bytes and a 200 up to 1500, or the whole
  // object when its known size matches.
  if (!open(request) && head.content_length && *head.content_length > skip + wanted &&
      !(head.status == 200 && request.object_size && *head.content_length == *request.object_size)) {
    return fail("El servidor intentó enviar más bytes de los esperados.", FailureKind::network);
  }
  return receive(*exchange, request, got, skip, crowd);
}

// The silence limit is waited out in slices of `abort_check`, so an abort, returned as nullopt, is
// noticed between them. The deadline is set on entry, so it restarts with each piece. Rounding up
// keeps a last fraction of a millisecond from becoming a zero wait.
std::optional<Outcome<platform::BodyRead>> ChunkConnection::wait_for_piece(platform::HttpExchange& exchange) {
  const auto deadline = Clock::now() + timing_.body_silence;
  for (;;) {
    const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
    auto piece = exchange.read_body(
        buffer_, std::clamp(left, Milliseconds(0), std::max(timing_.abort_check, Milliseconds(1))));
    if (!piece || piece->kind != platform::BodyRead::Kind::timed_out || Clock::now() >= deadline) return piece;
    if (context_.control.abort.load()) return std::nullopt;
  }
}

Outcome<FetchStep> ChunkConnection::receive(platform::HttpExchange& exchange, const FetchRequest& request,
                                            std::uint64_t& got, std::uint64_t skip, ConnectionCrowd& crowd) {
  buffer_.clear();
  for (;;) {
    // Nothing is read during a pause, and the silence limit does not run, since its deadline is
    // set after this loop. An abort ends the pause.
    while (context_.control.pause.load() && !context_.control.abort.load()) {
      std::this_thread::sleep_for(std::max(timing_.abort_check, Milliseconds(1)));
    }
    if (context_.control.abort.load()) return aborted();
    auto next = wait_for_piece(exchange);
    if (!next) return aborted();
    auto& piece = *next;
    if (!piece) {
      const std::string& error = piece.error();
      context_.log(fmt::format("Micro-corte durante la descarga: {}", error));
      if (extra()) return hand_back(crowd);
      return spend_retry(fmt::format("Descarga abortada por red: {}", error), "CONEXIÓN INTERRUMPIDA. RECONECTANDO...",
                         compact_error_text(error));
    }
    if (piece->kind == platform::BodyRead::Kind::timed_out) {
      context_.log("No se recibieron datos durante 30 segundos.");
      if (extra()) return hand_back(crowd);
      return spend_retry("Descarga abortada por inactividad de red.", "SIN DATOS. RECONECTANDO...",
                         "El progreso descargado permanece guardado");
    }
    if (piece->kind == platform::BodyRead::Kind::end) {
      // Without a known length, the end of the body is what completes an open range.
      if (open(request) || got == request.range.length) return FetchStep::done;
      context_.log(fmt::format("Respuesta terminada antes de tiempo: {} de {} bytes.", got, request.range.length));
      if (extra()) return hand_back(crowd);
      return spend_retry("El servidor cerró repetidamente descargas incompletas.", "", "");
    }
    std::span<const std::byte> bytes(buffer_);
    // With 1200 bytes to skip and pieces of 1000, the first piece is dropped whole and the second
    // loses 200, leaving 800 to be cut to the room left.
    const std::uint64_t passed = std::min<std::uint64_t>(skip, bytes.size());
    skip -= passed;
    bytes = bytes.subspan(static_cast<std::size_t>(passed));
    const std::uint64_t room = (open(request) ? request.open_limit : request.range.length) - got;
    if (open(request) && bytes.size() > room) {
      return fail(fmt::format("El servidor envió más de {} bytes en {}.", request.open_limit, request.url),
                  FailureKind::network);
    }
    // A whole object sent for a range: what follows the range is not ours.
    if (bytes.size() > room) bytes = bytes.first(static_cast<std::size_t>(room));
    if (!bytes.empty()) {
      if (auto taken = request.sink->take(bytes); !taken) return fail(taken.error());
      // Counted after the sink accepted them, so a resend starts right behind the last byte taken.
      got += bytes.size();
      // New bytes restore the full budget, so it limits failures in a row. Skipped bytes do not
      // get here.
      retry_count_ = 0;
      crowd.received(bytes.size(), first_);
      first_ = false;
    }
    buffer_.clear();
    // A full range is done without waiting for the body's end, which leaves the rest of a whole
    // object unread.
    if (!open(request) && got == request.range.length) return FetchStep::done;
  }
}

void ChunkConnection::emit(std::string_view status, std::string_view speed) const {
  emit_install_progress(context_.emitter, status, speed, context_.percent());
}

Outcome<FetchStep> ChunkConnection::aborted() {
  return fail(std::string(transfer::transfer_aborted_text), FailureKind::aborted);
}

}  // namespace ky::content
