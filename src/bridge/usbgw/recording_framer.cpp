/*
 * Cuts captured samples into frames of kRecordingFrameLen samples and publishes each on the
 * SampleRing. OnPeriod passes each delivery to Take, which fills frame_ and calls emit for every
 * full frame. The first Take publishes an empty start marker, and a partial frame waits in frame_
 * and filled_ for the next delivery.
 */
#include "bridge/usbgw/recording_framer.h"

#include <algorithm>

namespace bridge::usbgw {

void RecordingFramer::OnPeriod(const std::int16_t* input, std::int16_t*,
                               std::size_t frames) noexcept {
  if (input != nullptr)
    Take(std::span(input, frames * kRecordingChannels));
}

void RecordingFramer::Take(std::span<const std::int16_t> samples) noexcept {
  if (!started_) {
    started_ = true;
    emit(0);
  }
  while (!samples.empty()) {
    // n is the smaller of the room left in frame_ and the samples left; e.g. with 800 of 882
    // filled and 300 delivered, 82 complete the frame and the remaining 218 begin the next one.
    const std::size_t n = std::min(frame_.size() - filled_, samples.size());
    std::copy_n(samples.begin(), n, frame_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += n;
    samples = samples.subspan(n);
    if (filled_ == frame_.size()) {
      emit(filled_);
      filled_ = 0;
    }
  }
}

void RecordingFramer::emit(std::size_t length) noexcept {
  SampleBlock* block = packets_.WriteSlot();
  if (block == nullptr) {
    packets_.CountDropped();
    return;
  }
  // Within the block's reserve: no allocation.
  block->samples.resize(length);
  std::copy_n(frame_.begin(), length, block->samples.begin());
  block->channels = kRecordingChannels;
  block->sampleRate = kRecordingRate;
  packets_.Publish();
}

}  // namespace bridge::usbgw
