/*
 * Records from the capture device into the chain's source queue. The device calls back into a
 * RecordingFramer that writes into that same queue. Stop aborts and closes the device, then pushes
 * an empty end marker for the chain, waiting up to the given time for room.
 */
#include "bridge/usbgw/audio_recording.h"

#include "bridge/usbgw/once_signal.h"

namespace bridge::usbgw {

AudioRecording::AudioRecording(SampleRing& source, const logging::Logger& log)
    : log_(log), source_(source), framer_(source) {}

base::Result<std::unique_ptr<AudioRecording>> AudioRecording::Start(int deviceIndex,
                                                                    SampleRing& source,
                                                                    const logging::Logger& log) {
  auto recording = std::make_unique<AudioRecording>(source, log);
  log.Printf("DEBUG: using rc fields for audio capture: channels={}, rate={}, frameLen={}\n",
             kRecordingChannels, kRecordingRate, kRecordingFrameLen);
  auto device = DeviceStream::Open(externalaudio::DeviceType::Capture, deviceIndex,
                                   kRecordingChannels, kRecordingRate, recording->framer_);
  if (!device)
    return device.error().Wrap("failed to initialize device: ");
  recording->device_ = std::move(device).value();
  // The result of Start is ignored.
  recording->device_->Start();
  return recording;
}

bool AudioRecording::Stalled(std::chrono::milliseconds after) const {
  return device_ != nullptr && device_->Stalled(after);
}

bool AudioRecording::Stop(std::chrono::milliseconds wait) {
  if (device_ != nullptr) {
    device_->Abort();
    device_.reset();
  }
  // The device thread has ended: this task is now the queue's only producer.
  const bool queued = PollUntil([this] { return source_.TryPush({}, 0, 0); }, wait);
  if (!queued)
    log_.Print("Recording end marker dropped: the processing chain does not take packets");
  return queued;
}

}  // namespace bridge::usbgw
