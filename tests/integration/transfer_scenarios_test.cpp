// The package transfer against a scripted server over real TLS: what a
// player meets on a bad line, one row per situation.
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/wire_transfer.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsSubsetOf;

// The closing status of a run that went through the download step, even when the partial file was
// already whole. PackageAlreadyPresent expects no such event, because the finished file makes that
// step needless.
constexpr std::string_view completed = "DESCARGA COMPLETADA. PREPARANDO CLIENTE...";
// A pattern rather than a finished text: with_size() puts the row's package size in the braces.
constexpr std::string_view available = "Servidor Cloudflare disponible. Paquete remoto: {} bytes.";
// Expected for a 206 whose Content-Range is absent, names no span, starts at another byte or gives
// another total. The rows that use it also expect the 100 bytes already on disk to be left as they
// were.
constexpr std::string_view invalid_range = "El servidor respondió con un Content-Range inválido. Descarga bloqueada.";

// What is on disk before the run.
struct Disk {
  // This field and the next write the same file, so a row sets one of them.
  std::size_t partial = 0;         // the package's first bytes in the partial file
  std::size_t partial_junk = 0;    // or this many bytes that are not the package
  // A size other than the package's makes the file stale: with 10 bytes on disk for a 1000-byte
  // package, the row expects a full download.
  std::size_t package_file = 0;    // a cliente.tar.zst of this size (0: none)
  bool package_complete = false;   // or the complete package
};

// Rows fill this by position, so a new field belongs at the end with a default; one put in the
// middle would shift the values of the rows below. Fields left out at the end keep their defaults.
struct Scenario {
  std::string name;
  std::size_t size;
  Disk disk;
  std::string answers;                   // the server's script (JSON)
  // The final three dots are cut before the comparison and suit messages that end in a connection
  // error's own words. A text containing "Cloudflare" also marks a run that failed in the size
  // probe, before the resume decision, so the test does not look at the obsolete state file then.
  std::string outcome;                   // "" success; else the failure text (or its start, with `...`)
  // Each entry is the method, followed by the Range value if one was sent: "GET bytes=1234-"
  // resumes at byte 1234, a bare "GET" asks for the whole package.
  std::vector<std::string> requests;     // what the server received
  std::vector<std::string> statuses;     // every event but the download's own progress
  std::vector<std::string> log;          // lines that must appear, in this order
  // Left unset, a failed run must leave no partial file; 0 instead expects one that reads as
  // empty. Rows that succeed don't use it.
  std::optional<std::size_t> partial_after = std::nullopt;  // on failure: the partial file's size, if any
  // Zero keeps the fixture's own limit. The expected log line says 30 seconds even where a row
  // sets 300 ms, since its wording does not follow the limit.
  int silence_ms = 0;                    // a shorter stall limit for the body, or the head
  int head_ms = 0;
};

// Each size probe is a HEAD and then a GET of the first byte.
std::vector<std::string> probes(int count) {
  // Both requests are listed because the GET is the fallback for a HEAD that failed, so a failing
  // probe costs two: probes(12) gives 24 entries. A probe whose HEAD is answered appears in the
  // rows as a lone "HEAD".
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.insert(out.end(), {"HEAD", "GET bytes=0-0"});
  return out;
}

// The pattern arrives as a run-time value, so fmt::runtime is needed to get past the compile-time
// format check; a malformed pattern would throw when the rows are built.
std::string with_size(std::string_view text, std::size_t size) { return fmt::format(fmt::runtime(text), size); }

// The script's answers are used in order, one per request, and "times" repeats an answer. The
// first connection failure pays for the switch to IPv4 and is not counted. In
// AChunkBetweenFailuresStartsTheCountAgain, 11 resets therefore give the switch and counts 1 to
// 10. The next answer delivers 100 bytes, which clears the count, and its break-off becomes
// failure 1 under a status without a number. Nine more resets show 2 to 10, and the last answer
// completes the package: 12 plain GETs, then 10 from byte 100.
const std::vector<Scenario>& scenarios() {
  // Ten counted failures in a row are survived and the eleventh ends the run. A break-off or a
  // silence does not trigger the IPv4 switch, so those rows expect 11 GETs and 10 statuses, while
  // refused connections take 12 GETs. The switch happens once per run: in
  // ProbeFailureSwitchesOnceOnly the probe has used it, so the later reset is counted as 1/10 at
  // once.
  static const std::vector<Scenario> all = {
      {"FreshDownload", 5000, {}, R"([{"serve": true}, {"serve": true}])", "", {"HEAD", "GET"},
       {std::string(completed)},
       {with_size(available, 5000), "Descarga completada al 100%", "Paquete de Cloudflare descargado completamente."}},
      {"ResumesFromThePartialFile", 5000, {.partial = 1234}, R"([{"serve": true}, {"serve": true}])", "",
       {"HEAD", "GET bytes=1234-"}, {std::string(completed)},
       {"Reanudando instalación previa. Bytes en disco: 1234", "Descarga completada al 100%"}},
      {"ServerIgnoresTheRange", 5000, {.partial = 1000},
       R"([{"serve": true}, {"status": 200, "slice": [0, 5000], "content_length": true}])", "",
       {"HEAD", "GET bytes=1000-"}, {std::string(completed)},
       {"Reanudando instalación previa. Bytes en disco: 1000",
        "El servidor ignoró Range; reiniciando el archivo parcial desde cero.", "Descarga completada al 100%"}},
      {"ShortRangeEndsEarlyThenContinues", 1000, {.partial = 100},
       R"([{"serve": true},
           {"status": 206, "headers": {"Content-Range": "bytes 100-199/1000"}, "slice": [100, 200], "content_length": true},
           {"serve": true}])",
       "", {"HEAD", "GET bytes=100-", "GET bytes=200-"}, {std::string(completed)},
       {"Respuesta terminada antes de tiempo: 200 de 1000 bytes.", "Descarga completada al 100%"}},
      {"RangeOfAnotherTotal", 1000, {.partial = 100},
       R"([{"serve": true}, {"status": 206, "headers": {"Content-Range": "bytes 100-999/2000"}, "slice": [100, 1000]}])",
       std::string(invalid_range), {"HEAD", "GET bytes=100-"}, {}, {}, 100},
      {"RangeFromAnotherStart", 1000, {.partial = 100},
       R"([{"serve": true}, {"status": 206, "headers": {"Content-Range": "bytes 101-999/1000"}, "slice": [101, 1000]}])",
       std::string(invalid_range), {"HEAD", "GET bytes=100-"}, {}, {}, 100},
      {"RangeUnsatisfiedForm", 1000, {.partial = 100},
       R"([{"serve": true}, {"status": 206, "headers": {"Content-Range": "bytes */1000"}}])",
       std::string(invalid_range), {"HEAD", "GET bytes=100-"}, {}, {}, 100},
      {"RangeMissing", 1000, {.partial = 100}, R"([{"serve": true}, {"status": 206, "slice": [100, 1000]}])",
       std::string(invalid_range), {"HEAD", "GET bytes=100-"}, {}, {}, 100},
      {"ResumeRefused", 1000, {.partial = 100}, R"([{"serve": true}, {"status": 416}])",
       "El servidor rechazó la reanudación con HTTP 416.", {"HEAD", "GET bytes=100-"}, {}, {}, 100},
      {"FirstRequestAnsweredWithARange", 1000, {},
       R"([{"serve": true}, {"status": 206, "headers": {"Content-Range": "bytes 0-999/1000"}, "slice": [0, 1000]}])",
       "El servidor devolvió HTTP 206 al iniciar la descarga.", {"HEAD", "GET"}, {}, {}},
      {"MoreBytesThanTheSize", 1000, {}, R"([{"serve": true}, {"status": 200, "body_bytes": 1500}])",
       "La descarga excedió el tamaño informado por el servidor.", {"HEAD", "GET"}, {}, {}, 0},
      {"DeclaredLengthAboveTheRemainingBytes", 1000, {.partial = 400},
       R"([{"serve": true},
           {"status": 206, "headers": {"Content-Range": "bytes 400-999/1000", "Content-Length": "700"}, "stall_after": 0}])",
       "El servidor intentó enviar más bytes de los esperados.", {"HEAD", "GET bytes=400-"}, {}, {}, 400},
      {"BodyBreaksOffThenContinues", 1000, {},
       R"([{"serve": true}, {"status": 200, "slice": [0, 1000], "content_length": true, "close_after": 300},
           {"serve": true}])",
       "", {"HEAD", "GET", "GET bytes=300-"}, {"CONEXIÓN INTERRUMPIDA. RECONECTANDO...", std::string(completed)},
       {"Micro-corte durante la descarga: transfer closed with 700 bytes remaining to read",
        "Descarga completada al 100%"}},
      {"BodyStallsThenContinues", 1000, {},
       R"([{"serve": true}, {"status": 200, "slice": [0, 1000], "content_length": true, "stall_after": 300},
           {"serve": true}])",
       "", {"HEAD", "GET", "GET bytes=300-"}, {"SIN DATOS. RECONECTANDO...", std::string(completed)},
       {"No se recibieron datos durante 30 segundos.", "Descarga completada al 100%"}, std::nullopt, 300},
      {"NoHeadInTimeSwitchesToIpv4", 1000, {}, R"([{"serve": true}, {"stall_head": true}, {"serve": true}])", "",
       {"HEAD", "GET", "GET"}, {"RECUPERANDO CONEXIÓN MEDIANTE IPV4...", std::string(completed)},
       {"Tiempo agotado al conectar con el servidor.", "La descarga continuará mediante la ruta IPv4 compatible."},
       std::nullopt, 0, 500},
      {"ProbeFailureSwitchesOnceOnly", 1000, {},
       R"([{"reset": true, "times": 2}, {"serve": true}, {"reset": true}, {"serve": true}])", "",
       {"HEAD", "GET bytes=0-0", "HEAD", "GET", "GET"},
       {"CAMBIANDO A CONEXIÓN COMPATIBLE IPV4...", "CONEXIÓN INESTABLE, REINTENTANDO (1/10)...",
        std::string(completed)},
       {"Activando ruta de compatibilidad IPv4 para Cloudflare.", with_size(available, 1000)}},
      {"EleventhConnectionFailureIsFinal", 1000, {}, R"([{"serve": true}, {"reset": true, "times": 12}])",
       "Descarga abortada: Error HTTP de conexión: ...", concat({{"HEAD"}, repeated("GET", 12)}),
       concat({{"RECUPERANDO CONEXIÓN MEDIANTE IPV4..."}, numbered("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", 1, 10)}),
       {}},
      {"AChunkBetweenFailuresStartsTheCountAgain", 1000, {},
       R"([{"serve": true}, {"reset": true, "times": 11},
           {"status": 200, "slice": [0, 1000], "content_length": true, "close_after": 100},
           {"reset": true, "times": 9}, {"serve": true}])",
       "", concat({{"HEAD"}, repeated("GET", 12), repeated("GET bytes=100-", 10)}),
       concat({{"RECUPERANDO CONEXIÓN MEDIANTE IPV4..."}, numbered("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", 1, 10),
               {"CONEXIÓN INTERRUMPIDA. RECONECTANDO..."}, numbered("CONEXIÓN INESTABLE, REINTENTANDO ({}/10)...", 2, 10),
               {std::string(completed)}}),
       {}},
      {"EleventhBreakOffIsFinal", 1000, {},
       R"([{"serve": true}, {"status": 200, "slice": [0, 1000], "content_length": true, "close_after": 0, "times": 11}])",
       "Descarga abortada por red: transfer closed with 1000 bytes remaining to read",
       concat({{"HEAD"}, repeated("GET", 11)}), repeated("CONEXIÓN INTERRUMPIDA. RECONECTANDO...", 10),
       {"Micro-corte durante la descarga: transfer closed with 1000 bytes remaining to read"}, 0},
      {"EleventhSilenceIsFinal", 1000, {},
       R"([{"serve": true}, {"status": 200, "slice": [0, 1000], "content_length": true, "stall_after": 0, "times": 11}])",
       "Descarga abortada por inactividad de red.", concat({{"HEAD"}, repeated("GET", 11)}),
       repeated("SIN DATOS. RECONECTANDO...", 10), {"No se recibieron datos durante 30 segundos."}, 0, 200},
      {"EleventhEarlyEndIsFinal", 1000, {},
       R"([{"serve": true}, {"status": 200, "slice": [0, 0], "content_length": true, "times": 11}])",
       "El servidor cerró repetidamente descargas incompletas.", concat({{"HEAD"}, repeated("GET", 11)}), {},
       {"Respuesta terminada antes de tiempo: 0 de 1000 bytes."}, 0},
      {"EleventhProbeFailureIsFinal", 1000, {}, R"([{"reset": true, "times": -1}])",
       "No se pudo conectar con Cloudflare: No se pudo consultar el paquete. HEAD no pudo conectar: ...",
       probes(12),
       concat({{"CAMBIANDO A CONEXIÓN COMPATIBLE IPV4..."}, numbered("EL SERVIDOR NO RESPONDE, RECONECTANDO ({}/10)...", 1, 10)}),
       {"Activando ruta de compatibilidad IPv4 para Cloudflare."}},
      {"PartialLargerThanThePackageStartsOver", 1000, {.partial_junk = 1500}, R"([{"serve": true}, {"serve": true}])",
       "", {"HEAD", "GET"}, {std::string(completed)}, {with_size(available, 1000), "Descarga completada al 100%"}},
      {"PartialAlreadyComplete", 1000, {.partial = 1000}, R"([{"serve": true}])", "", {"HEAD"},
       {std::string(completed)},
       {with_size(available, 1000), "Descarga completada al 100%", "Paquete de Cloudflare descargado completamente."}},
      {"PackageAlreadyPresent", 1000, {.partial = 600, .package_complete = true}, R"([{"serve": true}])", "",
       {"HEAD"}, {}, {with_size(available, 1000), "Descarga completada al 100%"}},
      {"StalePackageOfAnotherSize", 1000, {.package_file = 10}, R"([{"serve": true}, {"serve": true}])", "",
       {"HEAD", "GET"}, {std::string(completed)}, {"Descarga completada al 100%"}},
  };
  return all;
}

// WireTransferTest supplies the server, the paths and the recorded events; the parameter interface
// adds the row, so each row runs on a fixture of its own.
class TransferScenario : public WireTransferTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // Call it after serve(), because the partial and complete files are cut from package_. Asking
  // for more than the package holds would just give the whole package, which is why an oversized
  // partial file needs partial_junk.
  void prepare_disk(const Disk& disk) {
    if (disk.partial > 0) write_file(paths().partial, package_.substr(0, disk.partial));
    // Filler that differs from the package, so bytes wrongly kept from it would show in the
    // content and digest checks.
    if (disk.partial_junk > 0) write_file(paths().partial, std::string(disk.partial_junk, 'j'));
    if (disk.package_file > 0) write_file(paths().package, std::string(disk.package_file, 'p'));
    if (disk.package_complete) write_file(paths().package, package_);
    // Written for all rows, so that its absence after the run proves a removal and not that it
    // never existed.
    write_file(paths().obsolete_state, R"({"downloaded": 1})");
  }
};

// The limits, the server and the disk must be ready before run(), which does the whole transfer
// before it returns. The checks then go from the result to the files, the requests, the events and
// the log.
TEST_P(TransferScenario, EndsAsAPlayerShouldSeeIt) {
  const auto& s = GetParam();
  if (s.silence_ms > 0) timing_.body_silence = std::chrono::milliseconds(s.silence_ms);
  if (s.head_ms > 0) timing_.download_head = std::chrono::milliseconds(s.head_ms);
  serve(s.size, Json::parse(s.answers));
  prepare_disk(s.disk);

  const auto result = run();

  // An empty outcome asks for success: the package is byte for byte the served one and the partial
  // file is gone.
  if (s.outcome.empty()) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(paths().package), package_);
    EXPECT_FALSE(fs::exists(paths().partial));
    // Whatever path the bytes took (resumed, restarted, already on disk),
    // the digest is the served package's.
    EXPECT_EQ(result->sha256, openssl_sha256(package_));
  } else if (s.outcome.ends_with("...")) {
    // This has to stop the test on an unexpected success, as there would be no error to read on
    // the next line.
    ASSERT_FALSE(result);
    // Drops the three dots: "Descarga abortada: Error HTTP de conexión: ..." is compared as a
    // prefix that ends with the colon and space.
    EXPECT_THAT(result.error(), ::testing::StartsWith(s.outcome.substr(0, s.outcome.size() - 3)));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), s.outcome);
  }
  // Kept apart from the branches above because exact and prefix failures share the same rule for
  // the partial file.
  if (!s.outcome.empty()) {
    if (s.partial_after) {
      // Compares content as well as size. MoreBytesThanTheSize sets 0: the body that overran the
      // package must leave none of its bytes in the file.
      EXPECT_EQ(read_file(paths().partial), package_.substr(0, *s.partial_after));
    } else {
      // Covers failures before the file is opened, such as a 206 in answer to a first request
      // without a range.
      EXPECT_FALSE(fs::exists(paths().partial));
    }
  }
  // The match is exact and in order, so one extra probe or retry fails the row even if the package
  // arrives whole.
  EXPECT_THAT(request_lines(server_->requests()), ElementsAreArray(s.requests));
  std::vector<std::string> others;
  // How many progress events appear depends on how the bytes arrive, so they are left out of the
  // exact comparison. The closing status begins with "DESCARGA COMPLETADA" and passes the filter.
  for (const auto& status : statuses(emitter_)) {
    if (!status.starts_with("DESCARGANDO CLIENTE: ")) others.push_back(status);
  }
  EXPECT_THAT(others, ElementsAreArray(s.statuses));
  // The expected lines appear in this order (others may come between).
  const auto lines = log();
  // Marks where the last expected line was found. Each search goes on from there, so a line logged
  // before its predecessor counts as missing.
  auto at = lines.begin();
  for (const auto& expected : s.log) {
    at = std::find(at, lines.end(), expected);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << expected << "\n" << ::testing::PrintToString(lines);
  }
  // The obsolete state file goes whenever the resume decision is taken.
  if (s.outcome.find("Cloudflare") == std::string::npos) EXPECT_FALSE(fs::exists(paths().obsolete_state));
}

// The situation in a few words; the name says the rest.
void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.size << "-byte package";
  // Disk fields left at zero are not mentioned. ResumesFromThePartialFile reads "5000-byte
  // package, 1234 bytes of it on disk, 2 requests -> completes".
  if (s.disk.partial > 0) *out << ", " << s.disk.partial << " bytes of it on disk";
  if (s.disk.partial_junk > 0) *out << ", " << s.disk.partial_junk << " foreign bytes in the partial file";
  // The complete package is tested first, as prepare_disk() writes it last and it would replace a
  // stale one.
  if (s.disk.package_complete) {
    *out << ", the package already downloaded";
  } else if (s.disk.package_file > 0) {
    *out << ", a stale " << s.disk.package_file << "-byte package";
  }
  *out << ", " << s.requests.size() << " requests -> " << (s.outcome.empty() ? "completes" : "fails");
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, TransferScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ky::test
