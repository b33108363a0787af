/*
 * Tests the audio object made by NewAudio against a fake audio context whose listed devices the
 * audio library cannot open, so every real start of playback or recording fails with the library's
 * error. A scoped factory gives each new context either the fake or, when failCreate is set, an
 * error, and TearDown requires the library's client list to be empty, so every object must
 * unregister. The cases cover a missing context, device selection and its logs, missing devices,
 * playback retried per packet, and parking and resuming around a restart of the library.
 */
#include "bridge/usbgw/audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "unit/bridge/usbgw/test_support.h"

// The audio object's rules that need no sound device: the shared context is a fake that lists
// devices the audio library cannot open.
namespace bridge::usbgw {
namespace {

using externalaudio::DeviceInfo;
using testing::CapturedLog;

// GetDevices ignores the device type, so the playback and recording lists are the same vector.
class FakeContext : public externalaudio::AudioContext {
 public:
  explicit FakeContext(std::vector<DeviceInfo> devices) : devices_(std::move(devices)) {}
  base::Result<std::vector<DeviceInfo>> GetDevices(externalaudio::DeviceType) override {
    return devices_;
  }

 private:
  std::vector<DeviceInfo> devices_;
};

class AudioTest : public ::testing::Test {
 protected:
  AudioTest() {
    // The names match the fake's devices; with rx_serial_port set, Init does not start recording,
    // and clearing it makes Init start recording through the VOX.
    config.playback_device = "Speaker";
    config.recording_device = "Mic";
    config.rx_serial_port = true;
  }

  void TearDown() override {
    // Each test must leave no audio object registered with the library.
    EXPECT_TRUE(externalaudio::GetAudioLibraryInstance().clients.empty());
  }

  // Fresh channels for each object: 250 outgoing packets, playback-stopped outcomes and five error
  // slots.
  NewAudioResult make() {
    AudioLinks links;
    links.outgoing = base::MakeChannel<core::PcmPacketPtr>(250);
    links.playbackStopped = base::MakeChannel<PlaybackStopped>();
    links.lastErrors = base::MakeChannel<core::LastError>(5);
    return NewAudio(config, log.Logger(), links);
  }

  bool failCreate = false;
  // The ids are 900 and 901, yet the device list numbers entries by position, as Dev#0.
  std::vector<DeviceInfo> devices{{900, "Speaker", 2, 48000}, {901, "Mic", 1, 48000}};
  externalaudio::ScopedAudioContextFactory factory{
      [this]() -> base::Result<std::unique_ptr<externalaudio::AudioContext>> {
        // Read each time the factory runs, so setting it mid-test affects the next context, such
        // as the one a restart creates.
        if (failCreate)
          return base::Error("no audio back-end");
        return std::unique_ptr<externalaudio::AudioContext>(std::make_unique<FakeContext>(devices));
      }};
  config::USBGatewayConfig config;
  CapturedLog log;
};

TEST_F(AudioTest, WithoutAContextTheObjectOnlyTerminates) {
  failCreate = true;
  // NewAudio returns an object even with the error, and that object can only terminate.
  auto [audio, err] = make();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(err.message(), "no audio back-end");
  EXPECT_EQ(audio->Init().message(), "audio not initialized properly");
  EXPECT_EQ(log.Count("audio not initialized properly"), 1);
  EXPECT_FALSE(audio->Terminate());
}

TEST_F(AudioTest, InitSelectsTheDevicesAndWithVoxStartsRecording) {
  {
    // Scoped so the first object terminates and is destroyed before the second is made.
    auto [audio, err] = make();
    ASSERT_FALSE(err);
    EXPECT_FALSE(audio->Init());
    EXPECT_EQ(log.Count("will use audio devices: playback 'Speaker', recording 'Mic'"), 1);
    EXPECT_EQ(log.Count("Dev#0:Speaker;"), 1);
    EXPECT_FALSE(audio->Terminate());
  }
  config.rx_serial_port = false;
  auto [audio, err] = make();
  // The fake's devices cannot be opened: the recording fails, with the library's error.
  EXPECT_EQ(audio->Init().message(),
            "unable to start audio recording: failed to initialize device: Invalid device");
  // Recording asks the device for 44100 Hz.
  EXPECT_EQ(log.Count("StartRecording: sample rate 44100"), 1);
}

TEST_F(AudioTest, MissingDevicesAreReportedAndLogged) {
  config.recording_device = "Headset";
  auto [audio, err] = make();
  EXPECT_EQ(audio->Init().message(), "unable to find the recording device Headset");
  EXPECT_EQ(log.Count("Unable to find matching devices: playback 'Speaker', recording 'Headset'"),
            1);
  // A failed selection leaves no recording device, so StartRecording refuses.
  EXPECT_EQ(audio->StartRecording().message(), "no recording device selected");
}

TEST_F(AudioTest, PlaybackThatCannotStartLeavesPlaybackStoppedAndTheNextPacketTriesAgain) {
  auto [audio, err] = make();
  ASSERT_FALSE(audio->Init());
  auto packet = core::NewPcmPacket(std::vector<std::int16_t>(160, 1), 1, 8000);
  // A failed start leaves the state Stopped, so each packet starts playback anew; started is true
  // even when the start failed.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto result = audio->OnAudioData(packet);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.err.message(), "Invalid device");
    EXPECT_EQ(audio->State(), PlaybackState::Stopped);
    EXPECT_EQ(log.Count("Starting playback"), attempt);
  }
  EXPECT_EQ(log.Count("StartPlayback: packet channels 1, rate 8000"), 2);
  // With playback stopped, the async stop reports an error while the plain stop returns none.
  EXPECT_EQ(audio->StopPlaybackAsync().message(), "playback is not started");
  EXPECT_FALSE(audio->StopPlayback()) << "nothing to stop";
}

TEST_F(AudioTest, ResumingWhileUpIsRefusedAndParkedObjectsOpenNothing) {
  auto [audio, err] = make();
  ASSERT_FALSE(audio->Init());
  EXPECT_EQ(audio->OnRestarted().message(), "audio client already up and running");
  // Parking drops the object's context until OnRestarted resumes it.
  audio->OnBeforeStop();
  auto result = audio->OnAudioData(core::NewPcmPacket({1, 2}, 1, 8000));
  EXPECT_EQ(result.err.message(), "audio context is not initialized");
  EXPECT_EQ(audio->StartRecording().message(), "audio context is not initialized");
  // After resuming, playback reaches the device again and fails as before.
  EXPECT_FALSE(audio->OnRestarted());
  EXPECT_EQ(audio->OnAudioData(core::NewPcmPacket({1, 2}, 1, 8000)).err.message(),
            "Invalid device");
}

TEST_F(AudioTest, AnObjectLeftParkedByAFailedRestartStillUnregisters) {
  auto [audio, err] = make();
  ASSERT_FALSE(audio->Init());
  // The restart cannot make a new context, so the object stays parked.
  failCreate = true;
  EXPECT_EQ(externalaudio::RestartAudioLibrary().message(),
            "failed to initialize audio context: no audio back-end");
  // Terminate still succeeds on a parked object and takes it off the client list.
  EXPECT_FALSE(audio->Terminate());
  // TearDown checks that the list is empty.
}

}  // namespace
}  // namespace bridge::usbgw
