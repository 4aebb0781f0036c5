#pragma once
// Real TLS on loopback for the transfer tests: a test CA made at run time,
// nginx as the honest package server, and our scripted fault server.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/strict_json.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ky::test {

struct TestCertificates {
  std::filesystem::path ca;        // the test CA (PEM)
  std::filesystem::path other_ca;  // a CA that signed nothing the servers use
  std::filesystem::path server_cert;  // for localhost, ky-cdn.test and 127.0.0.1, signed by `ca`
  std::filesystem::path server_key;
};

// Made with openssl once per test program.
const TestCertificates& test_certificates();

// Sets (or, with nullopt, removes) an environment variable for the object's
// lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A loopback TCP port nothing listens on at the moment of the call.
std::uint16_t unused_port();

// tests/support/fault_server.py serving `package` by `scenario` (a JSON
// list of answers; see the script).
class FaultServer {
 public:
  FaultServer(const std::filesystem::path& package, const Json& scenario);
  std::uint16_t port() const { return port_; }
  // https://localhost:{port}/cliente.tar.zst
  std::string url() const;
  // Every request received so far, in order of arrival.
  std::vector<Json> requests() const;
  // Waits until the server went silent after `count` stalls in a body.
  bool wait_for_stalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::vector<Json> records() const;
  TempDir dir_;
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// nginx serving the files of `root` over TLS with the test certificate;
// `extra` goes into its server block as it is ("limit_rate 2m;").
class NginxServer {
 public:
  // With `count_bytes`, every answer is logged, for body_bytes_sent;
  // `directives` go into the server block (a rate limit, say).
  explicit NginxServer(const std::filesystem::path& root, bool count_bytes = false, const std::string& directives = "");
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& file) const;
  // The body bytes of every answer so far, and the answers (status, bytes,
  // URI per line); nginx writes each line once the answer is sent.
  std::uint64_t body_bytes_sent() const;
  std::vector<std::string> answers() const;

 private:
  TempDir dir_;
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace ky::test
