/*
 * Runs a voice-operated switch over 16-bit PCM packets. PushPacket derives settings for the
 * packet's sample rate, updates the envelope, lets the energy detector lower it, and then opens or
 * closes a message. While closed, packets wait in a pre-roll buffer that opening sends ahead, and
 * closing adds an empty end marker. Each close starts a pause_time wait before the next open.
 */
#include "bridge/usbgw/vox.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <thread>

namespace bridge::usbgw {

namespace {

// The VOX counts every recorded packet as 20 ms.
constexpr int kPacketMs = 20;
constexpr std::chrono::milliseconds kPrerollPause{2};
// Energies below this count as quiet for the energy detector.
constexpr std::int64_t kQuietEnergy = 1000;
// The energy detector looks at this many first packets of a message.
constexpr int kEnergyCheckPackets = 10;

// With coefficient 1/N the envelope follows a step with a time constant of N samples. A time
// of 0 asks for no smoothing at all: coefficient 1, the envelope is the last sample's size.
double coefficient(std::uint16_t timeMs, int sampleRate) {
  if (timeMs == 0)
    return 1.0;
  // Example: trigger_time 10 ms at 8000 Hz gives 1000 / 80000 = 0.0125, a time constant of 80
  // samples or 10 ms; the min caps the coefficient at 1.
  return std::min(1.0, 1000.0 / (static_cast<double>(timeMs) * sampleRate));
}

double levelOf(int db) {
  return std::pow(10.0, db / 20.0) * kVoxReferenceLevel;
}

}  // namespace

VoxClock SystemVoxClock() {
  return VoxClock{[] {
                    return std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                        .count();
                  },
                  [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

// Using the current time as the first activation time means no pause applies before the first
// message; the energy detector runs only for activation levels from -40 to -30 dB.
Vox::Vox(const config::USBGatewayConfig& config, logging::Logger log,
         base::ChannelPtr<double> levels, VoxClock clock)
    : config_(config),
      log_(std::move(log)),
      levels_(std::move(levels)),
      clock_(std::move(clock)),
      nextActivationTs_(clock_.nowMs()),
      bufferedMaxMs_(config.trigger_time),
      skipEnergyCheck_(config.activation_db < -40 || config.activation_db > -30) {}

std::unique_ptr<Vox> CreateVox(const config::USBGatewayConfig& config, logging::Logger log,
                               base::ChannelPtr<double> levels, VoxClock clock) {
  return std::make_unique<Vox>(config, std::move(log), std::move(levels), std::move(clock));
}

void Vox::Configure(int sampleRate) {
  if (sampleRate == lastUsedSampleRate_ || sampleRate <= 0)
    return;
  lastUsedSampleRate_ = sampleRate;
  const int act = std::clamp<int>(config_.activation_db, -80, 0);
  const int deact = std::clamp<int>(config_.deactivation_db, -80, 0);
  au_ = coefficient(config_.trigger_time, sampleRate);
  ad_ = coefficient(config_.relaxation_time, sampleRate);
  tu_ = levelOf(act);
  // Deactivation never sits above activation: with -30 dB activation and -20 dB deactivation
  // configured, both thresholds use -30 dB.
  td_ = levelOf(std::min(act, deact));
}

std::int64_t Vox::ProcessAudioData(std::span<const std::int16_t> samples) {
  if (samples.empty())
    return 0;
  // The rising coefficient applies while closed and the falling one while open, so attack and
  // release follow separate times.
  const double a = activated_ ? ad_ : au_;
  std::int64_t sum = 0;
  for (std::int16_t s : samples) {
    x_ = a * std::abs(static_cast<int>(s)) + (1 - a) * x_;
    sum += std::int64_t{s} * s;
  }
  if (levels_ != nullptr)
    levels_->Send(20 * std::log10(x_ / kVoxReferenceLevel));
  return sum / static_cast<std::int64_t>(samples.size());
}

bool Vox::NeedActivate() {
  const std::int64_t now = clock_.nowMs();
  if (x_ > tu_) {
    if (now >= nextActivationTs_)
      return true;
    if (deferredStart_)
      return false;
    // Only the first blocked attempt logs and widens the pre-roll by pause_time, so audio heard
    // while waiting still goes out when the message opens.
    deferredStart_ = true;
    log_.Printf("Skip vox activation, need to wait {}ms after the previous deactivation",
                nextActivationTs_ - now);
    bufferedMaxMs_ += config_.pause_time;
    return false;
  }
  // Once the pause has passed, a deferred start opens even if the envelope has since fallen to the
  // threshold or below.
  return deferredStart_ && nextActivationTs_ < now;
}

void Vox::PushPacket(const core::PcmPacketPtr& packet) {
  // A packet without rate or data closes the detector without an end marker and is passed on;
  // deactivate's own end marker has this shape.
  if (packet->GetSampleRate() == 0 || packet->GetData().empty()) {
    activated_ = false;
    PushNext(packet);
    return;
  }
  Configure(packet->GetSampleRate());
  const std::int64_t energy = ProcessAudioData(packet->GetData());
  // Runs before the decision below, so an envelope it lowers closes the message on this same
  // packet.
  if (!skipEnergyCheck_)
    checkEnergy(energy);
  if (!activated_ && NeedActivate()) {
    activate();
  } else if (x_ < td_ && activated_) {
    deactivate(packet);
  }
  if (activated_) {
    PushNext(packet);
    ++messagePackets_;
  } else {
    keepForPreroll(packet);
  }
}

void Vox::checkEnergy(std::int64_t energy) {
  std::copy_backward(energyValues_.begin(), energyValues_.begin() + 48, energyValues_.begin() + 49);
  energyValues_[0] = energy;
  if (!activated_ || messagePackets_ >= kEnergyCheckPackets || energy >= kQuietEnergy ||
      energyValues_[1] >= kQuietEnergy)
    return;
  const auto recent =
      std::accumulate(energyValues_.begin(), energyValues_.begin() + 6, std::int64_t{0});
  const auto earlier =
      std::accumulate(energyValues_.begin() + 6, energyValues_.end(), std::int64_t{0});
  // Example: newest energies 500, 400, 30000, 30000, 200, 100 sum to 61200; if the older slots sum
  // to less, the message is closed.
  if (recent - earlier > 0) {
    log_.Print("Energy detector will terminate active message");
    // Just under td_, so PushPacket's deactivation branch fires for this packet.
    x_ = td_ - 1;
  }
}

void Vox::activate() {
  activated_ = true;
  log_.Printf("VOX activate! {{act={:.1f},X={:.1f}}} will push forward: {} packets / {}ms of audio",
              tu_, x_, bufferedAudio_.size(), bufferedMs_);
  for (const auto& buffered : bufferedAudio_) {
    PushNext(buffered);
    clock_.pause(kPrerollPause);
  }
  bufferedAudio_.clear();
  bufferedMs_ = 0;
  bufferedMaxMs_ = config_.trigger_time;
  deferredStart_ = false;
  messagePackets_ = 0;
}

void Vox::deactivate(const core::PcmPacketPtr& packet) {
  log_.Printf("VOX deactivate: {:5.2f}% {{act={:.1f},X={:.1f},deact={:.1f}}}", 100 * x_ / 32768,
              tu_, x_, td_);
  PushNext(packet);
  activated_ = false;
  nextActivationTs_ = clock_.nowMs() + config_.pause_time;
  log_.Print("VOX deactivate finished, push terminate packet");
  PushNext(core::NewPcmPacket({}, 0, 0));
}

void Vox::keepForPreroll(const core::PcmPacketPtr& packet) {
  // Trimming before appending keeps up to bufferedMaxMs_ plus one packet: with trigger_time 100
  // the buffer settles at 6 packets, 120 ms, with each packet counted as 20 ms.
  while (bufferedMs_ > bufferedMaxMs_ && !bufferedAudio_.empty()) {
    bufferedAudio_.pop_front();
    bufferedMs_ -= kPacketMs;
  }
  bufferedAudio_.push_back(packet);
  bufferedMs_ += kPacketMs;
}

}  // namespace bridge::usbgw
