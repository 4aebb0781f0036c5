#include "content/chunk_fetcher.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "transfer/content_range.h"

namespace ky::content {
namespace {

using Milliseconds = std::chrono::milliseconds;
constexpr std::uint32_t retry_budget = 10;

enum class Step { again, after_wait, done };

class HttpsFetcher final : public ChunkFetcher {
 public:
  explicit HttpsFetcher(FetcherContext context) : context_(std::move(context)), timing_(context_.timing) {}

  Outcome<void> fetch(std::span<const FetchRequest> requests) override {
    if (!client_) {
      auto client = context_.build_client(false);
      if (!client) {
        context_.log(fmt::format("Error al construir cliente HTTP: {}", client.error()));
        return fail(client.error());
      }
      client_ = std::move(*client);
    }
    for (const auto& request : requests) {
      if (auto fetched = fetch_one(request); !fetched) return fetched;
    }
    return {};
  }

 private:
  void emit(std::string_view status, std::string_view speed) const {
    emit_install_progress(context_.emitter, status, speed, context_.percent());
  }

  bool switch_to_ipv4() {
    auto client = context_.build_client(true);
    if (!client) {
      context_.log(fmt::format("No se pudo activar IPv4: {}", client.error()));
      return false;
    }
    client_ = std::move(*client);
    ipv4_route_ = true;
    return true;
  }

  Outcome<void> fetch_one(const FetchRequest& request) {
    std::uint64_t got = 0;
    for (;;) {
      if (!open(request) && got == request.range.length) return {};
      if (context_.control.abort.load()) return aborted();
      auto step = attempt(request, got);
      if (!step) return fail(step.error());
      if (*step == Step::done) return {};
      if (*step == Step::after_wait) std::this_thread::sleep_for(timing_.retry_wait);
    }
  }

  static bool open(const FetchRequest& request) { return request.range.length == 0; }

  static Outcome<void> aborted() {
    return fail(std::string(transfer::transfer_aborted_text), FailureKind::aborted);
  }

  Outcome<Step> connection_failed(const std::string& reason) {
    context_.log(reason);
    if (!ipv4_route_ && switch_to_ipv4()) {
      context_.log("La descarga continuará mediante la ruta IPv4 compatible.");
      emit("RECUPERANDO CONEXIÓN MEDIANTE IPV4...", compact_error_text(reason));
      return Step::again;
    }
    if (retry_count_ >= retry_budget) return fail(fmt::format("Descarga abortada: {}", reason), FailureKind::network);
    ++retry_count_;
    emit(fmt::format("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", retry_count_), compact_error_text(reason));
    return Step::after_wait;
  }

  Outcome<Step> attempt(const FetchRequest& request, std::uint64_t& got) {
    const std::uint64_t first = request.range.first + got;
    const std::uint64_t last =
        open(request) ? request.range.first + request.open_limit - 1 : request.range.first + request.range.length - 1;
    platform::HttpRequest http{"GET", request.url, {{"Accept-Encoding", "identity"}}};
    if (open(request)) {
      if (first > 0) http.headers.push_back({"Range", fmt::format("bytes={}-", first)});
    } else {
      http.headers.push_back({"Range", fmt::format("bytes={}-{}", first, last)});
    }
    auto sent = client_->send(http);
    if (!sent) return connection_failed(fmt::format("Error HTTP de conexión: {}", sent.error()));
    std::unique_ptr<platform::HttpExchange> exchange = std::move(*sent);
    auto waited = exchange->wait_head(timing_.download_head);
    if (!waited || !*waited) {
      exchange.reset();
      if (!waited) return connection_failed(fmt::format("Error HTTP de conexión: {}", waited.error()));
      return connection_failed("Tiempo agotado al conectar con el servidor.");
    }
    const platform::HttpResponseHead& head = **waited;
    // Bytes of the body before the ones wanted: a server that answers the
    // whole object (200) sends them, and they are passed over.
    std::uint64_t skip = 0;
    if (head.status == 200) {
      skip = first;
    } else if (head.status == 206) {
      const auto value = head.header("Content-Range");
      const auto range = value ? transfer::parse_content_range(*value) : std::nullopt;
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
    if (!open(request) && head.content_length && *head.content_length > skip + wanted &&
        !(head.status == 200 && request.object_size && *head.content_length == *request.object_size)) {
      return fail("El servidor intentó enviar más bytes de los esperados.", FailureKind::network);
    }
    return receive(*exchange, request, got, skip);
  }

  Outcome<Step> receive(platform::HttpExchange& exchange, const FetchRequest& request, std::uint64_t& got,
                        std::uint64_t skip) {
    buffer_.clear();
    for (;;) {
      while (context_.control.pause.load() && !context_.control.abort.load()) {
        std::this_thread::sleep_for(std::max(timing_.abort_check, Milliseconds(1)));
      }
      if (context_.control.abort.load()) return fail(aborted().error());
      auto next = wait_for_piece(exchange);
      if (!next) return fail(aborted().error());
      auto& piece = *next;
      if (!piece) {
        const std::string& error = piece.error();
        context_.log(fmt::format("Micro-corte durante la descarga: {}", error));
        if (retry_count_ >= retry_budget) {
          return fail(fmt::format("Descarga abortada por red: {}", error), FailureKind::network);
        }
        ++retry_count_;
        emit("CONEXIÓN INTERRUMPIDA. RECONECTANDO...", compact_error_text(error));
        return Step::after_wait;
      }
      if (piece->kind == platform::BodyRead::Kind::timed_out) {
        context_.log("No se recibieron datos durante 30 segundos.");
        if (retry_count_ >= retry_budget) return fail("Descarga abortada por inactividad de red.", FailureKind::network);
        ++retry_count_;
        emit("SIN DATOS. RECONECTANDO...", "El progreso descargado permanece guardado");
        return Step::after_wait;
      }
      if (piece->kind == platform::BodyRead::Kind::end) {
        if (open(request) || got == request.range.length) return Step::done;
        context_.log(fmt::format("Respuesta terminada antes de tiempo: {} de {} bytes.", got, request.range.length));
        if (retry_count_ >= retry_budget) {
          return fail("El servidor cerró repetidamente descargas incompletas.", FailureKind::network);
        }
        ++retry_count_;
        return Step::after_wait;
      }
      std::span<const std::byte> bytes(buffer_);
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
        got += bytes.size();
        retry_count_ = 0;
      }
      buffer_.clear();
      if (!open(request) && got == request.range.length) return Step::done;
    }
  }

  std::optional<Outcome<platform::BodyRead>> wait_for_piece(platform::HttpExchange& exchange) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timing_.body_silence;
    for (;;) {
      const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
      auto piece = exchange.read_body(
          buffer_, std::clamp(left, Milliseconds(0), std::max(timing_.abort_check, Milliseconds(1))));
      if (!piece || piece->kind != platform::BodyRead::Kind::timed_out || Clock::now() >= deadline) return piece;
      if (context_.control.abort.load()) return std::nullopt;
    }
  }

  FetcherContext context_;
  const transfer::TransferTiming& timing_;
  std::unique_ptr<platform::HttpsClient> client_;
  bool ipv4_route_ = false;
  std::uint32_t retry_count_ = 0;
  std::vector<std::byte> buffer_;
};

}  // namespace

std::unique_ptr<ChunkFetcher> make_https_fetcher(const FetcherContext& context) {
  return std::make_unique<HttpsFetcher>(context);
}

}  // namespace ky::content
