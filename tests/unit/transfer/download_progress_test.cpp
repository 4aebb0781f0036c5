/*
 * Checks the texts and figures a download shows to the page, from plain byte counts and a speed in
 * bytes per second. The remaining time is the bytes left divided by the speed, rounded up to whole
 * seconds and split into minutes from 60 seconds on. The event joins that text with the sizes and
 * with a percentage that ends at 70 when the download is complete. Sizes are divided by 1,048,576
 * although they are labelled MB.
 */
#include "transfer/download_progress.h"

#include <gtest/gtest.h>

#include "fakes/recording_emitter.h"

namespace ky::transfer {
namespace {

struct RemainingCase {
  std::string_view name;
  std::uint64_t downloaded;
  std::uint64_t size;
  double speed;
  std::string_view text;
};

void PrintTo(const RemainingCase& c, std::ostream* out) {
  *out << c.downloaded << " of " << c.size << " bytes at " << c.speed << " B/s -> " << c.text;
}

class RemainingTime : public ::testing::TestWithParam<RemainingCase> {};

TEST_P(RemainingTime, RoundsUpToWholeSecondsAndMinutes) {
  const auto& c = GetParam();
  EXPECT_EQ(remaining_time_text(c.downloaded, c.size, c.speed), c.text);
}

// 59,001 bytes at 1,000 B/s are 59.001 s, which round up to 60 and so move to the minute form.
// Minutes are not turned into hours: 3,661 s is 61 minutes and 1 second. A speed of 0 or nothing
// left gives the waiting text.
INSTANTIATE_TEST_SUITE_P(Values, RemainingTime,
                         ::testing::Values(RemainingCase{"UnderAMinute", 0, 59'000, 1'000.0, "FALTAN 59 SEG"},
                                           RemainingCase{"ExactlyAMinute", 0, 60'000, 1'000.0, "FALTAN 1 MIN, 0 SEG"},
                                           RemainingCase{"WholeSecondsStay", 1, 59'001, 1'000.0, "FALTAN 59 SEG"},
                                           RemainingCase{"AFractionRoundsUp", 0, 59'001, 1'000.0,
                                                         "FALTAN 1 MIN, 0 SEG"},
                                           RemainingCase{"TinyRestIsOneSecond", 0, 100, 1e9, "FALTAN 1 SEG"},
                                           RemainingCase{"HoursStayMinutes", 0, 3'661'000, 1'000.0,
                                                         "FALTAN 61 MIN, 1 SEG"},
                                           RemainingCase{"NoSpeedYet", 0, 1'000, 0.0, "CALCULANDO..."},
                                           RemainingCase{"NothingLeft", 1'000, 1'000, 5.0, "CALCULANDO..."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadProgressEvent, HalfOfAThousandMegabytesAtTwoPerSecond) {
  test::RecordingEmitter emitter;
  // 500 of 1000 MiB is half, and half of 70 is 35. The other 500 MiB at 2 MiB/s take 250 s, or 4
  // min 10 s.
  emit_download_progress(emitter, 524'288'000, 1'048'576'000, 2'097'152.0);
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "install-progress");
  // Comparing the whole dump also fixes the order of the keys.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"progress":35.0,"status":"DESCARGANDO CLIENTE: 500.0 MB / 1000.0 MB",)"
            R"("speed":"2.0 MB/S • FALTAN 4 MIN, 10 SEG"})");
}

TEST(DownloadProgressEvent, FiguresKeepOneDecimalAndNoSpeedYet) {
  // 3,000,000 / 1,048,576 is 2.86, shown as 2.9.
  EXPECT_EQ(download_status_text(0, 3'000'000), "DESCARGANDO CLIENTE: 0.0 MB / 2.9 MB");
  EXPECT_EQ(download_speed_text(0, 3'000'000, 0.0), "0.0 MB/S • CALCULANDO...");
  EXPECT_DOUBLE_EQ(download_percent(3'000'000, 3'000'000), 70.0);
}

}  // namespace
}  // namespace ky::transfer
