#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/vocly/websocket.h"

namespace testsupport {

// The server side of a WebSocket connection in memory: what Push sends reaches the receiver on
// a task of the connection's own, in order, as a network connection's I/O task brings it. Once
// closed, what was pushed before still arrives (unless reading is paused), then the end.
// Subclasses take the client's writes in Queue.
class MemoryConnection : public bridge::vocly::WebSocketConnection {
 public:
  ~MemoryConnection() override {
    Close();
    if (pump_.joinable())
      pump_.join();
  }

  void Receive(bridge::vocly::Receiver receiver) override {
    pump_ = std::thread([this, receiver = std::move(receiver)] { pump(receiver); });
  }

  void Resume() override {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
      resumed_ = true;
    }
    changed_.notify_all();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  void Push(std::string message, bool binary = false) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      toClient_.push_back({binary, std::move(message)});
      // A busy pump finds the message by itself: no wake-up per message in a burst.
      wake = idle_;
    }
    if (wake)
      changed_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the receiver has taken every message pushed so far and waits for more, or the
  // connection has been closed.
  void WaitDrained() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || (idle_ && toClient_.empty()); });
  }

 protected:
  mutable std::mutex mu_;
  std::condition_variable changed_;

 private:
  void pump(const bridge::vocly::Receiver& receiver) {
    std::unique_lock lock(mu_);
    while (true) {
      idle_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return closed_ || (!paused_ && !toClient_.empty()); });
      idle_ = false;
      if (paused_ || toClient_.empty())
        break;
      bridge::vocly::WsMessage message = std::move(toClient_.front());
      toClient_.pop_front();
      // A Resume that comes while the receiver runs cancels the pause it is about to ask for.
      resumed_ = false;
      lock.unlock();
      const bool goOn = receiver(std::move(message));
      lock.lock();
      if (!goOn && !resumed_)
        paused_ = true;
    }
    lock.unlock();
    receiver(base::Error("closed"));
  }

  std::deque<bridge::vocly::WsMessage> toClient_;
  bool paused_ = false;
  bool resumed_ = false;
  bool idle_ = false;
  bool closed_ = false;
  std::thread pump_;
};

}  // namespace testsupport
