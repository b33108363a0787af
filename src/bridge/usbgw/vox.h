#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>

#include "base/channel.h"
#include "bridge/config/config_model.h"
#include "bridge/usbgw/audio_processor.h"
#include "log/logs.h"

namespace bridge::usbgw {

// Where the VOX reads the time and takes its short pauses; tests put a manual clock here.
struct VoxClock {
  // Unix time in milliseconds.
  std::function<std::int64_t()> nowMs;
  std::function<void(std::chrono::milliseconds)> pause;
};

VoxClock SystemVoxClock();

// Levels in dB are relative to the RMS value of a full-scale sine.
inline constexpr double kVoxReferenceLevel = 0.707 * 32768;

// The voice-operated switch: the first element of the chain when no carrier line is used. It
// follows the level of the recorded audio with an envelope, opens a message when the level
// rises above the activation threshold, sending ahead the audio buffered before that moment
// (the pre-roll), and closes it with an end marker when the level falls below the deactivation
// threshold. After a message a pause must pass before the next may open. An energy detector
// closes, within its first packets, a message that a short burst opened. Every packet's level
// goes to the connector's level meter.
class Vox final : public AudioProcessor {
 public:
  // levels may be null (no level meter).
  Vox(const config::USBGatewayConfig& config, logging::Logger log, base::ChannelPtr<double> levels,
      VoxClock clock);

  void PushPacket(const core::PcmPacketPtr& packet) override;

  // The steps of PushPacket.
  // Derives the coefficients and thresholds for a sample rate; once per rate.
  void Configure(int sampleRate);
  // Follows the samples with the envelope, publishes the level and returns the mean energy.
  std::int64_t ProcessAudioData(std::span<const std::int16_t> samples);
  // Whether a closed detector opens a message now; may start waiting for the pause instead.
  bool NeedActivate();

  // The detector's state.
  double Envelope() const { return x_; }
  double RiseCoefficient() const { return au_; }
  double FallCoefficient() const { return ad_; }
  double ActivationLevel() const { return tu_; }
  double DeactivationLevel() const { return td_; }
  bool IsActivated() const { return activated_; }
  bool EnergyCheckEnabled() const { return !skipEnergyCheck_; }
  int BufferedMs() const { return bufferedMs_; }
  std::size_t BufferedPackets() const { return bufferedAudio_.size(); }

 private:
  void checkEnergy(std::int64_t energy);
  void activate();
  void deactivate(const core::PcmPacketPtr& packet);
  void keepForPreroll(const core::PcmPacketPtr& packet);

  const config::USBGatewayConfig config_;
  logging::Logger log_;
  base::ChannelPtr<double> levels_;
  VoxClock clock_;

  double x_ = 0;
  double au_ = 0.000625;
  double ad_ = 0.00003;
  double tu_ = 1100;
  double td_ = 800;
  bool activated_ = false;
  bool deferredStart_ = false;
  std::int64_t nextActivationTs_;
  int lastUsedSampleRate_ = 0;
  int bufferedMaxMs_;
  int bufferedMs_ = 0;
  std::deque<core::PcmPacketPtr> bufferedAudio_;
  // Newest first. The history moves by 48 slots, so the last slot keeps its first value.
  std::array<std::int64_t, 50> energyValues_{};
  int messagePackets_ = 0;
  const bool skipEnergyCheck_;
};

std::unique_ptr<Vox> CreateVox(const config::USBGatewayConfig& config, logging::Logger log,
                               base::ChannelPtr<double> levels, VoxClock clock = SystemVoxClock());

}  // namespace bridge::usbgw
