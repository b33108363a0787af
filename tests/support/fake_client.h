#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"

// The one stand-in for a radio client in every test: the link's other connector that keeps what
// a connector under test hands it, or a connector of a fake type with a task of its own and
// scripted status answers.
namespace bridge::core::testing {

// What one destination saw at the moment its WritePacket ran. The data are copied then, since a
// later destination may convert the shared packet in place.
struct Delivery {
  std::string to;
  bool endOfMessage = false;
  bool priority = false;
  std::vector<std::int16_t> data;
  int channels = 0;
  int rate = 0;
  PcmPacketPtr packet;  // null for the end of a message
};

// Shared, thread-safe log of deliveries and stop calls across all fakes of a test.
class Journal {
 public:
  void Add(Delivery d) {
    std::lock_guard lock(mu_);
    deliveries_.push_back(std::move(d));
    cv_.notify_all();
  }
  void AddStop(std::string name, std::string reason) {
    std::lock_guard lock(mu_);
    stops_.emplace_back(std::move(name), std::move(reason));
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  std::vector<std::pair<std::string, std::string>> Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // Waits (generously) until pred holds for the deliveries.
  bool WaitFor(const std::function<bool(const std::vector<Delivery>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(deliveries_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  std::vector<std::pair<std::string, std::string>> stops_;
};

// How a fake client behaves; every member may stay empty.
struct FakeBehaviour {
  // Runs on the shared packet inside WritePacket (e.g. an in-place conversion).
  std::function<void(PcmPacket&)> convert;
  // Returned by every WritePacket after recording the delivery.
  base::Error refuse;
  // Run on the client's own thread by Start, before Start returns.
  std::function<void(PacketReader&)> onStart;
  // Run repeatedly on the client's own thread until it is stopped.
  std::function<void(PacketReader&)> receiveLoop;
  // Answers the n-th status look (from 0); a ready, idle status when empty.
  std::function<ClientStatus(int look)> status;
  // What IsReady answers.
  bool ready = true;
  // What WritesWithoutWaiting answers.
  bool writesWithoutWaiting = false;
};

inline config::ConnectorConfig MakeConnectorConfig(std::string type, std::string name,
                                                   std::string id = "") {
  config::ConnectorConfig c;
  c.type = std::move(type);
  c.name = std::move(name);
  c.id = id.empty() ? "id-" + c.name : std::move(id);
  return c;
}

class FakeClient : public RadioClient {
 public:
  // A link's other connector, named "recorder", that keeps what it is handed.
  FakeClient() : FakeClient(MakeConnectorConfig("recorder", "recorder", "recorder")) {}

  // Deliveries and stops also go to the journal when one is given.
  explicit FakeClient(config::ConnectorConfig config, FakeBehaviour behaviour = {},
                      std::shared_ptr<Journal> journal = nullptr)
      : config_(std::move(config)),
        journal_(std::move(journal)),
        behaviour_(std::move(behaviour)),
        refusal_(behaviour_.refuse) {}

  // Counts the client among the service's jobs until its first Stop, as a real connector's
  // tasks are; the service must outlive the client.
  void CountIn(BridgeService& service) {
    service.Jobs.Add(1);
    service_ = &service;
  }

  // Starts the client's own task the way a real creator does: onStart has run when this
  // returns, and receiveLoop runs until Stop.
  void Start(std::shared_ptr<PacketReader> reader) {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    task_ =
        std::jthread([this, reader = std::move(reader), &mu, &cv, &started](std::stop_token stop) {
          if (behaviour_.onStart) {
            behaviour_.onStart(*reader);
          }
          {
            std::lock_guard lock(mu);
            started = true;
            cv.notify_all();
          }
          while (behaviour_.receiveLoop && !stop.stop_requested()) {
            behaviour_.receiveLoop(*reader);
          }
        });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }

  // Later writes answer err, all of them or only the next `writes`.
  void Refuse(base::Error err, int writes = -1) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(err);
    refusals_ = writes;
  }

  // Everything handed over so far, in order, the ends of messages included.
  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  // The audio packets handed over so far, in order.
  std::vector<PcmPacketPtr> Packets() {
    std::vector<PcmPacketPtr> packets;
    for (const auto& d : Deliveries()) {
      if (!d.endOfMessage)
        packets.push_back(d.packet);
    }
    return packets;
  }
  // How many ends of messages were handed over.
  int Ends() {
    int ends = 0;
    for (const auto& d : Deliveries())
      ends += d.endOfMessage ? 1 : 0;
    return ends;
  }
  int Stops() const { return stops_; }

  std::string GetDisplayName() override { return config_.name; }
  std::string GetID() override { return config_.id; }
  std::string GetType() override { return config_.type; }
  bool IsFullDuplex() override { return config_.IsFullDuplex(); }
  bool IsReady() override { return behaviour_.ready; }
  ClientStatus StatusSnapshot() override {
    const int look = looks_++;
    if (behaviour_.status)
      return behaviour_.status(look);
    return BasicClientStatus(true, false, false, 0, LastError{});
  }
  void Stop(base::Error err) override {
    if (journal_)
      journal_->AddStop(config_.name, err.message());
    task_.request_stop();
    if (stops_++ == 0 && service_ != nullptr)
      service_->Jobs.Done();
  }
  bool WritesWithoutWaiting() override { return behaviour_.writesWithoutWaiting; }
  base::Error WritePacket(PcmPacketPtr packet, bool priority) override {
    if (packet && behaviour_.convert) {
      behaviour_.convert(*packet);
    }
    Delivery d{config_.name, packet == nullptr, priority, {}, 0, 0, packet};
    if (packet) {
      d.data = packet->GetData();
      d.channels = packet->GetChannelsNum();
      d.rate = packet->GetSampleRate();
    }
    if (journal_)
      journal_->Add(d);
    std::lock_guard lock(mu_);
    deliveries_.push_back(std::move(d));
    if (refusals_ == 0)
      return {};
    if (refusals_ > 0)
      --refusals_;
    return refusal_;
  }

 private:
  config::ConnectorConfig config_;
  std::shared_ptr<Journal> journal_;
  FakeBehaviour behaviour_;
  BridgeService* service_ = nullptr;
  std::atomic<int> looks_{0};
  std::atomic<int> stops_{0};
  std::mutex mu_;
  std::vector<Delivery> deliveries_;
  base::Error refusal_;
  int refusals_ = -1;  // writes still refused; every one when negative
  std::jthread task_;  // last: joined before the members it uses go away
};

}  // namespace bridge::core::testing
