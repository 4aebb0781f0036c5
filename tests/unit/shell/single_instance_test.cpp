/*
 * Runs acquire_single_instance against a scripted system, with no real guard, window or delay.
 * FakeSystem hands out the ports, whose lambdas count calls and record waits and messages in the
 * same object, so it has to outlive the call. The parameterised test covers the race with another
 * instance that is running or closing, and the last test covers a guard that cannot be created at
 * all.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ky::shell {
namespace {

// Stands for a guard that was obtained; the tests only look at whether the pointer is null.
class HeldGuard final : public platform::InstanceGuard {
 public:
  void answer_raise_requests(std::function<bool()>) override {}
};

// A scripted system: the guard is held by another installer for the first
// `held_for` attempts, whose window shows up from attempt `window_from` on.
struct FakeSystem {
  // When set, each attempt fails with this text, whatever held_for says.
  std::optional<std::string> create_error;
  int held_for = 0;
  // Zero-based index of the first raise that succeeds; a negative value means no window ever
  // appears.
  int window_from = -1;

  int attempts = 0;
  int raises = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> messages;

  InstanceStartupPorts ports() {
    return InstanceStartupPorts{
        .create_guard = [this](std::string_view name) -> Outcome<std::unique_ptr<platform::InstanceGuard>> {
          EXPECT_EQ(name, "Local\\KyArvendel-Installer-Single-Instance");
          if (create_error) return fail(*create_error);
          // A successful outcome with a null pointer means that someone else holds the guard. With
          // held_for 6, attempts 0 to 5 return null and the seventh call gets the guard, after six
          // waits.
          if (attempts++ < held_for) return std::unique_ptr<platform::InstanceGuard>{};
          return std::unique_ptr<platform::InstanceGuard>(std::make_unique<HeldGuard>());
        },
        .raise_existing =
            [this](std::string_view, std::string_view title) {
              EXPECT_EQ(title, "Ky Arvendel - Asistente de Instalación");
              // With window_from 3 the calls numbered 0, 1 and 2 fail and the fourth succeeds.
              // Without a window the && stops early and raises stays at zero.
              return window_from >= 0 && raises++ >= window_from;
            },
        .show_message =
            [this](std::string_view caption, std::string_view text) {
              EXPECT_EQ(caption, "Ky Arvendel - Instalador");
              messages.emplace_back(text);
            },
        .sleep = [this](std::chrono::milliseconds pause) { sleeps.push_back(pause); },
    };
  }
};

constexpr std::string_view still_closing =
    "El instalador de Ky Arvendel todavía se está cerrando. Espera un momento y vuelve a intentarlo.";

struct StartupCase {
  const char* scenario;
  int held_for;
  int window_from;
  bool runs;
  std::size_t sleeps;
  std::optional<std::string_view> message;
};

// GoogleTest finds this by argument lookup and prints it for a failing case instead of raw bytes.
void PrintTo(const StartupCase& c, std::ostream* out) {
  *out << "guard held for " << c.held_for << " attempts, window ";
  if (c.window_from < 0) {
    *out << "never";
  } else {
    *out << "from attempt " << c.window_from;
  }
  *out << " -> " << (c.runs ? "runs" : "does not run") << " after " << c.sleeps << " waits";
  if (c.message) *out << ", tells the user";
}

class SingleInstanceStartup : public testing::TestWithParam<StartupCase> {};

TEST_P(SingleInstanceStartup, RunsOrHandsOverAsTheOtherInstanceAllows) {
  const auto& c = GetParam();
  FakeSystem system{.held_for = c.held_for, .window_from = c.window_from};
  const auto guard = acquire_single_instance(system.ports());
  EXPECT_EQ(guard != nullptr, c.runs);
  EXPECT_EQ(system.sleeps.size(), c.sleeps);
  // The waits are only recorded. At 100 ms each, the longest case stands for 40 × 100 ms = 4
  // seconds.
  for (const auto pause : system.sleeps) EXPECT_EQ(pause, std::chrono::milliseconds(100));
  if (c.message) {
    EXPECT_EQ(system.messages, std::vector<std::string>{std::string(*c.message)});
  } else {
    EXPECT_TRUE(system.messages.empty());
  }
}

// The limit is 40 waits, so 41 attempts. A guard held for 40 attempts is still won on the last
// one, and a window that appears from index 40 is still raised. The value 1000 merely outlasts the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SingleInstanceStartup,
    testing::Values(
        StartupCase{"FirstInstanceKeepsTheGuard", 0, -1, true, 0, std::nullopt},
        StartupCase{"WindowAlreadyShownIsRaisedAtOnce", 1000, 0, false, 0, std::nullopt},
        StartupCase{"WindowCreatedDuringTheWaitsIsRaised", 1000, 3, false, 3, std::nullopt},
        StartupCase{"GuardReleasedDuringTheWaitsStartsNormally", 6, -1, true, 6, std::nullopt},
        StartupCase{"GuardReleasedAfterTheLastWaitStillStarts", 40, -1, true, 40, std::nullopt},
        StartupCase{"NoWindowForTheWholeWaitTellsTheUser", 1000, -1, false, 40, still_closing},
        StartupCase{"WindowOnTheVeryLastAttemptIsRaised", 1000, 40, false, 40, std::nullopt}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST(SingleInstanceStartup, GuardThatCannotBeCreatedIsReportedAndNothingRuns) {
  FakeSystem system{.create_error = "Acceso denegado. (os error 5)"};
  EXPECT_EQ(acquire_single_instance(system.ports()), nullptr);
  EXPECT_EQ(system.messages,
            std::vector<std::string>{"Windows no pudo crear el control de instancia única: Acceso denegado. (os error 5)"});
  EXPECT_TRUE(system.sleeps.empty());
  // A creation error is final: it is reported at once, with no wait and no search for another
  // window.
  EXPECT_EQ(system.raises, 0);
}

}  // namespace
}  // namespace ky::shell
