// The package transfer over real TLS where a table row is not enough: the
// honest CDN (nginx), the IPv4 route failing to build, pause, and abort in a
// child process.
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::StartsWith;

class OnlyIpv6Resolver final : public platform::Resolver {
 public:
  Outcome<std::vector<platform::ResolvedAddress>> resolve(std::string_view, std::uint16_t) override {
    return std::vector<platform::ResolvedAddress>{{platform::ResolvedAddress::Family::ipv6, "::1"}};
  }
};

// Acts on the run from inside the page's side of the events.
class ActingEmitter final : public EventEmitter {
 public:
  std::function<void(const InstallProgress&)> on_progress;
  RecordingEmitter recorded;

  void emit(std::string_view event, const Json& payload) noexcept override {
    recorded.emit(event, payload);
    if (on_progress) {
      on_progress({payload["progress"].get<double>(), payload["status"].get<std::string>(),
                   payload["speed"].get<std::string>()});
    }
  }
};

class WireTransfer : public WireTransferTest {};

TEST_F(WireTransfer, HonestCdnServesAWholePackageAndAResume) {
  write_package(6 * 1024 * 1024 + 123);
  NginxServer nginx(source_.path());
  config_.download_url = nginx.url("package.bin");

  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(paths().package), package_);
  const auto events = emitter_.progress();
  ASSERT_GE(events.size(), 2u);
  // No event before the first bytes: the probe answered at once.
  EXPECT_THAT(events.front().status, StartsWith("DESCARGANDO CLIENTE: "));
  EXPECT_EQ(events[events.size() - 2].status, "DESCARGANDO CLIENTE: 6.0 MB / 6.0 MB");
  EXPECT_DOUBLE_EQ(events[events.size() - 2].progress, 70.0);
  EXPECT_EQ(events.back().status, "DESCARGA COMPLETADA. PREPARANDO CLIENTE...");
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].progress, events[i - 1].progress);

  // The same package again from a partial file cut at an odd place.
  fs::remove(paths().package);
  write_file(paths().partial, package_.substr(0, 3'000'001));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(paths().package), package_);
  EXPECT_THAT(log(), Contains("Reanudando instalación previa. Bytes en disco: 3000001"));
}

// The part of a resumed download that lay on disk is hashed from the disk,
// not taken on trust: bytes changed there show in the digest.
TEST_F(WireTransfer, DigestOfAResumeCoversTheBytesFoundOnDisk) {
  write_package(2 * 1024 * 1024 + 7);
  NginxServer nginx(source_.path());
  config_.download_url = nginx.url("package.bin");
  std::string damaged = package_.substr(0, 1'500'000);
  damaged[1'234'567] = static_cast<char>(damaged[1'234'567] ^ 0x01);
  write_file(paths().partial, damaged);

  const auto result = run();

  ASSERT_TRUE(result) << result.error();
  const std::string on_disk = damaged + package_.substr(1'500'000);
  EXPECT_EQ(read_file(paths().package), on_disk);
  EXPECT_EQ(result->sha256, openssl_sha256(on_disk));
  EXPECT_NE(result->sha256, openssl_sha256(package_));
}

TEST_F(WireTransfer, RequestsCarryTheUserAgentAndAskForTheBytesUnchanged) {
  config_.client_version = "7.3";
  serve(1000, Json::parse(R"([{"serve": true}, {"serve": true}])"));
  ASSERT_TRUE(run());
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request["headers"]["user-agent"], "KyArvendel-Installer/7.3 (Windows)");
    EXPECT_EQ(request["target"], "/cliente.tar.zst");
  }
  EXPECT_FALSE(requests[0]["headers"].contains("accept-encoding"));
  EXPECT_EQ(requests[1]["headers"]["accept-encoding"], "identity");
}

TEST_F(WireTransfer, RefusedConnectionsWithNoIpv4RouteSpendTheWholeBudget) {
  OnlyIpv6Resolver resolver;
  resolver_ = &resolver;
  config_.download_url = fmt::format("https://localhost:{}/cliente.tar.zst", unused_port());

  const auto result = run();

  ASSERT_FALSE(result);
  const std::string prefix = "No se pudo conectar con Cloudflare: ";
  ASSERT_THAT(result.error(), StartsWith(prefix + "No se pudo consultar el paquete. HEAD no pudo conectar: "));
  EXPECT_THAT(result.error(), ::testing::HasSubstr(". GET por rango: "));
  // The route switch is tried before every counted failure and never made.
  EXPECT_EQ(builds_[1], 11);
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "No se pudo activar IPv4: Windows no encontró una dirección IPv4 para localhost."),
            11);
  const auto events = emitter_.progress();
  ASSERT_EQ(events.size(), 10u);
  const std::string kept = " · PROGRESO CONSERVADO";
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].status, fmt::format("EL SERVIDOR NO RESPONDE, RECONECTANDO ({}/10)...", i + 1));
    // The probe's two-error text on one line, cut at 150 characters.
    const auto& speed = events[i].speed;
    ASSERT_THAT(speed, EndsWith("..." + kept));
    const auto line = speed.substr(0, speed.size() - kept.size());
    EXPECT_EQ(count_scalars(line), 153u) << line;
    EXPECT_THAT(line, StartsWith("No se pudo consultar el paquete. HEAD no pudo conectar: "));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(events[i].progress, 0.0);
  }
  EXPECT_FALSE(fs::exists(paths().partial));
}

TEST_F(WireTransfer, ResumeAfterAPauseOverAConnectionTheServerClosed) {
  serve(1000, Json::parse(R"([{"serve": true},
      {"status": 200, "slice": [0, 1000], "content_length": true, "close_after": 400}, {"serve": true}])"));
  ActingEmitter acting;
  std::thread resumer;
  acting.on_progress = [&](const InstallProgress& progress) {
    if (resumer.joinable() || !progress.status.starts_with("DESCARGANDO")) return;
    control_.pause.store(true);
    resumer = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      control_.pause.store(false);
    });
  };
  const transfer::TransferContext acting_context{.emitter = acting, .control = control_, .build_client = builder(),
                                                 .timing = timing_};

  const auto result = transfer_package(paths(), config_.download_url, acting_context);
  resumer.join();

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(paths().package), package_);
  EXPECT_THAT(request_lines(server_->requests()), ::testing::ElementsAre("HEAD", "GET", "GET bytes=400-"));
  EXPECT_THAT(log(), Contains(StartsWith("Micro-corte durante la descarga: ")));
  EXPECT_THAT(statuses(acting.recorded), Contains("CONEXIÓN INTERRUMPIDA. RECONECTANDO..."));
}

// The real ending, over the wire: the bytes still in the write buffer reach
// the partial file before the transfer answers that it was aborted.
TEST_F(WireTransfer, AbortWhilePausedWritesEveryReceivedByteAndAnswersAborted) {
  constexpr std::size_t size = 1'000'000;
  constexpr std::size_t sent = 300'000;  // below the first write threshold
  serve(size, Json::parse(fmt::format(
                  R"([{{"serve": true}}, {{"status": 200, "slice": [0, {}], "content_length": true, "stall_after": {}}}])",
                  size, sent)));
  ActingEmitter acting;
  acting.on_progress = [&](const InstallProgress& progress) {
    if (progress.progress + 1e-9 < static_cast<double>(sent) / static_cast<double>(size) * 70.0) return;
    control_.pause.store(true);
    std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      control_.abort.store(true);
    }).detach();
  };
  const transfer::TransferContext context{.emitter = acting, .control = control_, .build_client = builder(),
                                          .timing = timing_};
  const auto result = transfer_package(paths(), config_.download_url, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FailureKind::aborted);
  EXPECT_EQ(read_file(paths().partial), package_.substr(0, sent));
  EXPECT_THAT(log(), Contains("Instalación abortada. Guardando progreso parcial..."));
}

}  // namespace
}  // namespace ky::test
