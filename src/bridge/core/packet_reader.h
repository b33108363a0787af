#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/radio_client.h"

namespace bridge::core {

// The fan-out of one connector of a running link: Read hands each received packet to every
// other connector of the link, in configuration order. The lists are filled while the link is
// built, possibly while the owning connector already receives, so they have a lock of their
// own; Read copies the list under it and writes after releasing it.
class PacketReader {
 public:
  using ClientList = std::vector<std::shared_ptr<RadioClient>>;

  PacketReader() = default;
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // Calls WritePacket(packet, IsPrimary()) on each linked connector in order and stops at the
  // first error, which it returns; later connectors do not get the packet. A null packet ends
  // the message at every destination under the same rule.
  base::Error Read(const PcmPacketPtr& packet) const;

  // The connector that owns this reader (null until it exists or for an unknown type).
  std::shared_ptr<RadioClient> Client() const;
  // Every other connector of the link linked so far, in configuration order.
  ClientList LinkedClients() const;
  // True when the owning connector's type is the link's priority type.
  bool IsPrimary() const;
  // Read, when every connector linked so far writes without waiting (RadioClient), so that a
  // task that must not wait may call it; otherwise none, and nothing is written.
  std::optional<base::Error> ReadWithoutWaiting(const PcmPacketPtr& packet) const;

  // Link building: the priority flag (before the owner starts receiving), the owner, then
  // each new connector of the link.
  void SetPrimary(bool isPrimary);
  void SetClient(std::shared_ptr<RadioClient> client);
  void AddLinkedClient(std::shared_ptr<RadioClient> client);
  // Drops every reference, breaking the cycle between connectors and their readers.
  void Release();

 private:
  static base::Error writeAll(const ClientList& linked, bool primary, const PcmPacketPtr& packet);

  mutable std::mutex mu_;
  std::shared_ptr<RadioClient> client_;
  // Replaced, never changed, on each append, so Read copies only a pointer under the lock.
  std::shared_ptr<const ClientList> linked_ = std::make_shared<const ClientList>();
  bool isPrimary_ = false;
  // Every connector linked so far writes without waiting.
  bool writesWithoutWaiting_ = true;
};

}  // namespace bridge::core
