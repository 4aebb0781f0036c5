// The wizard's machine probes: free space walking up to an existing folder,
// the required-space estimate over the two network routes, and the memory
// class.
#include "integration/system_probes.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.h"
#include "support/host_only.h"

namespace ky::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t gib = 1ull << 30;

class FakeMachine final : public platform::MachineInfo {
 public:
  Outcome<std::uint64_t> space = 3 * gib + gib / 2;
  Outcome<std::uint64_t> memory = 8 * gib;
  std::vector<fs::path> asked;

  Outcome<std::uint64_t> available_space(const fs::path& path) override {
    asked.push_back(path);
    return space;
  }
  Outcome<std::uint64_t> total_physical_memory() override { return memory; }
};

TEST(DiskSpaceTest, WalksUpToTheNearestExistingEntry) {
  TempDir dir;
  write_file(dir / "archivo", "x");
  const struct {
    fs::path target;
    fs::path asked;
  } cases[] = {
      {dir / "New folder" / "Sub", dir.path()},
      {dir.path(), dir.path()},
      {dir / "archivo" / "debajo", dir / "archivo"},  // a file ends the walk too
      {"/ky-no-existe-nunca/Juegos", "/"},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    const auto free = integration::check_disk_space(c.target, machine);
    ASSERT_TRUE(free) << c.target;
    EXPECT_EQ(*free, 3.5);
    EXPECT_EQ(machine.asked, std::vector<fs::path>{c.asked}) << c.target;
  }
}

TEST(DiskSpaceTest, NoExistingEntryOnTheChainOrAFailedQueryIsAnError) {
  for (const fs::path target : {fs::path(), fs::path("ky-no-existe/relativa")}) {
    FakeMachine machine;
    const auto free = integration::check_disk_space(target, machine);
    ASSERT_FALSE(free) << target;
    EXPECT_EQ(free.error(), "No se encontró una unidad válida para consultar espacio.");
    EXPECT_TRUE(machine.asked.empty());
  }
  FakeMachine machine;
  machine.space = fail("Acceso denegado. (os error 5)");
  EXPECT_EQ(integration::check_disk_space("/", machine).error(),
            "Windows no pudo consultar el espacio disponible: Acceso denegado. (os error 5)");
}

TEST(DiskSpaceTest, HostAnswersTheSpaceAvailableToTheUser) {
  // The system's own count (the standard library asks statvfs or
  // GetDiskFreeSpaceExW) before and after: other processes write to the
  // same disk meanwhile, so the answer lies between the two, give or take
  // 16 MiB. With a gigabyte or more free, an answer in the wrong unit is far
  // outside.
  TempDir dir;
  const double before = static_cast<double>(fs::space(dir.path()).available);
  const auto free = integration::check_disk_space(dir / "a" / "b");
  const double after = static_cast<double>(fs::space(dir.path()).available);
  ASSERT_TRUE(free) << free.error();
  const double slack = 16.0 * 1024 * 1024;
  ASSERT_GT(std::min(before, after), double(gib)) << "too little free space to tell the units apart";
  EXPECT_GE(*free * double(gib), std::min(before, after) - slack);
  EXPECT_LE(*free * double(gib), std::max(before, after) + slack);
}

TEST(RequiredSpaceTest, EstimateIsThePackageTimesOnePointSevenInGigabytes) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {1'546'000'000, "2.45 GB"},
      {1'610'612'736, "2.55 GB"},
      {gib, "1.70 GB"},
      {10 * gib, "17.00 GB"},
      {1, "0.00 GB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(integration::format_required_space(size), text) << size;
}

// One scripted answer per route for the client build and the probe.
struct Routes {
  Outcome<bool> normal_build = true;
  Outcome<std::uint64_t> normal_probe = 1'546'000'000;
  Outcome<bool> ipv4_build = true;
  Outcome<std::uint64_t> ipv4_probe = gib;
};

class RouteClient final : public platform::HttpsClient {
 public:
  explicit RouteClient(bool ipv4) : ipv4_only(ipv4) {}
  Outcome<std::unique_ptr<platform::HttpExchange>> send(const platform::HttpRequest&) override {
    return fail("sin red");
  }
  bool ipv4_only;
};

struct RouteRun {
  Outcome<std::string> answer;
  std::vector<std::string> calls;
};

RouteRun run_routes(const Routes& routes) {
  RouteRun run;
  auto build = [&](bool ipv4) -> Outcome<std::unique_ptr<platform::HttpsClient>> {
    run.calls.push_back(ipv4 ? "build ipv4" : "build normal");
    const auto& answer = ipv4 ? routes.ipv4_build : routes.normal_build;
    if (!answer) return fail(answer.error());
    return std::make_unique<RouteClient>(ipv4);
  };
  auto probe = [&](platform::HttpsClient& client) -> Outcome<std::uint64_t> {
    const bool ipv4 = dynamic_cast<RouteClient&>(client).ipv4_only;
    run.calls.push_back(ipv4 ? "probe ipv4" : "probe normal");
    return ipv4 ? routes.ipv4_probe : routes.normal_probe;
  };
  run.answer = integration::get_required_space_dynamic(build, probe);
  return run;
}

TEST(RequiredSpaceTest, TheIpv4RouteIsTriedOnceAfterTheNormalProbeFails) {
  const struct {
    std::string name;
    Routes routes;
    Outcome<std::string> answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"normal route answers", {}, "2.45 GB", {"build normal", "probe normal"}},
      {"normal build fails", {.normal_build = fail("No se pudo preparar HTTPS.")}, fail("No se pudo preparar HTTPS."),
       {"build normal"}},
      {"ipv4 route answers", {.normal_probe = fail("Sin respuesta.")}, "1.70 GB",
       {"build normal", "probe normal", "build ipv4", "probe ipv4"}},
      {"ipv4 build fails", {.normal_probe = fail("Sin respuesta."), .ipv4_build = fail("Sin dirección IPv4.")},
       fail("Sin respuesta. Ruta IPv4: Sin dirección IPv4."), {"build normal", "probe normal", "build ipv4"}},
      {"both probes fail", {.normal_probe = fail("Sin respuesta."), .ipv4_probe = fail("Tiempo agotado.")},
       fail("Sin respuesta. Ruta IPv4: Tiempo agotado."),
       {"build normal", "probe normal", "build ipv4", "probe ipv4"}},
  };
  for (const auto& c : cases) {
    const RouteRun run = run_routes(c.routes);
    EXPECT_EQ(run.answer, c.answer) << c.name;
    EXPECT_EQ(run.calls, c.calls) << c.name;
  }
}

TEST(HardwareProfileTest, OnlyTotalMemoryBelowSevenAndAHalfGigabytesIsLow) {
  const std::pair<Outcome<std::uint64_t>, std::string_view> cases[] = {
      {static_cast<std::uint64_t>(7.49 * double(gib)), "LOW_SPECS"},
      {static_cast<std::uint64_t>(7.5 * double(gib)) - 1, "LOW_SPECS"},
      {static_cast<std::uint64_t>(7.5 * double(gib)), "HIGH_SPECS"},
      {static_cast<std::uint64_t>(7.8 * double(gib)), "HIGH_SPECS"},
      {0, "LOW_SPECS"},
      {fail("Windows no pudo consultar la memoria física: error (os error 1)"), "HIGH_SPECS"},
  };
  for (const auto& [memory, profile] : cases) {
    FakeMachine machine;
    machine.memory = memory;
    EXPECT_EQ(integration::check_hardware_profile(machine), profile);
  }
}

TEST(HardwareProfileTest, HostReportsTheKernelsTotalMemory) {
  KY_HOST_ONLY("it reads the Linux kernel's own figure (/proc/meminfo)");
  const std::string meminfo = read_file("/proc/meminfo");
  const auto start = meminfo.find("MemTotal:");
  ASSERT_NE(start, std::string::npos);
  const std::uint64_t kib = std::stoull(meminfo.substr(start + 9));
  EXPECT_EQ(platform::system_machine_info().total_physical_memory(), kib * 1024);
}

}  // namespace
}  // namespace ky::test
