#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/connector.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"

namespace bridge::core::testing {

// What one destination saw at the moment its WritePacket ran.
struct Delivery {
  std::string to;
  bool endOfMessage = false;
  bool priority = false;
  std::vector<std::int16_t> data;
  int channels = 0;
  int rate = 0;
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

// How a fake connector, found by its configured name, behaves.
struct FakeBehaviour {
  // Runs on the shared packet inside WritePacket (e.g. an in-place conversion).
  std::function<void(PcmPacket&)> convert;
  // Returned by WritePacket after recording the delivery.
  base::Error refuse;
  // Run on the connector's own thread right after creation, before the creator returns.
  std::function<void(PacketReader&)> onStart;
  // Run repeatedly on the connector's own thread until it is stopped.
  std::function<void(PacketReader&)> receiveLoop;
};

class FakeClient : public RadioClient {
 public:
  FakeClient(config::ConnectorConfig config, std::shared_ptr<PacketReader> reader,
             std::shared_ptr<Journal> journal, FakeBehaviour behaviour)
      : config_(std::move(config)),
        reader_(std::move(reader)),
        journal_(std::move(journal)),
        behaviour_(std::move(behaviour)) {}

  // Starts the connector's own task the way a real creator does.
  void Start() {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    task_ = std::jthread([this, reader = reader_, &mu, &cv, &started](std::stop_token stop) {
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

  std::string GetDisplayName() override { return config_.name; }
  std::string GetID() override { return config_.id; }
  std::string GetType() override { return config_.type; }
  bool IsFullDuplex() override { return config_.IsFullDuplex(); }
  bool IsReady() override { return true; }
  ClientStatus StatusSnapshot() override {
    return BasicClientStatus(true, false, false, 0, LastError{});
  }
  void Stop(base::Error err) override {
    journal_->AddStop(config_.name, err.message());
    task_.request_stop();
  }
  base::Error WritePacket(PcmPacketPtr packet, bool priority) override {
    if (packet && behaviour_.convert) {
      behaviour_.convert(*packet);
    }
    Delivery d{config_.name, packet == nullptr, priority, {}, 0, 0};
    if (packet) {
      d.data = packet->GetData();
      d.channels = packet->GetChannelsNum();
      d.rate = packet->GetSampleRate();
    }
    journal_->Add(std::move(d));
    return behaviour_.refuse;
  }

 private:
  config::ConnectorConfig config_;
  std::shared_ptr<PacketReader> reader_;
  std::shared_ptr<Journal> journal_;
  FakeBehaviour behaviour_;
  std::jthread task_;  // last: joined before the members it uses go away
};

// Registers a fake connector type for the lifetime of the object. Behaviours are looked up by
// the connector's configured name; every connector made is kept in `made`.
class FakeType {
 public:
  FakeType(std::string type, std::shared_ptr<Journal> journal,
           std::map<std::string, FakeBehaviour> behaviours = {})
      : behaviours_(std::move(behaviours)),
        registration_(
            std::move(type),
            Connector{
                [this, journal](BridgeService&, config::ConnectorConfig& config,
                                std::shared_ptr<PacketReader> reader, const std::string&, bool) {
                  FakeBehaviour b;
                  if (auto it = behaviours_.find(config.name); it != behaviours_.end()) {
                    b = it->second;
                  }
                  auto client = std::make_shared<FakeClient>(config, std::move(reader), journal, b);
                  client->Start();
                  made.push_back(client);
                  return std::shared_ptr<RadioClient>(client);
                },
                {}}) {}

  std::vector<std::weak_ptr<FakeClient>> made;

 private:
  std::map<std::string, FakeBehaviour> behaviours_;
  config::ScopedConnectorRegistration registration_;
};

inline config::ConnectorConfig MakeConnectorConfig(std::string type, std::string name,
                                                   std::string id = "") {
  config::ConnectorConfig c;
  c.type = std::move(type);
  c.name = std::move(name);
  c.id = id.empty() ? "id-" + c.name : std::move(id);
  return c;
}

}  // namespace bridge::core::testing
