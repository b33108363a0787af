/*
 * Plays incoming messages. The first packet of a message opens a device at that packet's format,
 * and later packets are queued to it. The state comes from playback_, stopping_ and resuming_
 * together. A stop moves the current playback into stopping_ and hands it to a waiter thread that
 * lets it drain, closes it and delivers a PlaybackStopped. Packets that come while anything is
 * stopping are kept in nextPlaybackPackets_. Once the last stopping playback is gone, the waiter
 * opens a playback from the kept packets, feeds it, and then either makes it current or also
 * finishes it when its message has already ended.
 */
#include <utility>

#include "base/duration_text.h"
#include "base/select.h"
#include "bridge/usbgw/audio.h"

namespace bridge::usbgw {

PlaybackState Audio::State() const {
  std::lock_guard lock(mu_);
  return stateLocked();
}

// Caller holds mu_. A current playback counts as Playing even when older ones are still stopping.
PlaybackState Audio::stateLocked() const {
  if (playback_ != nullptr)
    return PlaybackState::Playing;
  if (!stopping_.empty() || resuming_)
    return PlaybackState::Stopping;
  return PlaybackState::Stopped;
}

Audio::PlayResult Audio::OnAudioData(const core::PcmPacketPtr& packet) {
  std::lock_guard lock(mu_);
  switch (stateLocked()) {
    case PlaybackState::Playing:
      // No room within queueRoomWait means the device is stalled: it is parked and its error
      // returned. The false means no playback was started by this packet.
      if (!playback_->Queue(*packet, timing_.queueRoomWait))
        return {false, endStalledLocked()};
      return {false, {}};
    case PlaybackState::Stopping:
      // Kept until every stopping playback has finished; the waiter then plays them in arrival
      // order.
      nextPlaybackPackets_.push_back(packet);
      return {false, {}};
    case PlaybackState::Stopped:
      break;
  }
  log_.Print("Starting playback");
  // The first packet of a message fixes the device's channels and rate for the whole message.
  auto started = startPlaybackLocked(*packet);
  if (!started)
    return {true, started.error()};
  // Set before queueing so endStalledLocked can move it out if this very first packet finds no
  // room.
  playback_ = std::move(started).value();
  if (!playback_->Queue(*packet, timing_.queueRoomWait))
    return {true, endStalledLocked()};
  return {true, {}};
}

base::Result<std::shared_ptr<AudioPlayback>> Audio::startPlaybackLocked(
    const core::PcmPacket& first) {
  if (!selection_.playbackDeviceInfo)
    return base::Error("no playback device selected");
  log_.Printf("StartPlayback: packet channels {}, rate {}", first.GetChannelsNum(),
              first.GetSampleRate());
  if (!initialized_)
    return externalaudio::ContextNotInitializedError();
  const auto& device = *selection_.playbackDeviceInfo;
  if (device.id == kAbsentDevice)
    return base::Errorf("playback device {} is not available", device.name);
  auto playback = AudioPlayback::Start(device.id, first.GetChannelsNum(), first.GetSampleRate(),
                                       config_.buffered_copy, log_);
  if (!playback)
    return playback.error();
  return std::shared_ptr<AudioPlayback>(std::move(playback).value());
}

base::Error Audio::endStalledLocked() {
  auto stalled = std::move(playback_);
  // Passed with endQueued false, so the waiter does not wait for an end. With the device still
  // open it reads TimedOut, aborts, and reports a timeout unless Stop itself failed.
  stopping_.push_back(stalled);
  startWaiterLocked(stalled, false);
  return base::Errorf("audio playback device stalled: no room for a packet within {}",
                      base::DurationText(timing_.queueRoomWait));
}

base::Error Audio::StopPlaybackAsync() {
  log_.Print("StopPlaybackAsync");
  std::lock_guard lock(mu_);
  switch (stateLocked()) {
    case PlaybackState::Stopped:
      return base::Error("playback is not started");
    case PlaybackState::Stopping:
      // While a kept message is waiting or being fed, the first stop marks that message as ended,
      // and the waiter queues its end after the last kept packet. A second stop gets the error
      // below.
      if ((resuming_ || !nextPlaybackPackets_.empty()) && !nextMessageEnded_) {
        nextMessageEnded_ = true;
        return {};
      }
      return base::Error("playback is being stopped");
    case PlaybackState::Playing:
      break;
  }
  auto playback = std::move(playback_);
  // False when the end marker found no room; the waiter then aborts instead of waiting for the
  // device to play out.
  const bool endQueued = playback->QueueEnd(timing_.queueRoomWait);
  stopping_.push_back(playback);
  startWaiterLocked(playback, endQueued);
  return {};
}

// Synchronous stop: it waits outside the lock, since finishPlayback may take up to
// playbackStopWait while packets keep arriving. It does nothing when no playback is current, even
// if one is stopping. Kept packets are discarded afterwards.
base::Error Audio::StopPlayback() {
  log_.Print("StopPlayback");
  std::shared_ptr<AudioPlayback> playback;
  bool endQueued = false;
  {
    std::lock_guard lock(mu_);
    if (playback_ == nullptr)
      return {};
    playback = std::move(playback_);
    endQueued = playback->QueueEnd(timing_.queueRoomWait);
    stopping_.push_back(playback);
  }
  base::Error err = finishPlayback(*playback, endQueued);
  std::lock_guard lock(mu_);
  std::erase(stopping_, playback);
  nextPlaybackPackets_.clear();
  nextMessageEnded_ = false;
  return err;
}

base::Error Audio::finishPlayback(AudioPlayback& playback, bool endQueued) {
  // Without a queued end there is nothing to wait for: an already closed device reads Closed, an
  // open one reads TimedOut.
  auto ending = endQueued ? playback.WaitForEnd(timing_.playbackStopWait)
                          : (playback.IsClosed() ? AudioPlayback::Ending::Closed
                                                 : AudioPlayback::Ending::TimedOut);
  // Anything short of Completed aborts the device instead of letting it play its last periods.
  base::Error err = playback.Stop(ending != AudioPlayback::Ending::Completed);
  if (ending == AudioPlayback::Ending::TimedOut && !err)
    err = base::Error("failed to stop audio playback: timeout");
  return err;
}

void Audio::startWaiterLocked(std::shared_ptr<AudioPlayback> playback, bool endQueued) {
  // Waiters that have ended are joined here, so that the list stays short.
  std::erase_if(waiters_,
                [](Waiter& waiter) { return waiter.finished.load(std::memory_order_acquire); });
  Waiter& waiter = waiters_.emplace_back();
  waiter.thread = std::jthread([this, &waiter, playback = std::move(playback), endQueued] {
    runWaiter(playback, endQueued);
    // Set last so that a later startWaiterLocked joins this thread only after it is done.
    waiter.finished.store(true, std::memory_order_release);
  });
}

void Audio::runWaiter(std::shared_ptr<AudioPlayback> playback, bool endQueued) {
  // One waiter may finish a chain of playbacks: a kept message that already ended is finished here
  // in turn.
  while (playback != nullptr) {
    PlaybackStopped result{finishPlayback(*playback, endQueued)};
    std::shared_ptr<AudioPlayback> next;
    {
      std::lock_guard lock(mu_);
      // Removed before openKeptMessage, which starts the kept message only once stopping_ is
      // empty.
      std::erase(stopping_, playback);
      next = openKeptMessage(result);
    }
    // Delivered without mu_, since sending may wait for the receiver.
    deliver(std::move(result));
    // feedKeptMessage sets endQueued for the next round of finishPlayback.
    playback = next != nullptr ? feedKeptMessage(std::move(next), endQueued) : nullptr;
  }
}

std::shared_ptr<AudioPlayback> Audio::openKeptMessage(PlaybackStopped& result) {
  // While another playback is still stopping, its own waiter will start the kept message later.
  if (nextPlaybackPackets_.empty() || !stopping_.empty())
    return nullptr;
  // Without a context no device can be opened, so the kept message is dropped.
  if (!initialized_) {
    nextPlaybackPackets_.clear();
    nextMessageEnded_ = false;
    return nullptr;
  }
  log_.Print("Starting playback");
  auto started = startPlaybackLocked(*nextPlaybackPackets_.front());
  if (!started) {
    nextPlaybackPackets_.clear();
    nextMessageEnded_ = false;
    // An error from the stop just finished takes precedence over the start error.
    if (!result.err)
      result.err = started.error();
    return nullptr;
  }
  // Listed as stopping while the kept packets move in: packets that come meanwhile are kept
  // behind them, and parking closes it.
  auto next = std::move(started).value();
  stopping_.push_back(next);
  // Keeps StopPlaybackAsync accepting the message's end while the kept list is briefly empty
  // during feeding.
  resuming_ = true;
  result.nextMessageStarted = true;
  return next;
}

std::shared_ptr<AudioPlayback> Audio::feedKeptMessage(std::shared_ptr<AudioPlayback> next,
                                                      bool& endQueued) {
  while (true) {
    // Packets are queued outside mu_, so OnAudioData can keep appending to the kept list
    // meanwhile; the loop runs until a swap finds it empty.
    std::vector<core::PcmPacketPtr> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(nextPlaybackPackets_);
      if (batch.empty()) {
        resuming_ = false;
        // Not ended and the context still up: the playback becomes current and the waiter's loop
        // ends. Otherwise its end is queued and the playback is returned to be finished.
        if (!std::exchange(nextMessageEnded_, false) && initialized_) {
          std::erase(stopping_, next);
          playback_ = std::move(next);
          return nullptr;
        }
        endQueued = next->QueueEnd(timing_.queueRoomWait);
        return next;
      }
    }
    for (const auto& packet : batch) {
      // A stalled device drops the rest of the kept message. endQueued false makes the waiter
      // abort it and report a timeout.
      if (!next->Queue(*packet, timing_.queueRoomWait)) {
        std::lock_guard lock(mu_);
        resuming_ = false;
        nextPlaybackPackets_.clear();
        nextMessageEnded_ = false;
        endQueued = false;
        return next;
      }
    }
  }
}

void Audio::deliver(PlaybackStopped result) {
  if (links_.playbackStopped == nullptr)
    return;
  // Waits until the result is taken or done_ is ready, so a stopped connector does not hold the
  // waiter forever.
  base::Select(std::nullopt, base::SendCase(links_.playbackStopped, std::move(result)),
               base::RecvCase(done_));
}

}  // namespace bridge::usbgw
