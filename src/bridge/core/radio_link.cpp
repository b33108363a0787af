/*
 * Builds and runs a link. NewRadioLink creates one PacketReader per configured connector, starts
 * each connector on its own reader, and adds it as a linked client to every other reader. Stop and
 * Status walk the readers in order and skip any slot whose connector was never created. The
 * destructor releases every reader.
 */
#include "bridge/core/radio_link.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <utility>

#include "base/uuid.h"
#include "bridge/core/connector.h"

namespace bridge::core {

namespace {

std::vector<std::shared_ptr<PacketReader>> MakeReaders(std::size_t count) {
  std::vector<std::shared_ptr<PacketReader>> readers;
  readers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    readers.push_back(std::make_shared<PacketReader>());
  }
  return readers;
}

}  // namespace

// Serialises a LinkStatus as an object with id, name and the connector rows, using the value_from
// conversion of ConnectorStatus for each row.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const LinkStatus& status) {
  boost::json::object obj;
  obj["id"] = status.id;
  obj["name"] = status.name;
  obj["connectors"] = boost::json::value_from(status.connectors);
  out = std::move(obj);
}

RadioLink::RadioLink(std::string id, std::string name, std::size_t connectorCount)
    : id_(std::move(id)), name_(std::move(name)), readers_(MakeReaders(connectorCount)) {}

// Release runs on every reader, whether or not its connector was created.
RadioLink::~RadioLink() {
  for (const auto& reader : readers_) {
    reader->Release();
  }
}

void RadioLink::Stop(const base::Error& err) {
  for (const auto& reader : readers_) {
    if (auto client = reader->Client()) {
      client->Stop(err);
    }
  }
}

LinkStatus RadioLink::Status() {
  LinkStatus status{id_, name_, {}};
  for (const auto& reader : readers_) {
    auto client = reader->Client();
    if (!client) {
      continue;
    }
    ConnectorStatus row;
    row.type = client->GetType();
    row.id = client->GetID();
    row.name = client->GetDisplayName();
    client->StatusSnapshot().WriteConnectorStatus(row);
    status.connectors.push_back(std::move(row));
  }
  return status;
}

std::shared_ptr<RadioLink> NewRadioLink(BridgeService& service, config::LinkConfig& link,
                                        bool checkMode) {
  // A link without a connector list becomes a link with no readers.
  const std::size_t count = link.connectors ? link.connectors->size() : 0;
  std::string id = link.id.empty() ? base::NewUUID() : link.id;
  auto radioLink = std::make_shared<RadioLink>(std::move(id), link.name, count);
  const auto& readers = radioLink->Readers();
  for (std::size_t i = 0; i < count; ++i) {
    config::ConnectorConfig& config = (*link.connectors)[i];
    // Set before the connector starts, so that even its first packets carry the flag.
    readers[i]->SetPrimary(!link.priority.empty() && config.type == link.priority);
    auto client = NewConnector(config.type, service, config, readers[i], link.name, checkMode);
    // An unregistered type leaves reader i without a client: Status and Stop skip that slot, and
    // no reader forwards packets to it.
    if (!client) {
      continue;
    }
    readers[i]->SetClient(client);
    // All readers already exist, so client i reaches every other reader now, while reader i gains
    // later clients as they are built. With three connectors, reader 0 ends with clients 1 and 2.
    for (std::size_t j = 0; j < readers.size(); ++j) {
      if (j != i) {
        readers[j]->AddLinkedClient(client);
      }
    }
  }
  return radioLink;
}

}  // namespace bridge::core
