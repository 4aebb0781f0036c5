// Host only: the host's guard is a lock file and a Unix socket under an isolated HOME (the Win32 guard has its own tests under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace ky::platform {
namespace {

constexpr std::string_view name = "Local\\KyArvendel-Installer-Single-Instance";
constexpr std::string_view title = "Ky Arvendel - Asistente de Instalación";

TEST(InstanceGuard, OneHolderAtATimeAndTheNextTakesOverWhenItEnds) {
  test::IsolatedHome home;
  auto first = create_instance_guard(name);
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);

  auto second = create_instance_guard(name);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);

  first->reset();
  auto third = create_instance_guard(name);
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE(*third, nullptr);
}

TEST(InstanceGuard, RaiseReachesTheHolderOnlyOnceItsWindowExists) {
  test::IsolatedHome home;
  auto guard = create_instance_guard(name);
  ASSERT_TRUE(guard && *guard);

  // Holder still starting: no window to raise yet.
  EXPECT_FALSE(raise_existing_window(name, title));

  std::atomic<int> raised = 0;
  (*guard)->answer_raise_requests([&] {
    ++raised;
    return true;
  });
  EXPECT_TRUE(raise_existing_window(name, title));
  EXPECT_TRUE(raise_existing_window(name, title));
  EXPECT_EQ(raised.load(), 2);

  // A holder whose window is gone says so.
  guard->reset();
  EXPECT_FALSE(raise_existing_window(name, title));
}

TEST(InstanceGuard, SocketLeftByAHolderThatDiedIsReplaced) {
  test::IsolatedHome home;
  // What a killed holder leaves behind: the socket file, nobody listening.
  const auto runtime = home.home() / "run";
  std::filesystem::create_directories(runtime);
  test::write_file(runtime / "KyArvendel-Installer-Single-Instance.sock", "");

  auto guard = create_instance_guard(name);
  ASSERT_TRUE(guard && *guard);
  EXPECT_FALSE(raise_existing_window(name, title));
  (*guard)->answer_raise_requests([] { return true; });
  EXPECT_TRUE(raise_existing_window(name, title));
}

}  // namespace
}  // namespace ky::platform
