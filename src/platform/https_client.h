#pragma once
// The HTTPS client the package transfer talks through. A request is sent at
// once; its response head and then its body are waited for in separate
// steps, each with a limit the caller chooses, so the caller owns every time
// limit (the client has none of its own). Certificates are always verified
// against the system's trust store (on the host, plus the file named by
// SSL_CERT_FILE).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"

namespace ky::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET" or "HEAD"
  std::string url;
  std::vector<HttpHeader> headers;
};

struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;
  // The body length the response declares (for HEAD, the length a GET would
  // bring), when it declares one.
  std::optional<std::uint64_t> content_length;

  // The first header of that name (ASCII case-insensitive), value trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct BodyRead {
  enum class Kind { data, end, timed_out };
  Kind kind = Kind::end;
  std::size_t size = 0;  // for `data`: how many bytes were appended, never 0
};

inline constexpr std::size_t max_body_piece = 1024 * 1024;

// One request and its response. Dropping it abandons the response and
// closes its connection if the body was not read to the end. An exchange
// must not outlive the client that sent it.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  // The final response head (interim answers and followed redirects are
  // skipped). nullopt: none arrived within `limit`. Errors are the client's
  // description of what failed.
  virtual Outcome<std::optional<HttpResponseHead>> wait_head(std::chrono::milliseconds limit) = 0;
  // Appends the next piece of the body (at most `max_body_piece` bytes) to
  // `into`; or reports its end, or `timed_out` when nothing arrived within
  // `limit`. Only after the head arrived. The caller owns the buffer, so the
  // bytes are copied once on their way from the connection to it. While the
  // caller does not ask, nothing is read and the connection stays open.
  virtual Outcome<BodyRead> read_body(std::vector<std::byte>& into, std::chrono::milliseconds limit) = 0;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Starts the request; never waits for the network. Errors are the
  // client's description (an unusable URL, for example).
  virtual Outcome<std::unique_ptr<HttpExchange>> send(const HttpRequest& request) = 0;
};

// Connections to `host` on `port` go only to these addresses, in this order;
// the name is never looked up again. TLS still verifies the certificate for
// `host`, and the Host header keeps it.
struct AddressOverride {
  std::string host;
  std::uint16_t port = 443;
  std::vector<std::string> ipv4_addresses;  // dotted-decimal
};

struct HttpsClientSettings {
  std::string user_agent;
  std::optional<AddressOverride> address_override;
};

class HttpsClientFactory {
 public:
  virtual ~HttpsClientFactory() = default;
  // Errors are the library's description of what could not be set up.
  virtual Outcome<std::unique_ptr<HttpsClient>> create(const HttpsClientSettings& settings) = 0;
};

// The operating system's HTTPS client.
HttpsClientFactory& system_https_client_factory();

}  // namespace ky::platform
