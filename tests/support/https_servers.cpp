#include "support/https_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace ky::test {
namespace {

namespace fs = std::filesystem;

void run_or_throw(const std::string& command) {
  const auto result = run_command(command + " 2>&1");
  if (result.status != 0) throw std::runtime_error(command + "\n" + result.out);
}

// A CA (with its own config, so the system's openssl.cnf does not matter)
// and a server certificate it signed.
void make_ca(const fs::path& dir, const std::string& name) {
  write_file(dir / (name + ".cnf"),
             "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
             "[dn]\nCN = " + name + "\n"
             "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n");
  const auto at = [&](const std::string& file) { return shell_quote((dir / file).string()); };
  run_or_throw(fmt::format("openssl req -x509 -config {} -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout {} -out {} -days 3",
                           at(name + ".cnf"), at(name + ".key"), at(name + ".pem")));
}

TestCertificates make_certificates(const fs::path& dir) {
  make_ca(dir, "ky-test-ca");
  make_ca(dir, "ky-other-ca");
  const auto at = [&](const std::string& file) { return shell_quote((dir / file).string()); };
  write_file(dir / "server.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n");
  write_file(dir / "server.ext",
             "subjectAltName = DNS:localhost, DNS:ky-cdn.test, IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
             "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n");
  run_or_throw(fmt::format("openssl req -new -config {} -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout {} -out {}",
                           at("server.cnf"), at("server.key"), at("server.csr")));
  run_or_throw(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -set_serial 2 -days 3 -extfile {} -out {}",
                           at("server.csr"), at("ky-test-ca.pem"), at("ky-test-ca.key"), at("server.ext"),
                           at("server.pem")));
  return {dir / "ky-test-ca.pem", dir / "ky-other-ca.pem", dir / "server.pem", dir / "server.key"};
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

void replace_all(std::string& text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

}  // namespace

const TestCertificates& test_certificates() {
  // Removed at exit by the process that made it only: a death test's child
  // also runs exit handlers, and must not take the files from its parent.
  static const pid_t owner = ::getpid();
  static TempDir* dir = [] {
    std::atexit([] {
      if (::getpid() == owner) delete dir;
    });
    return new TempDir;
  }();
  static const TestCertificates certificates = make_certificates(dir->path());
  return certificates;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

FaultServer::FaultServer(const fs::path& package, const Json& scenario) {
  const auto& certificates = test_certificates();
  write_file(dir_ / "scenario.json", scenario.dump());
  process_.emplace(std::vector<std::string>{
      "python3", std::string(KY_SOURCE_DIR) + "/tests/support/fault_server.py", "--cert",
      certificates.server_cert.string(), "--key", certificates.server_key.string(), "--package", package.string(),
      "--scenario", (dir_ / "scenario.json").string(), "--record", (dir_ / "record.jsonl").string()});
  const auto line = process_->read_stdout_line();
  if (!line || !line->starts_with("PORT ")) {
    process_->finish();
    throw std::runtime_error("fault server did not start: " + process_->stderr_text());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

std::string FaultServer::url() const { return fmt::format("https://localhost:{}/cliente.tar.zst", port_); }

std::vector<Json> FaultServer::records() const {
  std::vector<Json> out;
  std::istringstream lines(read_file(dir_ / "record.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // A line the server is still writing does not parse yet.
    auto record = Json::parse(line, nullptr, false);
    if (!record.is_discarded()) out.push_back(std::move(record));
  }
  return out;
}

std::vector<Json> FaultServer::requests() const {
  std::vector<Json> out;
  for (auto& record : records()) {
    if (record.contains("request")) out.push_back(std::move(record));
  }
  return out;
}

bool FaultServer::wait_for_stalls(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t stalls = 0;
    for (const auto& record : records()) stalls += record.contains("stalled") ? 1 : 0;
    if (stalls >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

NginxServer::NginxServer(const fs::path& root, bool count_bytes, const std::string& directives) {
  const auto& certificates = test_certificates();
  const std::string config = read_file(fs::path(KY_SOURCE_DIR) / "tests/support/nginx.conf.in");
  // A port picked now may be taken before nginx binds it: try a few.
  for (int round = 0; round < 5; ++round) {
    port_ = unused_port();
    std::string text = config;
    replace_all(text, "@DIR@", dir_.path().string());
    replace_all(text, "@PORT@", std::to_string(port_));
    replace_all(text, "@CERT@", certificates.server_cert.string());
    replace_all(text, "@KEY@", certificates.server_key.string());
    replace_all(text, "@ROOT@", root.string());
    replace_all(text, "@EXTRA@", directives);
    if (count_bytes) replace_all(text, "access_log off;", "access_log " + (dir_ / "access.log").string() + " counted;");
    write_file(dir_ / "nginx.conf", text);
    process_.emplace(std::vector<std::string>{"nginx", "-p", dir_.path().string(), "-c",
                                              (dir_ / "nginx.conf").string(), "-e",
                                              (dir_ / "error.log").string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !process_->exited()) {
      if (accepts_connections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_.reset();
  }
  throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

std::vector<std::string> NginxServer::answers() const {
  std::vector<std::string> lines;
  std::istringstream in(fs::exists(dir_ / "access.log") ? read_file(dir_ / "access.log") : std::string());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::uint64_t NginxServer::body_bytes_sent() const {
  std::uint64_t total = 0;
  for (const auto& line : answers()) {
    std::istringstream fields(line);
    int status = 0;
    std::uint64_t bytes = 0;
    fields >> status >> bytes;
    total += bytes;
  }
  return total;
}

std::string NginxServer::url(const std::string& file) const {
  return fmt::format("https://localhost:{}/{}", port_, file);
}

}  // namespace ky::test
