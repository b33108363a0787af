/*
 * Carries recorded audio from the source ring to the connector's outgoing queue on one task.
 * Connect links the elements in order, with AudioDestination last, and starts the task; each pass
 * the task waits up to sourcePollPeriod or until stop_ closes, reports the slots dropped
 * meanwhile, then turns every ready slot into a packet and pushes it into the first element, which
 * forwards it along its next links. Terminate closes stop_ and joins; the task then stops and
 * unlinks each element. Error reports share stop_, so none is offered once the chain is stopping.
 */
#include "bridge/usbgw/audio_chain.h"

#include "base/select.h"
#include "bridge/usbgw/audio_resampler.h"
#include "bridge/usbgw/recording_framer.h"

namespace bridge::usbgw {

AudioChain::AudioChain(base::ChannelPtr<core::LastError> lastErrors, const AudioTiming& timing)
    : timing_(timing),
      lastErrors_(std::move(lastErrors)),
      source_(kChainSourceCapacity, kRecordingFrameLen),
      stop_(base::MakeChannel<base::Unit>()) {}

AudioChain::~AudioChain() {
  Terminate();
}

ErrorReport AudioChain::Errors() const {
  return ErrorReport(lastErrors_, stop_, timing_.errorReportWait);
}

void AudioChain::Connect(AudioProcessors elements, base::ChannelPtr<core::PcmPacketPtr> outgoing,
                         OutgoingAudioStatus onOutgoingAudioStatus) {
  std::erase(elements, nullptr);
  elements.push_back(
      std::make_unique<AudioDestination>(std::move(outgoing), std::move(onOutgoingAudioStatus)));
  // Example: [Vox, resampler] plus the destination links Vox to resampler and resampler to
  // destination; the destination's SetNext does nothing.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i)
    elements[i]->SetNext(elements[i + 1].get());
  processors_ = std::move(elements);
  // The task starts last, since run reads processors_.front().
  task_ = std::jthread([this] { run(); });
}

void AudioChain::Terminate() {
  stop_->Close();
  if (task_.joinable())
    task_.join();
}

void AudioChain::run() {
  IAudioProcessor& first = *processors_.front();
  bool stopping = false;
  while (!stopping) {
    base::Select(std::chrono::steady_clock::now() + timing_.sourcePollPeriod,
                 base::RecvCase(stop_, [&stopping] { stopping = true; }));
    reportDropped();
    while (!stopping) {
      SampleBlock* block = source_.ReadSlot();
      if (block == nullptr)
        break;
      auto packet = core::NewPcmPacket(block->samples, block->channels, block->sampleRate);
      // The slot is released once the packet is made from it, freeing room for the producer before
      // the packet goes downstream.
      source_.Release();
      first.PushPacket(packet);
      // Checked between packets so Terminate need not wait for a whole backlog.
      stopping = stop_->IsClosed();
    }
  }
  for (auto& element : processors_) {
    element->Stop();
    element->SetNext(nullptr);
  }
}

void AudioChain::reportDropped() {
  const ErrorReport errors = Errors();
  // One 4008 report per dropped packet: 3 drops give 3 offers.
  for (auto dropped = source_.TakeDropped(); dropped > 0; --dropped)
    errors.Offer(FaultCode::kRecordedPacketDropped, {});
}

AudioProcessors GenerateAudioProcessingChain(const config::USBGatewayConfig& config,
                                             const logging::Logger& log, const ErrorReport& errors,
                                             base::ChannelPtr<double> voxLevels,
                                             const VoxClock& clock) {
  AudioProcessors elements;
  if (!config.rx_serial_port)
    elements.push_back(CreateVox(config, log, std::move(voxLevels), clock));
  elements.push_back(std::make_unique<AudioResampler>(kLinkSampleRate, errors));
  return elements;
}

}  // namespace bridge::usbgw
