/*
 * Checks RadioLink, which creates one connector per configured entry and gives each a PacketReader
 * linked to all the others, so whatever one connector reads is written to the rest in
 * configuration order. FakeType registers a fake type whose clients record deliveries and stops in
 * the shared Journal. Per-name FakeBehaviour overrides make a client refuse, convert or read on
 * its own. Tests drive a reader directly and compare the journal: recipients, order, the priority
 * flag, end-of-message markers, and how a refusal stops the fan-out.
 */
#include "bridge/core/radio_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/connector.h"
#include "bridge/core/pcm_packet.h"
#include "support/fake_connector.h"

namespace bridge::core {
namespace {

using testing::Delivery;
using ::testing::ElementsAre;
using testing::FakeBehaviour;
using testing::FakeType;
using ::testing::IsEmpty;
using testing::Journal;
using testing::MakeConnectorConfig;

// Keeps only the recipient names so the order can be compared with ElementsAre.
std::vector<std::string> Recipients(const std::vector<Delivery>& deliveries) {
  std::vector<std::string> names;
  for (const auto& d : deliveries) {
    names.push_back(d.to);
  }
  return names;
}

// priority names a connector type; an empty string means none.
config::LinkConfig MakeLink(std::vector<config::ConnectorConfig> connectors,
                            std::string priority = "") {
  config::LinkConfig link;
  link.id = "link-1";
  link.name = "Link one";
  link.priority = std::move(priority);
  link.connectors = std::move(connectors);
  return link;
}

// Every FakeType in a test shares journal_, so deliveries from all connectors land in one ordered
// list.
class RadioLinkTest : public ::testing::Test {
 protected:
  BridgeService service_{"1.0.0-test"};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

// Reader index matches configuration index: B's reader writes to A then C, and C's writes to A
// then B. The priority flag follows the sender's type. Both of B's packets carry it because B is
// fake-prio, while C's packets do not, not even the one received by B.
TEST_F(RadioLinkTest, FanOutGoesToOthersInOrderWithSendersPriority) {
  FakeType fake("fake", journal_);
  FakeType prio("fake-prio", journal_);
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("fake-prio", "B"),
                MakeConnectorConfig("fake", "C")},
               "fake-prio");
  auto link = NewRadioLink(service_, config, false);
  const auto& readers = link->Readers();
  ASSERT_EQ(readers.size(), 3u);

  ASSERT_FALSE(readers[1]->Read(NewPcmPacket({1, 2}, 1, 8000)));
  auto got = journal_->Deliveries();
  EXPECT_THAT(Recipients(got), ElementsAre("A", "C"));
  EXPECT_TRUE(got[0].priority);
  EXPECT_TRUE(got[1].priority);

  ASSERT_FALSE(readers[2]->Read(NewPcmPacket({3}, 1, 8000)));
  got = journal_->Deliveries();
  EXPECT_THAT(Recipients(got), ElementsAre("A", "C", "A", "B"));
  EXPECT_FALSE(got[2].priority);
  EXPECT_FALSE(got[3].priority);
}

// All destinations get one shared packet rather than copies. A's in-place conversion is therefore
// what B receives and what the caller's pointer shows: mono {15, 35, 55, 75}, then {25, 65} at
// 8000 Hz.
TEST_F(RadioLinkTest, DestinationConvertsSharedPacketBeforeLaterOnesSeeIt) {
  // A behaves like a JPS destination: 8000 Hz mono in place.
  FakeBehaviour converting;
  converting.convert = [](PcmPacket& p) {
    ASSERT_FALSE(p.ConvertToMono());
    ASSERT_FALSE(p.Downsample(8000));
  };
  FakeType fake("fake", journal_, {{"A", converting}});
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("fake", "B"),
                MakeConnectorConfig("fake", "C")});
  auto link = NewRadioLink(service_, config, false);

  // Received by C: 16 kHz stereo, so A converts it and B sees A's result.
  PcmPacketPtr packet = NewPcmPacket({10, 20, 30, 40, 50, 60, 70, 80}, 2, 16000);
  ASSERT_FALSE(link->Readers()[2]->Read(packet));
  auto got = journal_->Deliveries();
  ASSERT_THAT(Recipients(got), ElementsAre("A", "B"));
  EXPECT_THAT(got[1].data, ElementsAre(25, 65));
  EXPECT_EQ(got[1].channels, 1);
  EXPECT_EQ(got[1].rate, 8000);
  EXPECT_EQ(packet->GetSampleRate(), 8000);
}

// B's reader tries A first. A's refusal is returned and C is skipped, for a packet and for the
// nullptr end marker alike. A's own reader reaches B and C because the refusing connector is not
// among its destinations, and C's reader fails at A before reaching B.
TEST_F(RadioLinkTest, FirstRefusalStopsFanOutForPacketsAndEndMarker) {
  FakeBehaviour busy;
  busy.refuse = base::Error("A is busy");
  FakeType fake("fake", journal_, {{"A", busy}});
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("fake", "B"),
                MakeConnectorConfig("fake", "C")});
  auto link = NewRadioLink(service_, config, false);
  const auto& readers = link->Readers();

  base::Error err = readers[1]->Read(NewPcmPacket({1}, 1, 8000));
  EXPECT_EQ(err, base::Error("A is busy"));
  err = readers[1]->Read(nullptr);
  EXPECT_EQ(err, base::Error("A is busy"));
  auto got = journal_->Deliveries();
  ASSERT_THAT(Recipients(got), ElementsAre("A", "A"));
  EXPECT_FALSE(got[0].endOfMessage);
  EXPECT_TRUE(got[1].endOfMessage);

  // A refusing destination later in the list still lets the earlier ones have it.
  ASSERT_FALSE(readers[0]->Read(nullptr));
  got = journal_->Deliveries();
  EXPECT_THAT(Recipients(got), ElementsAre("A", "A", "B", "C"));
  EXPECT_TRUE(got[2].endOfMessage);
  EXPECT_TRUE(got[3].endOfMessage);
  EXPECT_EQ(readers[2]->Read(nullptr), base::Error("A is busy"));
}

// IsPrimary is true for readers whose connector type equals the link's priority; an empty
// priority, or a type not present in the link, marks none.
TEST_F(RadioLinkTest, PriorityFlagFollowsConnectorType) {
  FakeType jps("jps-roip", journal_);
  FakeType other("fake", journal_);
  std::vector<config::ConnectorConfig> connectors = {MakeConnectorConfig("jps-roip", "J1"),
                                                     MakeConnectorConfig("fake", "F"),
                                                     MakeConnectorConfig("jps-roip", "J2")};
  struct Case {
    std::string priority;
    std::vector<bool> primary;
  };
  for (const Case& c : {Case{"jps-roip", {true, false, true}}, Case{"", {false, false, false}},
                        Case{"vocly-channel-api", {false, false, false}}}) {
    config::LinkConfig config = MakeLink(connectors, c.priority);
    auto link = NewRadioLink(service_, config, false);
    std::vector<bool> primary;
    for (const auto& reader : link->Readers()) {
      primary.push_back(reader->IsPrimary());
    }
    EXPECT_EQ(primary, c.primary) << "priority '" << c.priority << "'";
  }
}

// A lone connector has no one to write to, so reading a packet or the end marker returns no error
// and delivers nothing.
TEST_F(RadioLinkTest, OneConnectorLinkReadsIntoNothing) {
  FakeType fake("fake", journal_);
  config::LinkConfig config = MakeLink({MakeConnectorConfig("fake", "A")});
  auto link = NewRadioLink(service_, config, false);
  ASSERT_EQ(link->Readers().size(), 1u);
  EXPECT_THAT(link->Readers()[0]->LinkedClients(), IsEmpty());
  EXPECT_FALSE(link->Readers()[0]->Read(NewPcmPacket({1}, 1, 8000)));
  EXPECT_FALSE(link->Readers()[0]->Read(nullptr));
  EXPECT_THAT(journal_->Deliveries(), IsEmpty());
}

// connectors is optional: an empty list and an absent one both give a link with no readers. Its
// status still carries the id and name, and Stop runs on it.
TEST_F(RadioLinkTest, ZeroConnectorLinkRunsWithoutReaders) {
  for (bool absentList : {true, false}) {
    config::LinkConfig config = MakeLink({});
    if (absentList) {
      config.connectors.reset();
    }
    auto link = NewRadioLink(service_, config, false);
    EXPECT_THAT(link->Readers(), IsEmpty());
    LinkStatus status = link->Status();
    EXPECT_EQ(status.id, "link-1");
    EXPECT_EQ(status.name, "Link one");
    EXPECT_THAT(status.connectors, IsEmpty());
    link->Stop(base::Error());
  }
}

// Each link made from an empty id gets its own canonical UUID, and the config passed in keeps its
// empty id, so the UUID exists only in the link.
TEST_F(RadioLinkTest, EmptyLinkIdGetsTemporaryUuid) {
  config::LinkConfig config = MakeLink({});
  config.id.clear();
  auto first = NewRadioLink(service_, config, false);
  auto second = NewRadioLink(service_, config, false);
  EXPECT_TRUE(base::IsCanonicalUUID(first->GetID())) << first->GetID();
  EXPECT_NE(first->GetID(), second->GetID());
  EXPECT_EQ(config.id, "");
}

// A type with no registered creator still occupies a reader slot, keeping indexes aligned with the
// configuration. Its client is null, it is left out of the other readers' linked lists, and it
// gets no status row.
TEST_F(RadioLinkTest, UnregisteredTypeIsLeftOut) {
  FakeType fake("fake", journal_);
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("no-such-type", "X"),
                MakeConnectorConfig("fake", "C")});
  auto link = NewRadioLink(service_, config, false);
  const auto& readers = link->Readers();
  ASSERT_EQ(readers.size(), 3u);
  EXPECT_EQ(readers[1]->Client(), nullptr);
  EXPECT_EQ(readers[0]->LinkedClients().size(), 1u);
  EXPECT_EQ(readers[0]->LinkedClients()[0]->GetDisplayName(), "C");
  LinkStatus status = link->Status();
  ASSERT_EQ(status.connectors.size(), 2u);
  EXPECT_EQ(status.connectors[0].name, "A");
  EXPECT_EQ(status.connectors[1].name, "C");
}

// Stop passes its error to every connector, in configuration order.
TEST_F(RadioLinkTest, StopReachesEveryConnectorInOrder) {
  FakeType fake("fake", journal_);
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("fake", "B")});
  auto link = NewRadioLink(service_, config, false);
  link->Stop(base::Error("restart requested"));
  using Stop = std::pair<std::string, std::string>;
  EXPECT_THAT(journal_->Stops(),
              ElementsAre(Stop{"A", "restart requested"}, Stop{"B", "restart requested"}));
}

// The link's JSON has members id, name and connectors in that order, with one row per connector in
// configuration order; the fake reports itself ready.
TEST_F(RadioLinkTest, StatusRowsInOrderAsJson) {
  FakeType fake("fake", journal_);
  config::LinkConfig config = MakeLink(
      {MakeConnectorConfig("fake", "A", "id-a"), MakeConnectorConfig("fake", "B", "id-b")});
  auto link = NewRadioLink(service_, config, false);
  boost::json::value json = boost::json::value_from(link->Status());
  const auto& rows = json.at("connectors").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json.at("id"), "link-1");
  EXPECT_EQ(json.at("name"), "Link one");
  EXPECT_EQ(rows[0].at("type"), "fake");
  EXPECT_EQ(rows[0].at("id"), "id-a");
  EXPECT_EQ(rows[0].at("name"), "A");
  EXPECT_EQ(rows[0].at("ready"), true);
  EXPECT_EQ(rows[1].at("id"), "id-b");
  std::vector<std::string> keys;
  for (const auto& member : json.as_object()) {
    keys.emplace_back(member.key());
  }
  EXPECT_THAT(keys, ElementsAre("id", "name", "connectors"));
}

// Readers are linked as connectors are created, so B's read during its own start reaches only A.
// When B's reader later sends the end marker, C has been linked, and both A and C get it.
TEST_F(RadioLinkTest, ConnectorReceivingDuringBuildReachesThoseLinkedSoFar) {
  // B receives from its own task before its creator returns, so only A exists yet.
  FakeBehaviour early;
  early.onStart = [](PacketReader& reader) {
    ASSERT_FALSE(reader.Read(NewPcmPacket({7}, 1, 8000)));
  };
  FakeType fake("fake", journal_, {{"B", early}});
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("fake", "B"),
                MakeConnectorConfig("fake", "C")});
  auto link = NewRadioLink(service_, config, false);
  EXPECT_THAT(Recipients(journal_->Deliveries()), ElementsAre("A"));
  ASSERT_FALSE(link->Readers()[1]->Read(nullptr));
  EXPECT_THAT(Recipients(journal_->Deliveries()), ElementsAre("A", "A", "C"));
}

// Checks that appending destinations while A keeps reading never breaks delivery order.
TEST_F(RadioLinkTest, ConnectorReceivingContinuouslyWhileLinkIsBuilt) {
  // A's task reads without pause from the moment it exists while B and C are appended.
  FakeBehaviour talking;
  talking.receiveLoop = [](PacketReader& reader) {
    EXPECT_FALSE(reader.Read(NewPcmPacket({1}, 1, 8000)));
  };
  FakeType fake("fake", journal_, {{"A", talking}});
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("fake", "B"),
                MakeConnectorConfig("fake", "C")});
  auto link = NewRadioLink(service_, config, false);
  // Each packet reaches a prefix of [B, C]; eventually both.
  ASSERT_TRUE(journal_->WaitFor(
      [](const std::vector<Delivery>& d) { return !d.empty() && d.back().to == "C"; }));
  // The link is stopped and released before the journal is read, so the list is taken after the
  // link is gone.
  link->Stop(base::Error());
  link.reset();
  const auto got = journal_->Deliveries();
  bool sawC = false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each delivery to C must come directly after one to B. After the first C, a delivery to B may
    // end the list without a C, because reading can stop between the two.
    if (got[i].to == "C") {
      sawC = true;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(got[i - 1].to, "B");
    } else if (sawC) {
      // Once C is linked every packet goes to B and then C.
      EXPECT_TRUE(i + 1 == got.size() || got[i + 1].to == "C");
    }
  }
}

// FakeType keeps weak pointers in made. Once the link is stopped and destroyed, nothing else holds
// the connectors, so every pointer expires.
TEST_F(RadioLinkTest, DestroyingLinkReleasesConnectors) {
  FakeType fake("fake", journal_);
  config::LinkConfig config =
      MakeLink({MakeConnectorConfig("fake", "A"), MakeConnectorConfig("fake", "B")});
  auto link = NewRadioLink(service_, config, false);
  ASSERT_EQ(fake.made.size(), 2u);
  link->Stop(base::Error());
  link.reset();
  for (const auto& made : fake.made) {
    EXPECT_TRUE(made.expired());
  }
}

}  // namespace
}  // namespace bridge::core
