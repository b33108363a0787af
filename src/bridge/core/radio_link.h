#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/config/config_model.h"
#include "bridge/core/client_status.h"
#include "bridge/core/packet_reader.h"

namespace bridge::core {

class BridgeService;

// Status of one running link: its identifier, name and one row per running connector.
struct LinkStatus {
  std::string id;
  std::string name;
  std::vector<ConnectorStatus> connectors;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const LinkStatus& status);

// A running link: one PacketReader per configured connector, in configuration order. The list
// never changes, so Stop and Status need no lock of the link's own: each connector guards its
// state itself.
class RadioLink {
 public:
  RadioLink(std::string id, std::string name, std::size_t connectorCount);
  // Releases the readers, which breaks the reference cycle between connectors and readers.
  ~RadioLink();

  RadioLink(const RadioLink&) = delete;
  RadioLink& operator=(const RadioLink&) = delete;

  const std::string& GetID() const { return id_; }
  const std::string& GetName() const { return name_; }
  // One reader per configured connector; the list itself never changes.
  const std::vector<std::shared_ptr<PacketReader>>& Readers() const { return readers_; }

  // Asks every connector to stop, in order; does not wait for their tasks.
  void Stop(const base::Error& err);
  // One status row per running connector, in order, from each connector's snapshot.
  LinkStatus Status();

 private:
  const std::string id_;
  const std::string name_;
  const std::vector<std::shared_ptr<PacketReader>> readers_;
};

// Builds a link and starts its connectors, in order; connector i may receive before
// connector i+1 exists. An empty link id gets a random identifier for this run only. A
// connector of an unregistered type is left out.
std::shared_ptr<RadioLink> NewRadioLink(BridgeService& service, config::LinkConfig& link,
                                        bool checkMode);

}  // namespace bridge::core
