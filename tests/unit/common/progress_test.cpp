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

TEST(ForwardProgress, HoldsTheHighestFigureAndPassesEverythingElseAsItCame) {
  test::RecordingEmitter emitter;
  ForwardProgress forward(emitter);
  // A download that starts again from byte 0, then the extraction's first
  // figure below the start event's 72.
  for (const double figure : {10.0, 35.0, 0.5, 70.0, 72.0, 70.09, 80.0}) {
    emit_install_progress(forward, "S", "D", figure);
  }
  forward.emit(extracting_file_event, Json("a/b.dat"));
  std::vector<double> seen;
  for (const auto& event : emitter.progress()) seen.push_back(event.progress);
  EXPECT_EQ(seen, (std::vector<double>{10.0, 35.0, 35.0, 70.0, 72.0, 72.0, 80.0}));
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[2].payload.dump(), R"({"progress":35.0,"status":"S","speed":"D"})");
  EXPECT_EQ(events[7].name, "fichero-extrayendo");
  EXPECT_EQ(events[7].payload, Json("a/b.dat"));
}

}  // namespace
}  // namespace ky
