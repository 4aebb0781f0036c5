// kyctl fetch with the proxy the environment names (https_proxy, as the
// user's settings are on the host): the download goes through a tunnel the
// proxy opens to the package's host, by name, and arrives whole.
#include <signal.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/https_servers.h"
#include "support/temp_dir.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

class ConnectProxy {
 public:
  explicit ConnectProxy(const fs::path& record) {
    process_.emplace(std::vector<std::string>{"python3", std::string(KY_SOURCE_DIR) + "/tests/support/connect_proxy.py",
                                              "--record", record.string()});
    const auto line = process_->read_stdout_line();
    if (!line || !line->starts_with("PORT ")) throw std::runtime_error("proxy did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }
  ~ConnectProxy() { process_->signal(SIGKILL); }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

TEST(SystemProxy, TheDownloadGoesThroughTheProxyTheEnvironmentNames) {
  IsolatedHome home;
  TempDir source;
  const std::string package = package_bytes(2 * 1024 * 1024);
  write_file(source / "cliente.tar.zst", package);
  NginxServer nginx(source.path());
  TempDir target;
  const fs::path record = target / "tunnels.txt";
  ConnectProxy proxy(record);

  ChildProcess kyctl({KYCTL_PATH, "fetch", "--target", (target / "descarga").string(), "--url",
                      fmt::format("https://localhost:{}/cliente.tar.zst", nginx.port())},
                     {{"SSL_CERT_FILE", test_certificates().ca.string()},
                      {"https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port())},
                      {"no_proxy", ""}, {"NO_PROXY", ""}});
  ASSERT_EQ(kyctl.finish(), 0) << kyctl.stderr_text();
  EXPECT_EQ(read_file(target / "descarga" / "cliente.tar.zst"), package);
  // The proxy was asked for the host by its name: it resolves it itself.
  const std::string tunnels = read_file(record);
  EXPECT_NE(tunnels.find(fmt::format("CONNECT localhost:{}\n", nginx.port())), std::string::npos) << tunnels;
}

}  // namespace
}  // namespace ky::test
