// kyctl fetch, the transfer as a process of its own: recovery on a bad
// line, Ctrl+C, and a run killed outright then started again.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

class KyctlFetch : public ::testing::Test {
 protected:
  void serve(std::size_t size, const std::string& answers) {
    package_ = package_bytes(size);
    write_file(source_ / "package.bin", package_);
    server_.emplace(source_ / "package.bin", Json::parse(answers));
  }

  std::unique_ptr<ChildProcess> fetch(std::vector<std::string> waits = {}) {
    std::vector<std::string> argv = {KYCTL_PATH, "fetch", "--target", target_.path().string(), "--url",
                                     server_->url(), "--progress", "bar"};
    for (auto& wait : waits) argv.insert(argv.end(), {"--wait", std::move(wait)});
    return std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{
                                                    {"SSL_CERT_FILE", test_certificates().ca.string()}});
  }

  fs::path package_path() const { return target_ / "cliente.tar.zst"; }
  fs::path partial_path() const { return target_ / "cliente.tar.zst.part"; }

  IsolatedHome home_;  // the child inherits it: the log's key stays in it
  TempDir source_;
  TempDir target_;
  std::string package_;
  std::optional<FaultServer> server_;
};

TEST_F(KyctlFetch, RecoversFromAnEarlyEndAndAStallWithAnIdenticalPackage) {
  serve(1'000'000, R"([{"serve": true},
      {"status": 200, "slice": [0, 1000000], "close_after": 300000},
      {"serve": true, "stall_after": 200000},
      {"serve": true}])");
  auto kyctl = fetch({"silence=400", "retry=1"});
  ASSERT_EQ(kyctl->finish(), 0) << kyctl->stderr_text();
  EXPECT_EQ(kyctl->stdout_text(), package_path().string() + "\n");
  EXPECT_EQ(read_file(package_path()), package_);
  EXPECT_THAT(request_lines(server_->requests()),
              ElementsAre("HEAD", "GET", "GET bytes=300000-", "GET bytes=500000-"));
  const auto lines = log_messages(target_.path());
  EXPECT_THAT(lines, Contains("Respuesta terminada antes de tiempo: 300000 de 1000000 bytes."));
  EXPECT_THAT(lines, Contains("No se recibieron datos durante 30 segundos."));
  EXPECT_THAT(kyctl->stderr_text(), ::testing::HasSubstr("SIN DATOS. RECONECTANDO..."));
  EXPECT_THAT(kyctl->stderr_text(), ::testing::ContainsRegex("[0-9]+ eventos de progreso en"));
}

// Standard error is a pipe: plain lines, each a phase or a further 10 %,
// without the terminal's carriage returns and escape codes.
TEST_F(KyctlFetch, APipeGetsAPlainLineAPhaseAndEveryTenPercent) {
  serve(4'000'000, R"([{"serve": true}, {"serve": true}])");
  ChildProcess kyctl({KYCTL_PATH, "fetch", "--target", target_.path().string(), "--url", server_->url()},
                     {{"SSL_CERT_FILE", test_certificates().ca.string()}});
  ASSERT_EQ(kyctl.finish(), 0) << kyctl.stderr_text();
  const std::string text = kyctl.stderr_text();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << text;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The download's lines: its first, then one a decade, up to 70 %.
  std::vector<int> decades;
  for (const auto& line : lines) {
    if (line.find("DESCARGANDO CLIENTE: ") == std::string::npos) continue;
    decades.push_back(std::stoi(line) / 10);
  }
  ASSERT_GE(decades.size(), 2u) << text;
  for (std::size_t i = 1; i < decades.size(); ++i) EXPECT_GT(decades[i], decades[i - 1]) << text;
  EXPECT_LE(decades.size(), 8u) << text;
  EXPECT_THAT(lines, Contains(" 70.0% DESCARGA COMPLETADA. PREPARANDO CLIENTE... | INICIANDO DESCOMPRESIÓN")) << text;
}

TEST_F(KyctlFetch, CtrlCWritesWhatArrivedAndExitsZero) {
  // 400,000 bytes stay below the first write threshold: only the abort
  // path can put them on disk.
  serve(1'000'000, R"([{"serve": true},
      {"status": 200, "slice": [0, 1000000], "content_length": true, "stall_after": 400000}])");
  auto kyctl = fetch();
  // 400,000 of 1,000,000 bytes is 28.0% of the installation.
  ASSERT_TRUE(kyctl->wait_stderr_for("| 28.0%")) << kyctl->stderr_text();
  kyctl->signal(SIGINT);
  EXPECT_EQ(kyctl->wait(), 0);
  EXPECT_EQ(read_file(partial_path()), package_.substr(0, 400'000));
  EXPECT_THAT(log_messages(target_.path()), Contains("Instalación abortada. Guardando progreso parcial..."));
}

TEST_F(KyctlFetch, KilledRunIsContinuedByTheNextFromItsPartialFile) {
  serve(3'000'000, R"([{"serve": true}, {"serve": true, "stall_after": 2000000}, {"serve": true, "times": -1}])");
  {
    auto first = fetch();
    ASSERT_TRUE(server_->wait_for_stalls(1));
    // Something reached the disk; what was still buffered dies with it.
    const auto on_disk = [this] {
      std::error_code error;
      const auto size = fs::file_size(partial_path(), error);
      return error ? 0 : size;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (on_disk() < 1'048'576 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(), -1);
  }
  const auto kept = read_file(partial_path());
  ASSERT_GE(kept.size(), 1'048'576u);
  ASSERT_EQ(kept, package_.substr(0, kept.size()));

  auto second = fetch();
  ASSERT_EQ(second->finish(), 0) << second->stderr_text();
  EXPECT_EQ(read_file(package_path()), package_);
  EXPECT_THAT(request_lines(server_->requests()),
              ElementsAre("HEAD", "GET", "HEAD", fmt::format("GET bytes={}-", kept.size())));
}

}  // namespace
}  // namespace ky::test
