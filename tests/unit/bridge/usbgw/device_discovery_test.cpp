/*
 * Tests how two configured device names are resolved and matched against listed playback and
 * capture devices. ResolveDeviceNames decides which name is playback and which is recording from
 * the name lists; SelectDevices fills a DeviceSelection from DeviceInfo lists, preferring exact
 * name matches to prefixes, writes a device list text, and keeps an earlier choice unless an exact
 * match replaces it. LookupDevices needs the shared audio context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/usbgw/device_lookup.h"
#include "bridge/usbgw/device_resolver.h"

namespace bridge::usbgw {
namespace {

using externalaudio::DeviceInfo;

TEST(ResolveDeviceNames, RulesInOrder) {
  const std::vector<std::string> playbacks = {"Speakers", "Both"};
  const std::vector<std::string> captures = {"Mic", "Both"};
  struct Case {
    std::string a, b, playback, recording;
    bool resolved;
  };
  // Names are assigned by which list holds them, so swapped names come back sorted; a name in
  // neither list leaves the result unresolved, and two unknown names give "A or B" for both.
  // Matching is case-sensitive: "speakers" is unknown.
  const std::vector<Case> cases = {
      {"Speakers", "Mic", "Speakers", "Mic", true},
      {"Mic", "Speakers", "Speakers", "Mic", true},
      {"Speakers", "Unknown", "Speakers", "Unknown", false},
      {"Unknown", "Mic", "Unknown", "Mic", false},
      {"Unknown", "Speakers", "Speakers", "Unknown", false},
      {"Mic", "Unknown", "Unknown", "Mic", false},
      {"A", "B", "A or B", "A or B", false},
      {"speakers", "mic", "speakers or mic", "speakers or mic", false},
  };
  for (const auto& c : cases) {
    // a and b are the two configured names in either order.
    auto r = ResolveDeviceNames(playbacks, captures, c.a, c.b);
    EXPECT_EQ(r.playback, c.playback) << c.a << "," << c.b;
    EXPECT_EQ(r.recording, c.recording) << c.a << "," << c.b;
    EXPECT_EQ(r.resolved, c.resolved) << c.a << "," << c.b;
  }
}

TEST(SelectDevices, ListsDevicesAndPrefersExactMatches) {
  // Two playback devices share a name; the capture name "USB Audio Mic (2)" has no exact match,
  // only prefixes.
  std::vector<DeviceInfo> playbacks = {{0, "USB Audio", 2, 0}, {1, "USB Audio", 2, 0}};
  std::vector<DeviceInfo> captures = {{2, "USB", 1, 0}, {3, "USB Audio Mic", 1, 0}};
  DeviceSelection selection;
  // Devices are numbered by position in each list, restarting at 0 for recording devices.
  auto result = SelectDevices(playbacks, captures, "USB Audio", "USB Audio Mic (2)", selection);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.deviceList,
            "Playback devices:\nDev#0:USB Audio;\nDev#1:USB Audio;\n"
            "\nRecording devices:\nDev#0:USB;\nDev#1:USB Audio Mic;\n");
  // The later of two exact matches; the first device whose name is a prefix.
  EXPECT_EQ(selection.playbackDeviceInfo->id, 1);
  EXPECT_EQ(selection.recordingDeviceInfo->id, 2);
}

TEST(SelectDevices, EmptyDeviceNameIsAPrefixOfAnyName) {
  // One device with an empty name satisfies both lookups.
  std::vector<DeviceInfo> devices = {{0, "", 2, 0}};
  DeviceSelection selection;
  EXPECT_FALSE(SelectDevices(devices, devices, "anything", "else", selection).error);
}

TEST(SelectDevices, MissingDevicesReportPlaybackFirst) {
  std::vector<DeviceInfo> playbacks = {{0, "Speakers", 2, 0}};
  DeviceSelection selection;
  // With both devices missing, the playback error comes first.
  EXPECT_EQ(SelectDevices(playbacks, {}, "Nope", "Nada", selection).error.message(),
            "unable to find the playback device Nope");
  EXPECT_EQ(SelectDevices(playbacks, {}, "Speakers", "Nada", selection).error.message(),
            "unable to find the recording device Nada");
}

TEST(SelectDevices, EarlierSelectionStaysUnlessAnExactMatchReplacesIt) {
  DeviceSelection selection;
  selection.playbackDeviceInfo = DeviceInfo{7, "Old", 2, 0};
  selection.recordingDeviceInfo = DeviceInfo{8, "Old mic", 1, 0};
  std::vector<DeviceInfo> playbacks = {{0, "Spk", 2, 0}};
  std::vector<DeviceInfo> captures = {{1, "Mic", 1, 0}};
  // "Spk" matches exactly and replaces the old choice; "Mic" is only a prefix of "Mic (USB)", so
  // the old recording choice stays.
  EXPECT_FALSE(SelectDevices(playbacks, captures, "Spk", "Mic (USB)", selection).error);
  EXPECT_EQ(selection.playbackDeviceInfo->id, 0);
  // Kept, though not listed here: its index from another context is not kept with it.
  EXPECT_EQ(selection.recordingDeviceInfo->name, "Old mic");
  EXPECT_EQ(selection.recordingDeviceInfo->id, kAbsentDevice);
}

TEST(SelectDevices, KeptSelectionIsFoundAgainByNameOnANewContext) {
  // Selected by prefix on the first context; a restart lists the devices in another order.
  DeviceSelection selection;
  std::vector<DeviceInfo> before = {{0, "USB Audio", 2, 0}, {1, "Other", 2, 0}};
  // "USB Audio" is a prefix of "USB Audio #2" and is selected at id 0.
  ASSERT_FALSE(SelectDevices(before, before, "USB Audio #2", "USB Audio #2", selection).error);
  ASSERT_EQ(selection.playbackDeviceInfo->id, 0);
  std::vector<DeviceInfo> after = {{0, "Other", 2, 0}, {1, "Added", 2, 0}, {2, "USB Audio", 2, 0}};
  // On the new list the kept name is found again, now at id 2, for both playback and recording.
  ASSERT_FALSE(SelectDevices(after, after, "USB Audio #2", "USB Audio #2", selection).error);
  EXPECT_EQ(selection.playbackDeviceInfo->id, 2);
  EXPECT_EQ(selection.recordingDeviceInfo->id, 2);
}

TEST(LookupDevices, FailsWithoutASharedContext) {
  DeviceSelection selection;
  // No shared context exists in this test, so the lookup fails.
  auto result = LookupDevices("a", "b", selection);
  EXPECT_EQ(result.error.message(), "audio context is not initialized");
}

}  // namespace
}  // namespace bridge::usbgw
