/*
 * Tests VoxStatus. Levels in dB become integer thousandths with a floor, and a rolling window of
 * recorded values reports its maximum. A meter loop reads levels from a channel and records
 * silence for each quiet period, until the channel is closed.
 */
#include "bridge/usbgw/vox_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace bridge::usbgw {
namespace {

TEST(VoxStatus, LevelsBecomeThousandthsOfADbNeverBelowSilence) {
  struct Case {
    double db;
    int value;
  };
  // -12.3456 gives -12345, so the fraction is cut toward zero. -95 dB, minus infinity and NaN all
  // land on the -80000 floor.
  for (const Case& c : {Case{-12.3456, -12345}, Case{0.5, 500}, Case{-80, -80000},
                        Case{-95, -80000}, Case{-INFINITY, -80000}, Case{NAN, -80000}})
    EXPECT_EQ(VoxStatus::ToThousandths(c.db), c.value) << c.db;
}

TEST(VoxStatus, MaximumFollowsTheWindowAndForgetsAPeakAfter125Records) {
  VoxStatus status(base::MakeChannel<double>(5));
  EXPECT_EQ(status.MaxValue(), VoxStatus::kSilence);
  status.Record(-30000);
  status.Record(-50000);
  EXPECT_EQ(status.MaxValue(), -30000);
  // The peak sits in slot 0; 123 more records fill the 125-slot window, and the next record
  // overwrites the peak.
  for (int i = 0; i < 123; ++i)
    status.Record(VoxStatus::kSilence);
  EXPECT_EQ(status.MaxValue(), -30000) << "still in the window";
  status.Record(VoxStatus::kSilence);
  EXPECT_EQ(status.MaxValue(), -50000) << "the peak's slot was overwritten: rescanned";
  status.Record(VoxStatus::kSilence);
  EXPECT_EQ(status.MaxValue(), VoxStatus::kSilence);
}

TEST(VoxStatus, MeterRecordsLevelsAndSilenceForEachQuietPeriodUntilTheQueueCloses) {
  auto levels = base::MakeChannel<double>(5);
  VoxStatus status(levels, std::chrono::milliseconds(10));
  std::thread meter([&status] { status.UpdateVoxValue(); });
  levels->Send(-20.5);
  // The level stays in the window for 125 records, 1.25 s of quiet periods of 10 ms.
  while (status.MaxValue() != -20500)
    std::this_thread::yield();
  while (status.MaxValue() != VoxStatus::kSilence)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  levels->Close();
  meter.join();
}

}  // namespace
}  // namespace bridge::usbgw
