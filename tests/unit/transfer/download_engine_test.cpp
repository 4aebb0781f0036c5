// The transfer's rules that hang on time and on the disk, against a
// scripted client and a clock the script moves.
#include "transfer/download_engine.h"

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_https_client.h"
#include "support/transfer_fixture.h"
#include "support/host_only.h"

namespace ky::transfer {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::microseconds;
using ::testing::Contains;
using ::testing::Not;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// Records every event and lets a test act on it (look at the disk, raise a
// flag) at the moment the page would see it.
class WatchingEmitter final : public EventEmitter {
 public:
  // Empty by default, and then an event is just recorded. It runs inside the noexcept emit, so a
  // callback that throws ends the whole test process.
  std::function<void(const Json&)> on_event;
  test::RecordingEmitter recorded;

  void emit(std::string_view event, const Json& payload) noexcept override {
    recorded.emit(event, payload);
    if (on_event) on_event(payload);
  }
};

platform::HttpResponseHead head(int status, std::optional<std::uint64_t> length) {
  return platform::HttpResponseHead{status, {}, length};
}

class EngineTest : public test::TransferTest {
 protected:
  // The lambdas capture the fixture, so a context must not outlive its test. timing_ is read here,
  // so a test that adjusts it does so before calling run().
  TransferContext fake_context() {
    return TransferContext{
        .emitter = watcher_,
        .control = control_,
        .build_client = [this](bool) { return Outcome<std::unique_ptr<platform::HttpsClient>>(server_.client()); },
        .timing = timing_,
        .now = [this] { return clock_.now(); },
    };
  }

  // HEAD with the size, then one download answer.
  void script(std::uint64_t size, std::vector<test::FakeBodyStep> body) {
    server_.answer({head(200, size), {}});
    server_.answer({head(200, size), std::move(body)});
  }

  // The script answers one connection in order, and the clock moves with
  // its pieces: a second connection would take answers meant for the first
  // whenever the real-time supervisor happened to look while the fake
  // clock had moved far enough.
  Outcome<TransferredPackage> run_with(const TransferContext& context) {
    connections::PackageTransferOptions one_connection;
    one_connection.policy.max_connections = 1;
    return test::transfer_package(paths(), "https://cdn.example.net/cliente.tar.zst", context, one_connection);
  }
  Outcome<TransferredPackage> run() { return run_with(fake_context()); }

  // Calibration calls this from inside the noexcept emit, so it takes the error_code overload: a
  // partial file that does not exist yet counts as 0 bytes instead of throwing.
  std::uint64_t partial_size() const {
    std::error_code error;
    const auto size = fs::file_size(paths().partial, error);
    return error ? 0 : size;
  }

  test::FakeClock clock_;
  // Built from clock_, which therefore has to be declared above it.
  test::FakeHttpsServer server_{clock_};
  WatchingEmitter watcher_;
};

TEST_F(EngineTest, AClientThatCannotBeBuiltEndsTheTransferWithALogLine) {
  auto context = fake_context();
  context.build_client = [](bool) -> Outcome<std::unique_ptr<platform::HttpsClient>> {
    return fail("No se pudo iniciar el cliente HTTPS: sin memoria");
  };
  const auto result = run_with(context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No se pudo iniciar el cliente HTTPS: sin memoria");
  EXPECT_THAT(log(), Contains("Error al construir cliente HTTP: No se pudo iniciar el cliente HTTPS: sin memoria"));
}

// The size the server claims is weighed against the disk before any byte
// is fetched; a disk that cannot say stops nothing.
TEST_F(EngineTest, APackageTheDiskCannotHoldFailsBeforeTheDownload) {
  constexpr std::uint64_t gib = 1024ull * mib;
  server_.answer({head(200, 3 * gib), {}});
  auto context = fake_context();
  context.available_space = [](const fs::path&) -> Outcome<std::uint64_t> { return gib + gib / 2; };
  const auto result = run_with(context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FailureKind::disk);
  const std::string expected =
      "No hay espacio suficiente en el disco: faltan por descargar 3.00 GB y solo quedan 1.50 GB libres. Libera "
      "espacio o elige otra carpeta.";
  EXPECT_EQ(result.error(), expected);
  EXPECT_THAT(log(), Contains(expected));
  EXPECT_EQ(server_.requests().size(), 1u);  // the size probe alone
  EXPECT_EQ(partial_size(), 0u);

  // Exactly enough room is enough.
  script(4 * mib, {{4 * mib, 1, {}}});
  context.available_space = [](const fs::path&) -> Outcome<std::uint64_t> { return 4 * mib; };
  EXPECT_TRUE(run_with(context));

  fs::remove(paths().package);
  script(4 * mib, {{4 * mib, 1, {}}});
  context.available_space = [](const fs::path&) -> Outcome<std::uint64_t> { return fail("sin respuesta"); };
  EXPECT_TRUE(run_with(context));
}

// piece and every together set the speed: 256 KiB every 10,000 us is 0.25 MiB in 0.01 s, or 25
// MB/s. threshold is the write size expected once that speed has been measured.
struct CalibrationCase {
  std::string name;
  std::uint64_t piece;
  microseconds every;
  std::string logged;
  std::uint64_t threshold;
};

void PrintTo(const CalibrationCase& c, std::ostream* out) {
  *out << c.piece / kib << " KiB every " << c.every.count() << " us -> writes of " << c.threshold / kib << " KiB";
}

class Calibration : public EngineTest, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(Calibration, ChoosesTheWriteSizeOnceFromTheAttemptsSpeed) {
  const auto& c = GetParam();
  // Each case lasts well beyond this: the fastest takes 40 * 10 ms = 400 ms. Both write sizes can
  // therefore be seen within one download.
  timing_.calibration_after = milliseconds(100);
  constexpr int pieces = 40;
  const std::uint64_t size = c.piece * pieces;
  script(size, {{c.piece, pieces, c.every}});
  // The partial file's size at every download event shows each write.
  std::vector<std::uint64_t> on_disk;
  // The closing event starts with "DESCARGA COMPLETADA" and is left out, which keeps one entry per
  // piece: on_disk[i] is the size seen when piece i + 1 was reported.
  watcher_.on_event = [&](const Json& payload) {
    if (payload["status"].get<std::string>().starts_with("DESCARGANDO")) on_disk.push_back(partial_size());
  };

  ASSERT_TRUE(run());

  // Piece k (from 1) arrives k * every after the attempt started.
  const auto calibrated_at = static_cast<std::size_t>((milliseconds(100) + c.every - microseconds(1)) / c.every);
  std::uint64_t last = 0;
  bool started_after_calibration = false;
  std::size_t writes_after = 0;
  for (std::size_t i = 0; i < on_disk.size(); ++i) {
    // An unchanged size means the piece is still in the buffer, so there is no write to judge.
    if (on_disk[i] == last) continue;
    // calibrated_at is the interval count rounded up. For Slow it is 115,999 / 16,000 = 7: piece 7
    // arrives at 112 ms, the first one past 100 ms, so the new threshold holds from i = 6.
    const bool calibrated = i + 1 >= calibrated_at;
    const std::uint64_t threshold = calibrated ? c.threshold : 512 * kib;
    const std::uint64_t written = on_disk[i] - last;
    // Pieces gather until the buffer reaches the threshold, then go out in
    // one write; the first write after the calibration may carry what
    // gathered under the old threshold.
    EXPECT_GE(written, threshold) << "event " << i;
    // In Slow, 7 * 16 = 112 KiB have gathered by the calibration, more than 64 + 16 = 80, so the
    // upper bound is waived for that one write. Later buffers started empty under the new
    // threshold and must respect it.
    if (!calibrated || started_after_calibration) {
      // Before its last piece the buffer was still below the threshold, so a write can exceed it
      // by less than one piece.
      EXPECT_LT(written, threshold + c.piece) << "event " << i;
    }
    writes_after += calibrated ? 1 : 0;
    started_after_calibration = calibrated;
    last = on_disk[i];
  }
  // The first write after the calibration skips the upper bound, so a second one is needed to
  // prove the new size.
  EXPECT_GE(writes_after, 2u);
  // Covers the tail that no event shows. In Slow the writes fall on pieces 7, 11 and so on up to
  // 39, and the last 16 KiB go out when the body ends.
  EXPECT_EQ(fs::file_size(paths().package), size);
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logged), 1) << ::testing::PrintToString(lines);
}

// Both limits are exclusive: exactly 15.0 and exactly 2.0 MB/s keep the 512 KiB writes. Above 15
// they grow to 2 MiB and below 2 they shrink to 64 KiB. Slow really runs at 0.98 MB/s, which the
// log rounds to 1.0.
INSTANTIATE_TEST_SUITE_P(
    Speeds, Calibration,
    ::testing::Values(
        CalibrationCase{"Fast", 256 * kib, microseconds(10'000), "Calibración de descarga: 25.0 MB/s", 2 * mib},
        CalibrationCase{"FifteenIsNotFast", 960 * kib, microseconds(62'500), "Calibración de descarga: 15.0 MB/s",
                        512 * kib},
        CalibrationCase{"Medium", 256 * kib, microseconds(25'000), "Calibración de descarga: 10.0 MB/s", 512 * kib},
        CalibrationCase{"TwoIsNotSlow", 128 * kib, microseconds(62'500), "Calibración de descarga: 2.0 MB/s",
                        512 * kib},
        CalibrationCase{"Slow", 16 * kib, microseconds(16'000), "Calibración de descarga: 1.0 MB/s", 64 * kib}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, SpeedComesFromWholeWindowsAndDrivesTheRemainingTime) {
  script(10 * mib, {{mib, 10, milliseconds(500)}});
  const auto ran = run();
  ASSERT_TRUE(ran) << ran.error() << "\n" << ::testing::PrintToString(log());
  const auto events = watcher_.recorded.progress();
  ASSERT_EQ(events.size(), 11u);
  struct Expected {
    const char* status;
    double progress;
    const char* speed;
  };
  const Expected expected[] = {
      // half a second: no window closed yet
      {"DESCARGANDO CLIENTE: 1.0 MB / 10.0 MB", 7.0, "0.0 MB/S • CALCULANDO..."},
      // 2 MB in the first second; 8 MB left
      {"DESCARGANDO CLIENTE: 2.0 MB / 10.0 MB", 14.0, "2.0 MB/S • FALTAN 4 SEG"},
      // 7 MB at the same speed: 3.5 s rounds up
      {"DESCARGANDO CLIENTE: 3.0 MB / 10.0 MB", 21.0, "2.0 MB/S • FALTAN 4 SEG"},
      {"DESCARGANDO CLIENTE: 4.0 MB / 10.0 MB", 28.0, "2.0 MB/S • FALTAN 3 SEG"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(events[i].status, expected[i].status) << i;
    EXPECT_DOUBLE_EQ(events[i].progress, expected[i].progress) << i;
    EXPECT_EQ(events[i].speed, expected[i].speed) << i;
  }
  EXPECT_EQ(events[9].speed, "2.0 MB/S • CALCULANDO...");
  EXPECT_EQ(events[10].status, "DESCARGA COMPLETADA. PREPARANDO CLIENTE...");
  EXPECT_EQ(events[10].speed, "INICIANDO DESCOMPRESIÓN");
  EXPECT_EQ(events[10].progress, 70.0);
}

TEST_F(EngineTest, AbortWritesTheBufferedBytesThenAnswersAborted) {
  script(mib, {{100 * kib, 5, {}}});
  // Raised during the first piece's event. The engine must notice it before it takes the second
  // piece, which is why exactly 100 KiB reach the disk.
  watcher_.on_event = [&](const Json&) { control_.abort.store(true); };
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), FailureKind::aborted);
  EXPECT_EQ(result.error(), transfer_aborted_text);
  // Below the write threshold: only the abort could have written them.
  EXPECT_EQ(partial_size(), 100 * kib);
  EXPECT_THAT(log(), Contains("Instalación abortada. Guardando progreso parcial..."));
}

struct DiskCase {
  std::string name;
  std::function<void(const TransferPaths&)> prepare;
  // Set against the 512 KiB starting threshold, this picks the write that fails: a larger piece is
  // written while receiving, a smaller one waits for the end of the body.
  std::uint64_t piece;
  std::string failure;
  std::optional<std::string> logged;  // nullopt: nothing about the disk is logged
};

void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.piece << "-byte piece -> " << c.failure; }

class DiskFailure : public EngineTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskFailure, EndsTheTransferWithTheSystemsText) {
  KY_HOST_ONLY("it expects the host's error texts");
  const auto& c = GetParam();
  c.prepare(paths());
  // The announced size is 2 MiB even where the piece is 1000 bytes. The disk error has to be the
  // one reported, not the short body.
  script(2 * mib, {{c.piece, 1, {}}});
  const auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.failure);
  const auto lines = log();
  if (c.logged) {
    EXPECT_THAT(lines, Contains(*c.logged));
  } else {
    // These failures reach the caller without a log line, so a system error text in the log would
    // be a change of behaviour.
    for (const auto& line : lines) EXPECT_THAT(line, Not(::testing::HasSubstr("os error"))) << line;
  }
}

// Opening /dev/full succeeds and each write to it fails with "no space left", so the failure comes
// from the write and not from the opening.
const auto partial_on_full_device = [](const TransferPaths& paths) { fs::create_symlink("/dev/full", paths.partial); };

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskFailure,
    ::testing::Values(
        DiskCase{"WriteWhileReceiving", partial_on_full_device, mib,
                 "Error crítico de disco: No space left on device (os error 28)",
                 "Error escribiendo bloque en disco: No space left on device (os error 28)"},
        DiskCase{"WriteAtTheBodysEnd", partial_on_full_device, 1000, "No space left on device (os error 28)",
                 std::nullopt},
        DiskCase{"PartialCannotBeOpened", [](const TransferPaths& paths) { fs::create_directory(paths.partial); },
                 1000, "Is a directory (os error 21)", "Fallo al abrir archivo parcial: Is a directory (os error 21)"},
        DiskCase{"RenameFails",
                 [](const TransferPaths& paths) {
                   // A folder that is not empty stands where the package must go. The full 2 MiB
                   // arrive first, so the rename is the step that fails.
                   fs::create_directories(paths.package / "ocupado");
                 },
                 2 * mib, "No se pudo preparar el paquete descargado: Is a directory (os error 21)", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ky::transfer
