#pragma once
// A package transfer over real TLS on loopback: the fault server (or nginx)
// with the test CA trusted through SSL_CERT_FILE, and the real client
// builder with the system's resolver and HTTPS client.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "connections/package_transfer.h"
#include "support/https_servers.h"
#include "support/transfer_fixture.h"
#include "transfer/download_client.h"

namespace ky::test {

// {"HEAD", "GET", "GET bytes=100-"}: each request as the server saw it.
inline std::vector<std::string> request_lines(const std::vector<Json>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) {
    std::string line = request["method"].get<std::string>();
    if (request["headers"].contains("range")) line += " " + request["headers"]["range"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// `text` with {} replaced by from..to, one entry each.
inline std::vector<std::string> numbered(std::string_view text, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    std::string line(text);
    line.replace(line.find("{}"), 2, std::to_string(i));
    out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> repeated(const std::string& text, int count) {
  return std::vector<std::string>(static_cast<std::size_t>(count), text);
}

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class WireTransferTest : public TransferTest {
 protected:
  // Starts the fault server on a package of `size` bytes with `answers`.
  void serve(std::size_t size, const Json& answers) {
    write_package(size);
    server_.emplace(source_ / "package.bin", answers);
    config_.download_url = server_->url();
  }

  void write_package(std::size_t size) {
    package_ = package_bytes(size);
    write_file(source_ / "package.bin", package_);
  }

  transfer::ClientBuilder builder() {
    return [this](bool ipv4_only) {
      ++builds_[ipv4_only ? 1 : 0];
      return transfer::build_download_client(ipv4_only, config_, ports());
    };
  }

  // Every transfer over the wire also works out the package's digest, so
  // each scenario checks it against what the served bytes hash to.
  Outcome<transfer::TransferredPackage> run() {
    auto hashing = context(builder());
    hashing.hash_package = true;
    auto result = connections::transfer_package(paths(), config_.download_url, hashing, {.policy = policy_, .on_prefix = {}});
    if (!result) return fail(result.error());
    most_connections_ = result->most_connections;
    return result->package;
  }

  connections::ConnectionPolicy policy_{};
  unsigned most_connections_ = 0;
  ScopedEnvironment trust_{"SSL_CERT_FILE", test_certificates().ca.string()};
  TempDir source_;
  std::string package_;
  std::optional<FaultServer> server_;
  config::RuntimeInstallerConfig config_ = config::default_config();
  transfer::ClientPorts ports() const { return {*resolver_, platform::system_https_client_factory()}; }

  platform::Resolver* resolver_ = &platform::system_resolver();
  std::array<int, 2> builds_{};  // normal, IPv4-only
};

}  // namespace ky::test
