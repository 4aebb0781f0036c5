#include "transfer/size_probe.h"

#include <fmt/format.h>

#include "transfer/content_range.h"

namespace ky::transfer {
namespace {

// A response head, or why there is none.
struct HeadOutcome {
  std::optional<platform::HttpResponseHead> head;
  bool timed_out = false;
  std::string error;
};

// Each response is dropped as soon as its head is known: the exchange dies
// here and its body is never read.
HeadOutcome request_head(platform::HttpsClient& client, platform::HttpRequest request, Milliseconds limit) {
  auto exchange = client.send(request);
  if (!exchange) return {std::nullopt, false, exchange.error()};
  auto head = (*exchange)->wait_head(limit);
  if (!head) return {std::nullopt, false, head.error()};
  if (!*head) return {std::nullopt, true, {}};
  return {std::move(*head), false, {}};
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

Outcome<std::uint64_t> probe_package_size(platform::HttpsClient& client, std::string_view download_url,
                                          const TransferTiming& timing) {
  const std::string url(download_url);
  std::string head_text;
  {
    const auto answer = request_head(client, {"HEAD", url, {}}, timing.probe_head);
    if (answer.timed_out) {
      head_text = "HEAD agotó el tiempo de espera";
    } else if (!answer.head) {
      head_text = fmt::format("HEAD no pudo conectar: {}", answer.error);
    } else if (!success(answer.head->status)) {
      head_text = fmt::format("HEAD respondió HTTP {}", answer.head->status);
    } else if (answer.head->content_length.value_or(0) > 0) {
      return *answer.head->content_length;
    } else {
      head_text = "HEAD respondió sin Content-Length";
    }
  }

  const auto answer =
      request_head(client, {"GET", url, {{"Range", "bytes=0-0"}, {"Accept-Encoding", "identity"}}}, timing.probe_range);
  if (answer.timed_out) {
    return fail(fmt::format("No se pudo consultar el paquete. {}. GET por rango agotó el tiempo.", head_text));
  }
  if (!answer.head) {
    return fail(fmt::format("No se pudo consultar el paquete. {}. GET por rango: {}", head_text, answer.error));
  }
  const auto& head = *answer.head;
  if (!success(head.status)) {
    return fail(fmt::format("No se pudo consultar el paquete. {}. GET por rango respondió HTTP {}.", head_text,
                            head.status));
  }
  const auto no_size = [&] {
    return fail(fmt::format("El servidor no informó el tamaño total del cliente. {}.", head_text));
  };
  if (head.status == 206) {
    const auto value = head.header("Content-Range");
    const auto range = value ? parse_content_range(*value) : std::nullopt;
    if (!range || range->first != 0 || range->last != 0 || range->total == 0) return no_size();
    return range->total;
  }
  // The server ignored the range and would send the whole package.
  if (head.content_length.value_or(0) > 0) return *head.content_length;
  return no_size();
}

}  // namespace ky::transfer
