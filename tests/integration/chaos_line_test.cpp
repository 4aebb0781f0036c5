// kyctl fetch against nginx through a line that misbehaves at random:
// resets at random offsets, stalls (now and then longer than the silence
// limit), tiny pieces and slow stretches. Every run ends with the exact
// package, or with the product's own failure text and a partial file that
// is a true beginning of the package, which the next run continues from.
// Never a wrong package reported as complete.
//   KY_CHAOS_DOWNLOADS  how many downloads (default 3; scripts/soak runs 30)
//   KY_CHAOS_SIZE_MB    the package's size (default 8; scripts/soak: 50)
//   KY_CHAOS_SEED       the first run's seed, the next runs' the following
//                       numbers (each failing run prints its seed). Unset,
//                       the runs take the same seeds every time, so that a
//                       test run fails or passes alike; scripts/soak draws
//                       new ones.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/https_servers.h"
#include "support/loopback_helper.h"
#include "support/partial_check.h"
#include "support/temp_dir.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : fallback;
}

std::size_t lines_in(const fs::path& file) {
  std::istringstream text(read_file(file));
  std::size_t count = 0;
  for (std::string line; std::getline(text, line);) ++count;
  return count;
}

TEST(ChaosLine, EveryDownloadEndsWithTheExactPackageOrAResumableFailure) {
  const std::uint64_t downloads = setting("KY_CHAOS_DOWNLOADS", 3);
  const std::uint64_t size = setting("KY_CHAOS_SIZE_MB", 8) * 1024 * 1024;
  const std::uint64_t first_seed = setting("KY_CHAOS_SEED", 20261218);
  IsolatedHome home;
  TempDir source;
  const std::string package = package_bytes(size);
  write_file(source / "cliente.tar.zst", package);
  NginxServer nginx(source.path());

  for (std::uint64_t run = 0; run < downloads; ++run) {
    const std::string seed = std::to_string(first_seed + run);
    SCOPED_TRACE("replay with KY_CHAOS_SEED=" + seed + " KY_CHAOS_DOWNLOADS=1");
    TempDir target;
    const fs::path record = target / "faults.txt";
    LoopbackHelper proxy("chaos_proxy.py", {"--upstream", std::to_string(nginx.port()), "--seed", seed, "--record",
                                            record.string(), "--long-stall", "1500"});
    const fs::path folder = target / "descarga";
    bool complete = false;
    // A run whose retry budget runs out is started again, as the player
    // would; each must leave a partial file the next one continues from.
    for (int attempt = 0; attempt < 30 && !complete; ++attempt) {
      ChildProcess kyctl({KYCTL_PATH, "fetch", "--target", folder.string(), "--url",
                          fmt::format("https://localhost:{}/cliente.tar.zst", proxy.port()), "--wait", "retry=20",
                          "--wait", "silence=1000", "--wait", "head=3000", "--connections", "8,200,262144"},
                         {{"SSL_CERT_FILE", test_certificates().ca.string()}});
      const int status = kyctl.finish();
      if (status == 0) {
        ASSERT_EQ(read_file(folder / "cliente.tar.zst"), package) << "a wrong package reported as complete";
        complete = true;
        break;
      }
      ASSERT_EQ(status, 1) << kyctl.stderr_text();
      // The product's own words, not a crash or a library's bare text.
      const std::string text = kyctl.stderr_text();
      ASSERT_TRUE(text.find("Descarga abortada") != std::string::npos ||
                  text.find("No se pudo conectar con Cloudflare") != std::string::npos ||
                  text.find("El servidor cerró repetidamente") != std::string::npos)
          << text;
      ASSERT_EQ(partial_problem(folder, package), "");
    }
    EXPECT_TRUE(complete) << "thirty attempts did not complete the download";
    EXPECT_GE(lines_in(record), 20u) << "the line misbehaved too little to count";
  }
}

}  // namespace
}  // namespace ky::test
