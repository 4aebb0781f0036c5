#include "common/progress.h"

#include <gtest/gtest.h>

#include "fakes/recording_emitter.h"

namespace ky {
namespace {

TEST(InstallProgressEvent, PayloadKeysInOrder) {
  test::RecordingEmitter emitter;
  emit_install_progress(emitter, "DESCARGANDO CLIENTE: 500.0 MB / 1000.0 MB", "2.0 MB/S • FALTAN 4 MIN, 10 SEG", 35.0);
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "install-progress");
  EXPECT_EQ(events[0].payload.dump(),
            R"({"progress":35.0,"status":"DESCARGANDO CLIENTE: 500.0 MB / 1000.0 MB",)"
            R"("speed":"2.0 MB/S • FALTAN 4 MIN, 10 SEG"})");
}

}  // namespace
}  // namespace ky
