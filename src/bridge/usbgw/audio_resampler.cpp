/*
 * Converts recorded packets to sampleRateOut_ with Speex. For each packet, checkResamplingRate
 * decides whether it is passed on unchanged or converted. It also creates, rebuilds or releases
 * the Speex state to match the packet. processSamples runs the input through the state in chunks
 * into scratch_ and joins the output. A converted packet goes on as one channel at sampleRateOut_.
 * A failed or empty conversion drops the packet and reports kResampleFailed through errors_.
 */
#include "bridge/usbgw/audio_resampler.h"

#include <speex/speex_resampler.h>

namespace bridge::usbgw {

namespace {
// The Speex resampler's highest quality.
constexpr int kQuality = 10;
}  // namespace

AudioResampler::AudioResampler(int sampleRateOut, ErrorReport errors)
    : sampleRateOut_(sampleRateOut), errors_(std::move(errors)) {}

AudioResampler::~AudioResampler() {
  destroyState();
}

void AudioResampler::Stop() {
  destroyState();
}

void AudioResampler::destroyState() {
  if (state_ != nullptr) {
    speex_resampler_destroy(state_);
    state_ = nullptr;
  }
}

bool AudioResampler::checkResamplingRate(const core::PcmPacket& packet) {
  // A packet already at the output rate passes unchanged and leaves the state as it is.
  if (packet.GetSampleRate() == sampleRateOut_)
    return false;
  if (packet.GetData().empty()) {
    destroyState();
    return false;
  }
  if (state_ != nullptr) {
    spx_uint32_t in = 0;
    spx_uint32_t out = 0;
    speex_resampler_get_rate(state_, &in, &out);
    // A new input rate rebuilds the state, which also drops the filter history of the old rate.
    if (in != static_cast<spx_uint32_t>(packet.GetSampleRate()))
      destroyState();
  }
  // If init fails, the state stays null and the packet is passed on unconverted.
  if (state_ == nullptr && packet.GetChannelsNum() > 0 && packet.GetSampleRate() > 0) {
    int err = RESAMPLER_ERR_SUCCESS;
    state_ = speex_resampler_init(static_cast<spx_uint32_t>(packet.GetChannelsNum()),
                                  static_cast<spx_uint32_t>(packet.GetSampleRate()),
                                  static_cast<spx_uint32_t>(sampleRateOut_), kQuality, &err);
  }
  return state_ != nullptr;
}

void AudioResampler::PushPacket(const core::PcmPacketPtr& packet) {
  if (!checkResamplingRate(*packet)) {
    PushNext(packet);
    return;
  }
  Output out = processSamples(packet->GetData());
  if (!out.samples.empty() && !out.err) {
    PushNext(core::NewPcmPacket(std::move(out.samples), 1, sampleRateOut_));
    return;
  }
  // Reached on an error or on empty output: the packet is dropped.
  errors_.Report(FaultCode::kResampleFailed, std::move(out.err));
}

AudioResampler::Output AudioResampler::processSamples(std::span<const std::int16_t> samples) {
  Output out;
  spx_uint32_t inRate = 0;
  spx_uint32_t outRate = 0;
  speex_resampler_get_rate(state_, &inRate, &outRate);
  while (!samples.empty()) {
    spx_uint32_t consumed = static_cast<spx_uint32_t>(samples.size());
    // Room for all of it, plus the filter's share of earlier input.
    scratch_.resize(samples.size() * outRate / inRate + 64);
    spx_uint32_t produced = static_cast<spx_uint32_t>(scratch_.size());
    const int err = speex_resampler_process_int(state_, 0, samples.data(), &consumed,
                                                scratch_.data(), &produced);
    // Zero consumed input would loop forever, so it ends the loop. Output made before an error is
    // returned with that error.
    if (err != RESAMPLER_ERR_SUCCESS || consumed == 0) {
      if (err != RESAMPLER_ERR_SUCCESS)
        out.err = base::Error(speex_resampler_strerror(err));
      if (out.samples.empty())
        return Output{{}, out.err};
      return out;
    }
    out.samples.insert(out.samples.end(), scratch_.begin(), scratch_.begin() + produced);
    // Speex may consume only part of the input per call; the rest goes round again.
    samples = samples.subspan(consumed);
  }
  return out;
}

}  // namespace bridge::usbgw
