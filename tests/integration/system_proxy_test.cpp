// kyctl fetch with the proxy the environment names (https_proxy, as the
// user's settings are on the host): the download goes through a tunnel the
// proxy opens to the package's host, by name, and arrives whole.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/https_servers.h"
#include "support/loopback_helper.h"
#include "support/temp_dir.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

TEST(SystemProxy, TheDownloadGoesThroughTheProxyTheEnvironmentNames) {
  IsolatedHome home;
  TempDir source;
  const std::string package = package_bytes(2 * 1024 * 1024);
  write_file(source / "cliente.tar.zst", package);
  NginxServer nginx(source.path());
  TempDir target;
  const fs::path record = target / "tunnels.txt";
  LoopbackHelper proxy("connect_proxy.py", {"--record", record.string()});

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
