// The HTTPS client on libcurl's multi interface (OpenSSL on the host,
// Schannel on Windows): the caller's thread drives the transfer only while
// it waits for a head or a body piece, so a caller that stops asking leaves
// the connection open and unread, and every wait has the caller's own limit.
#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/curl/curl_trust.h"
#include "platform/https_client.h"
#include "platform/response_heads.h"

namespace ky::platform {
namespace {

// The host of the URL the transfer is at now (a redirect may have changed
// it), as libcurl itself reads the URL; an IPv6 address without its
// brackets, "" when there is none.
std::string effective_host(CURL* handle) {
  const char* address = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &address) != CURLE_OK || address == nullptr) return {};
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* part = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || part == nullptr) {
    return {};
  }
  std::string host(part);
  curl_free(part);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

using Clock = std::chrono::steady_clock;

// A piece handed to the caller gathers what the connection has ready, up to
// this much, so a fast line is not one event per TLS record. (One perform
// may bring more; the piece is then cut at max_body_piece.)
constexpr std::size_t gather_target = 256 * 1024;
// The client sets no limit of its own; libcurl insists on some connect
// limit, so it gets one no caller will ever reach.
constexpr long connect_limit_ms = 24L * 60 * 60 * 1000;

// The multi handle of one client, shared with its exchanges so that a
// finished transfer's message reaches the exchange it belongs to.
struct Multi {
  CURLM* handle = curl_multi_init();
  std::map<CURL*, CURLcode> finished;
  ~Multi() { curl_multi_cleanup(handle); }

  Outcome<void> perform() {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(handle, &running); code != CURLM_OK) {
      return fail(curl_multi_strerror(code));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle, &left)) {
      if (message->msg == CURLMSG_DONE) finished[message->easy_handle] = message->data.result;
    }
    return {};
  }

  void poll(Clock::duration limit) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    curl_multi_poll(handle, nullptr, 0, static_cast<int>(std::clamp<long long>(ms, 0, 60'000)), nullptr);
  }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

Outcome<ListPtr> make_list(const std::vector<std::string>& lines) {
  ListPtr list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

class CurlExchange final : public HttpExchange {
 public:
  CurlExchange(std::shared_ptr<Multi> multi, EasyPtr easy, ListPtr headers, ListPtr resolve)
      : multi_(std::move(multi)), easy_(std::move(easy)), headers_(std::move(headers)), resolve_(std::move(resolve)) {}

  ~CurlExchange() override {
    curl_multi_remove_handle(multi_->handle, easy_.get());
    multi_->finished.erase(easy_.get());
  }

  // Callbacks and the error buffer point at this object, which therefore
  // never moves once the transfer is attached.
  Outcome<void> attach() {
    curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_.get(), CURLOPT_HEADERFUNCTION, &CurlExchange::on_header);
    curl_easy_setopt(easy_.get(), CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, &CurlExchange::on_body);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, this);
    if (const CURLMcode code = curl_multi_add_handle(multi_->handle, easy_.get()); code != CURLM_OK) {
      return fail(curl_multi_strerror(code));
    }
    return {};
  }

  Outcome<std::optional<HttpResponseHead>> wait_head(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto step = step_transfer(); !step) return fail(step.error());
      if (head_) return std::optional<HttpResponseHead>(*head_);
      if (done_) return fail(done_error());
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::optional<HttpResponseHead>();
      multi_->poll(left);
    }
  }

  Outcome<BodyRead> read_body(std::vector<std::byte>& into, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    // Bytes kept from before (they came with the head, or beyond the last
    // piece's bound) go out first.
    if (kept_from_ < kept_.size()) {
      const std::size_t size = std::min(max_body_piece, kept_.size() - kept_from_);
      const auto from = kept_.begin() + static_cast<std::ptrdiff_t>(kept_from_);
      into.insert(into.end(), from, from + static_cast<std::ptrdiff_t>(size));
      kept_from_ += size;
      return BodyRead{BodyRead::Kind::data, size};
    }
    kept_.clear();
    kept_from_ = 0;
    // While the caller's buffer is set, the body callback appends to it.
    into_ = &into;
    piece_ = 0;
    const struct Unset {
      CurlExchange& self;
      ~Unset() { self.into_ = nullptr; }
    } unset{*this};
    for (;;) {
      // Bytes already appended are always reported: the caller counts on the
      // buffer holding exactly what it was told. A failure then shows on
      // the next call.
      if (auto step = step_transfer(); !step && piece_ == 0) return fail(step.error());
      // Keep collecting while the connection has more ready right now.
      while (piece_ > 0 && piece_ < gather_target && !done_) {
        const auto before = piece_;
        if (auto step = step_transfer(); !step || piece_ == before) break;
      }
      if (piece_ > 0) return BodyRead{BodyRead::Kind::data, piece_};
      if (done_) {
        if (result_ != CURLE_OK) return fail(done_error());
        return BodyRead{BodyRead::Kind::end, 0};
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return BodyRead{BodyRead::Kind::timed_out, 0};
      multi_->poll(left);
    }
  }

 private:
  Outcome<void> step_transfer() {
    if (done_) return {};
    if (auto performed = multi_->perform(); !performed) return performed;
    if (const auto found = multi_->finished.find(easy_.get()); found != multi_->finished.end()) {
      done_ = true;
      result_ = found->second;
    }
    return {};
  }

  std::string done_error() const {
    if (!refusal_.empty()) return refusal_;
    if (result_ == CURLE_OK) return "the server closed the connection without an answer";
    const std::string words = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(result_));
    // The player reads why first, in Spanish; the library's own words
    // follow for whoever helps them.
    if (is_tls_failure(result_)) return fmt::format("No se pudo establecer una conexión segura con el servidor: {}", words);
    return words;
  }

  static bool is_tls_failure(CURLcode code) {
    switch (code) {
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_SHUTDOWN_FAILED: return true;
      default: return false;
    }
  }

  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* self) {
    auto& exchange = *static_cast<CurlExchange*>(self);
    const std::string_view line(data, size);
    // Each response may come on a new connection (a redirect to another
    // host): its certificate is checked before anything of it is used.
    if (line.starts_with("HTTP/")) {
      const std::string host = effective_host(exchange.easy_.get());
      if (auto trusted = curl_trust::check_connection(exchange.easy_.get(), host); !trusted) {
        exchange.refusal_ = trusted.error();
        return 0;  // ends the transfer
      }
    }
    if (exchange.heads_.add_line(line)) exchange.finish_head();
    return size;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* self) {
    auto& exchange = *static_cast<CurlExchange*>(self);
    // Only the final response's body is the caller's; a redirect's is not.
    if (!exchange.head_) return size;
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    std::size_t direct = 0;
    if (exchange.into_ != nullptr) {
      direct = std::min(size, max_body_piece - exchange.piece_);
      exchange.into_->insert(exchange.into_->end(), bytes, bytes + direct);
      exchange.piece_ += direct;
    }
    exchange.kept_.insert(exchange.kept_.end(), bytes + direct, bytes + size);
    return size;
  }

  void finish_head() {
    HeadReading reading;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &reading.status);
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_COUNT, &reading.redirects_followed);
    curl_off_t length = -1;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) reading.declared_length = static_cast<std::uint64_t>(length);
    if (auto head = heads_.finish(reading)) head_ = std::move(head);
  }

  std::shared_ptr<Multi> multi_;
  EasyPtr easy_;
  ListPtr headers_;
  ListPtr resolve_;
  char error_[CURL_ERROR_SIZE] = {};
  std::string refusal_;  // the certificate check's answer, when it refused
  ResponseHeads heads_;
  std::optional<HttpResponseHead> head_;
  std::vector<std::byte>* into_ = nullptr;  // the caller's buffer during read_body
  std::size_t piece_ = 0;                   // bytes appended to it by this read_body
  std::vector<std::byte> kept_;             // body bytes not handed out yet
  std::size_t kept_from_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(HttpsClientSettings settings)
      : settings_(std::move(settings)), multi_(std::make_shared<Multi>()) {}

  bool valid() const { return multi_->handle != nullptr; }

  Outcome<std::unique_ptr<HttpExchange>> send(const HttpRequest& request) override {
    EasyPtr easy(curl_easy_init());
    if (!easy) return fail("could not create a transfer handle");
    CURL* handle = easy.get();
    std::vector<std::string> header_lines;
    for (const auto& header : request.headers) header_lines.push_back(fmt::format("{}: {}", header.name, header.value));
    auto headers = make_list(header_lines);
    if (!headers) return fail(headers.error());
    ListPtr resolve;
    if (settings_.address_override) {
      const auto& pin = *settings_.address_override;
      std::string addresses;
      for (const auto& address : pin.ipv4_addresses) addresses += (addresses.empty() ? "" : ",") + address;
      auto list = make_list({fmt::format("{}:{}:{}", pin.host, pin.port, addresses)});
      if (!list) return fail(list.error());
      resolve = std::move(*list);
      curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
      curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    }
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_followed_redirects);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_trust::configure(handle);
    if (request.method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    auto exchange = std::make_unique<CurlExchange>(multi_, std::move(easy), std::move(*headers), std::move(resolve));
    if (auto attached = exchange->attach(); !attached) return fail(attached.error());
    return std::unique_ptr<HttpExchange>(std::move(exchange));
  }

 private:
  HttpsClientSettings settings_;
  std::shared_ptr<Multi> multi_;
};

class CurlClientFactory final : public HttpsClientFactory {
 public:
  Outcome<std::unique_ptr<HttpsClient>> create(const HttpsClientSettings& settings) override {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) return fail(curl_easy_strerror(init));
    if (settings.address_override && settings.address_override->ipv4_addresses.empty()) {
      return fail("no address to connect to");
    }
    auto client = std::make_unique<CurlClient>(settings);
    if (!client->valid()) return fail("could not create a transfer set");
    return std::unique_ptr<HttpsClient>(std::move(client));
  }
};

}  // namespace

HttpsClientFactory& system_https_client_factory() {
  static CurlClientFactory factory;
  return factory;
}

}  // namespace ky::platform
