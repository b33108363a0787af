/*
 * Checks PacketReader::ReadWithoutWaiting, which hands a packet to the linked connectors only
 * while each of them can take it without waiting. The member helper builds a recording fake whose
 * writesWithoutWaiting and refuse settings drive this.
 */
#include "bridge/core/packet_reader.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_client.h"

namespace bridge::core {
namespace {

std::shared_ptr<testing::FakeClient> member(const char* name, bool withoutWaiting,
                                            base::Error refuse = {}) {
  testing::FakeBehaviour behaviour;
  behaviour.writesWithoutWaiting = withoutWaiting;
  behaviour.refuse = std::move(refuse);
  return std::make_shared<testing::FakeClient>(testing::MakeConnectorConfig("recorder", name),
                                               behaviour);
}

// Delivery stops at first's refusal, so second gets nothing. Once a connector that may wait is
// linked, the call writes to none of them and returns no error, so first keeps its single earlier
// delivery.
TEST(PacketReaderTest, ReadsWithoutWaitingOnlyWhileNoLinkedConnectorWaits) {
  PacketReader reader;
  auto first = member("first", true, base::Error("refused"));
  auto second = member("second", true);
  reader.AddLinkedClient(first);
  reader.AddLinkedClient(second);

  // The same answer as Read: the first refusal, and later connectors get nothing.
  const auto answer = reader.ReadWithoutWaiting(NewPcmPacket({1, 2}, 1, 8000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message(), "refused");
  EXPECT_EQ(first->Packets().size(), 1u);
  EXPECT_TRUE(second->Packets().empty());

  auto waiting = member("waiting", false);
  reader.AddLinkedClient(waiting);
  EXPECT_FALSE(reader.ReadWithoutWaiting(nullptr));
  EXPECT_EQ(first->Deliveries().size(), 1u) << "written although a connector may wait";
  EXPECT_TRUE(waiting->Deliveries().empty());
}

}  // namespace
}  // namespace bridge::core
