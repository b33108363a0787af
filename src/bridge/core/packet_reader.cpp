#include "bridge/core/packet_reader.h"

#include <utility>

namespace bridge::core {

base::Error PacketReader::Read(const PcmPacketPtr& packet) const {
  std::shared_ptr<const ClientList> linked;
  bool primary = false;
  {
    std::lock_guard lock(mu_);
    linked = linked_;
    primary = isPrimary_;
  }
  return writeAll(*linked, primary, packet);
}

std::optional<base::Error> PacketReader::ReadWithoutWaiting(const PcmPacketPtr& packet) const {
  std::shared_ptr<const ClientList> linked;
  bool primary = false;
  {
    std::lock_guard lock(mu_);
    if (!writesWithoutWaiting_)
      return std::nullopt;
    linked = linked_;
    primary = isPrimary_;
  }
  return writeAll(*linked, primary, packet);
}

base::Error PacketReader::writeAll(const ClientList& linked, bool primary,
                                   const PcmPacketPtr& packet) {
  for (const auto& client : linked) {
    if (base::Error err = client->WritePacket(packet, primary)) {
      return err;
    }
  }
  return {};
}

std::shared_ptr<RadioClient> PacketReader::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

PacketReader::ClientList PacketReader::LinkedClients() const {
  std::lock_guard lock(mu_);
  return *linked_;
}

bool PacketReader::IsPrimary() const {
  std::lock_guard lock(mu_);
  return isPrimary_;
}

void PacketReader::SetPrimary(bool isPrimary) {
  std::lock_guard lock(mu_);
  isPrimary_ = isPrimary;
}

void PacketReader::SetClient(std::shared_ptr<RadioClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

void PacketReader::AddLinkedClient(std::shared_ptr<RadioClient> client) {
  const bool withoutWaiting = client->WritesWithoutWaiting();
  std::lock_guard lock(mu_);
  writesWithoutWaiting_ = writesWithoutWaiting_ && withoutWaiting;
  auto next = std::make_shared<ClientList>(*linked_);
  next->push_back(std::move(client));
  linked_ = std::move(next);
}

void PacketReader::Release() {
  std::shared_ptr<RadioClient> client;
  std::shared_ptr<const ClientList> linked = std::make_shared<const ClientList>();
  {
    std::lock_guard lock(mu_);
    std::swap(client, client_);
    std::swap(linked, linked_);
  }
  // The references drop here, outside the lock: a connector's destructor may join its tasks.
}

}  // namespace bridge::core
