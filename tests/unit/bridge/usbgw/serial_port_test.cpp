/*
 * Checks the serial port of a USB gateway connector. OpenPort opens the configured device, drives
 * the TX keying line and starts a monitor. The monitor sends port reports to the errors channel
 * and carrier changes to the rxStates channel. An empty error there means the port is listed again
 * but still closed, waiting for Reopen. The fixture owns the fake ports, the captured log and both
 * channels, and every test that opens a port calls Stop on it.
 */
#include "bridge/usbgw/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/select.h"
#include "unit/bridge/usbgw/fake_serial_ports.h"
#include "unit/bridge/usbgw/test_support.h"

// The serial port of a USB gateway connector against ports in memory, with the monitor's
// ticks scaled down.
namespace bridge::usbgw {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeSerialPorts;

constexpr const char* kPort = "/dev/ttyUSB0";

class SerialPortTest : public ::testing::Test {
 protected:
  // The default setup keys DTR active high and names CTS for the carrier. rx_serial_port is not
  // set here, so tests that need the carrier monitor set it themselves.
  SerialPortTest() {
    ports.Add(kPort);
    config.serial_port = kPort;
    config.tx_serial_port = true;
    config.tx_line = "DTR";
    config.tx_active_high = true;
    config.rx_line = "CTS";
    config.rx_active_high = true;
  }

  // Reads the fixture members at call time, so a test may change config or replace errors before
  // it opens the port.
  OpenPortResult open() { return OpenPort(config, log.Logger(), rxStates, errors, ports, timing); }

  // The next port report, if one comes within the wait.
  std::optional<base::Error> nextReport(std::chrono::milliseconds wait = 2s) {
    // Stays empty if the wait runs out. Otherwise it holds the report, which may itself be an
    // empty error.
    std::optional<base::Error> report;
    base::Select(std::chrono::steady_clock::now() + wait,
                 base::RecvCase(errors, [&](std::optional<base::Error> e) { report = e; }));
    return report;
  }

  std::vector<bool> drainRxStates() {
    std::vector<bool> states;
    while (auto state = rxStates->TryRecv())
      states.push_back(*state);
    return states;
  }

  config::USBGatewayConfig config;
  FakeSerialPorts ports;
  CapturedLog log;
  SerialTiming timing{20ms, 60ms, 5us};
  // Both channels buffer 5 entries. The full-queue test shrinks errors to one entry to force
  // timeouts.
  base::ChannelPtr<bool> rxStates = base::MakeChannel<bool>(5);
  base::ChannelPtr<base::Error> errors = base::MakeChannel<base::Error>(5);
};

struct TxCase {
  std::string line;
  bool activeHigh;
  // The line's changes: opening, keying, releasing.
  std::vector<std::string> changes;
};

class TxLineTest : public SerialPortTest, public ::testing::WithParamInterface<TxCase> {};

TEST_P(TxLineTest, KeyingDrivesTheConfiguredLineAtItsActiveLevel) {
  config.tx_line = GetParam().line;
  config.tx_active_high = GetParam().activeHigh;
  auto opened = open();
  ASSERT_FALSE(opened.err) << opened.err.message();
  // SetTxActive returns an empty error on success. Line names are matched in any case.
  EXPECT_FALSE(opened.port->SetTxActive(true));
  EXPECT_FALSE(opened.port->SetTxActive(false));
  opened.port->Stop();
  EXPECT_EQ(ports.State(kPort).changes, GetParam().changes);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TxLineTest,
    ::testing::Values(
        // Opening asserts both lines; an active-high line is released at once.
        TxCase{"dtr", true, {"DTR 1", "RTS 1", "DTR 0", "DTR 1", "DTR 0"}},
        // An active-low line stays asserted (released) after opening; keying clears it.
        TxCase{"DTR", false, {"DTR 1", "RTS 1", "DTR 0", "DTR 1"}},
        TxCase{"rts", true, {"DTR 1", "RTS 1", "RTS 0", "RTS 1", "RTS 0"}},
        TxCase{"RTS", false, {"DTR 1", "RTS 1", "RTS 0", "RTS 1"}}));

TEST_F(SerialPortTest, WithoutTxKeyingTheLinesStayAsOpened) {
  // Without TX keying, opening does not move the line to its released level, so only the two
  // opening changes are recorded.
  config.tx_serial_port = false;
  auto opened = open();
  ASSERT_FALSE(opened.err);
  opened.port->Stop();
  EXPECT_EQ(ports.State(kPort).changes, (std::vector<std::string>{"DTR 1", "RTS 1"}));
}

TEST_F(SerialPortTest, KeyingAClosedPortFails) {
  auto opened = open();
  // Stop still works after Close.
  opened.port->Close();
  const auto err = opened.port->SetTxActive(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "serial port not initialized");
  opened.port->Stop();
}

TEST_F(SerialPortTest, ClosingReleasesAKeyedTransmitter) {
  auto opened = open();
  ASSERT_FALSE(opened.port->SetTxActive(true));
  opened.port->Close();
  // DTR is active high here, so false is the released level.
  EXPECT_FALSE(ports.State(kPort).dtr);
  EXPECT_EQ(log.Count("Releasing the keyed TX line before closing the serial port"), 1);
  opened.port->Stop();
}

TEST_F(SerialPortTest, ReleaseAllTransmittersReleasesEveryKeyedPortAndLeavesItOpen) {
  // Both ports come from the same fixture. The second one keys active low, so keyed means DTR
  // false there.
  ports.Add("/dev/ttyUSB1");
  auto first = open();
  config.serial_port = "/dev/ttyUSB1";
  config.tx_active_high = false;
  auto second = open();
  ASSERT_FALSE(first.port->SetTxActive(true));
  ASSERT_FALSE(second.port->SetTxActive(true));
  ASSERT_TRUE(ports.State(kPort).dtr);
  ASSERT_FALSE(ports.State("/dev/ttyUSB1").dtr);
  // Neither port is passed in, yet both go to their released levels and stay open.
  ReleaseAllTransmitters();
  EXPECT_FALSE(ports.State(kPort).dtr);
  EXPECT_TRUE(ports.State("/dev/ttyUSB1").dtr);
  EXPECT_TRUE(first.port->IsOpen());
  first.port->Stop();
  second.port->Stop();
}

TEST_F(SerialPortTest, PortThatCannotOpenIsReportedWithTheListOfPorts) {
  ports.Add("/dev/ttyS0");
  ports.SetOpenable(kPort, false);
  // Even when the open fails, a closed port object comes back, and its monitor keeps running so
  // that Reopen can work later.
  auto opened = open();
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(opened.err.message(),
            "unable to open serial port /dev/ttyUSB0: Device or resource busy");
  EXPECT_FALSE(opened.port->IsOpen());
  EXPECT_EQ(log.Count("Port /dev/ttyUSB0 exists: true (#0:/dev/ttyS0;#1:/dev/ttyUSB0;)"), 1);
  // Listed, so present: an empty report at every tick until the main task reopens it.
  for (int i = 0; i < 3; ++i) {
    auto report = nextReport();
    ASSERT_TRUE(report);
    EXPECT_FALSE(*report);
  }
  ports.SetOpenable(kPort, true);
  EXPECT_FALSE(opened.port->Reopen());
  // Drains the reports queued before Reopen, so the wait below sees only reports made after the
  // port is open again.
  while (errors->TryRecv()) {
  }
  EXPECT_FALSE(nextReport(200ms));
  opened.port->Stop();
}

TEST_F(SerialPortTest, ListOfPortsLogsItsFailureAndAnEmptyHost) {
  ports.SetListFails(true);
  // A failed enumeration is logged and then treated as an empty list, so COM3 is reported as
  // absent.
  LogAvailableSerialPorts(log.Logger(), "COM3", ports);
  EXPECT_EQ(log.Count("critical failure: unable make serial ports list (enumeration failed)"), 1);
  EXPECT_EQ(log.Count("host doesn't have any serial ports"), 1);
  EXPECT_EQ(log.Count("Port COM3 exists: false ()"), 1);
}

TEST_F(SerialPortTest, UnpluggedAdapterIsReportedOnceAndThenAsDisconnectedOnce) {
  auto opened = open();
  ASSERT_FALSE(opened.port->SetTxActive(true));
  // Unplugged while keyed: the monitor first reports the read error and closes the port. A later
  // tick reports the port missing from the list. Each of the two reports comes only once.
  ports.Unplug(kPort);
  auto failure = nextReport();
  ASSERT_TRUE(failure && *failure);
  EXPECT_EQ(failure->message(), "Input/output error");
  EXPECT_FALSE(opened.port->IsOpen());
  auto disconnected = nextReport();
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_EQ(disconnected->message(), "serial port disconnected");
  EXPECT_FALSE(nextReport(300ms));

  // Plugged back: an empty report at every tick until the port is reopened.
  ports.Replug(kPort);
  for (int i = 0; i < 3; ++i) {
    auto back = nextReport();
    ASSERT_TRUE(back);
    EXPECT_FALSE(*back);
  }
  // DTR is active high, so the false check after Reopen shows the keyed state from before the
  // unplug was not carried over.
  ASSERT_FALSE(opened.port->Reopen());
  while (errors->TryRecv()) {
  }
  EXPECT_FALSE(nextReport(300ms));
  // The new device starts with the transmitter released.
  EXPECT_FALSE(ports.State(kPort).dtr);
  opened.port->Stop();
}

TEST_F(SerialPortTest, PortThatCannotBeListedCountsAsAbsent) {
  auto opened = open();
  ports.SetListFails(true);
  // With enumeration failing, the broken port cannot be found in the list, so it is reported as
  // disconnected just like an unplugged one.
  ports.Break(kPort);
  auto failure = nextReport();
  ASSERT_TRUE(failure && *failure);
  auto disconnected = nextReport();
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_EQ(disconnected->message(), "serial port disconnected");
  opened.port->Stop();
}

TEST_F(SerialPortTest, WithoutCarrierLineTheMonitorTicksSlowlyAndStillReportsFailures) {
  config.rx_serial_port = false;
  auto opened = open();
  ports.SetLines(kPort, {true, true, true, true});
  const auto before = std::chrono::steady_clock::now();
  // Without a carrier line, two reads cannot come sooner than two port poll periods, less 10 ms of
  // slack. Even with all lines set, no carrier state is sent.
  ASSERT_TRUE(ports.WaitForReads(kPort, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2 * timing.portPollPeriod - 10ms);
  EXPECT_TRUE(drainRxStates().empty());
  ports.Break(kPort);
  auto failure = nextReport();
  ASSERT_TRUE(failure && *failure);
  opened.port->Stop();
}

struct RxCase {
  std::string line;
  bool activeHigh;
  // The four flags are CTS, DSR, carrier detect and ring in that order, as the cases show. Empty
  // braces clear all four.
  platform::ModemLines active;
  platform::ModemLines inactive;
};

class RxLineTest : public SerialPortTest, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxLineTest, CarrierChangesAreReportedOnce) {
  config.rx_serial_port = true;
  config.rx_line = GetParam().line;
  config.rx_active_high = GetParam().activeHigh;
  ports.SetLines(kPort, GetParam().inactive);
  auto opened = open();
  ASSERT_TRUE(ports.WaitForReads(kPort, 2));
  // Each level is held for extra reads so the monitor sees it. Exactly one true and one false come
  // out.
  ports.SetLines(kPort, GetParam().active);
  ASSERT_TRUE(ports.WaitForReads(kPort, 3));
  EXPECT_TRUE(opened.port->Receiving());
  ports.SetLines(kPort, GetParam().inactive);
  ASSERT_TRUE(ports.WaitForReads(kPort, 3));
  opened.port->Stop();
  EXPECT_EQ(drainRxStates(), (std::vector<bool>{true, false}));
}

// Only the configured line decides the carrier. Active-low CTS is on when CTS is cleared and the
// other three lines are set, and off when all four are set.
INSTANTIATE_TEST_SUITE_P(
    Lines, RxLineTest,
    ::testing::Values(RxCase{"cts", true, {true, false, false, false}, {}},
                      RxCase{"DSR", true, {false, true, false, false}, {}},
                      RxCase{"cd", true, {false, false, true, false}, {}},
                      RxCase{"Ring", true, {false, false, false, true}, {}},
                      // Active low: the carrier is there while the line is cleared.
                      RxCase{"CTS", false, {false, true, true, true}, {true, true, true, true}},
                      RxCase{"ring", false, {}, {false, false, false, true}}));

TEST_F(SerialPortTest, CarrierThatTogglesTwiceBetweenTwoTicksIsNotSeen) {
  config.rx_serial_port = true;
  timing.rxPollPeriod = 100ms;
  auto opened = open();
  ASSERT_TRUE(ports.WaitForReads(kPort, 1));
  // Right after a tick: up and down again long before the next one.
  ports.SetLines(kPort, {true, false, false, false});
  ports.SetLines(kPort, {});
  ASSERT_TRUE(ports.WaitForReads(kPort, 2));
  opened.port->Stop();
  EXPECT_TRUE(drainRxStates().empty());
  EXPECT_FALSE(opened.port->Receiving());
}

TEST(RxParserTest, FullQueueDropsTheReportButTheStateFollowsTheLine) {
  config::USBGatewayConfig config;
  config.rx_serial_port = true;
  config.rx_line = "DSR";
  config.rx_active_high = true;
  auto states = base::MakeChannel<bool>(1);
  // The channel holds one entry: the true report fills it and the false one is dropped. Receiving
  // still reads false.
  auto parser = CreateRxParser(config, states);
  parser->CheckRxState({false, true, false, false});
  parser->CheckRxState({});
  EXPECT_FALSE(parser->Receiving());
  EXPECT_EQ(states->TryRecv(), std::optional<bool>(true));
  EXPECT_FALSE(states->TryRecv());
}

TEST(RxParserTest, NoParserWithoutCarrierLine) {
  config::USBGatewayConfig config;
  // A default config gives no parser.
  EXPECT_EQ(CreateRxParser(config, base::MakeChannel<bool>(5)), nullptr);
}

TEST_F(SerialPortTest, CarrierActiveAcrossAFailureIsNotReportedAgain) {
  config.rx_serial_port = true;
  // The carrier is already on at open, so it is reported once. After the failure and Reopen it is
  // still on and is not reported again.
  ports.SetLines(kPort, {true, false, false, false});
  auto opened = open();
  ASSERT_TRUE(ports.WaitForReads(kPort, 2));
  EXPECT_EQ(drainRxStates(), std::vector<bool>{true});
  ports.Break(kPort);
  auto failure = nextReport();
  ASSERT_TRUE(failure && *failure);
  ASSERT_FALSE(opened.port->Reopen());
  ASSERT_TRUE(ports.WaitForReads(kPort, 3));
  EXPECT_TRUE(drainRxStates().empty());
  EXPECT_TRUE(opened.port->Receiving());
  opened.port->Stop();
}

TEST_F(SerialPortTest, ReportThatFindsTheQueueFullIsDroppedAfterItsShortWait) {
  // The first "present" report fills the one-entry channel. Each later report waits briefly, is
  // dropped, and is logged with (none) for its empty error.
  errors = base::MakeChannel<base::Error>(1);
  ports.SetOpenable(kPort, false);
  auto opened = open();
  // The queue fills with the port's "present" reports; later ones are dropped, not waited for.
  ASSERT_TRUE(testing::Eventually([&] {
    return log.Count("Timeout: Poll procedure was unable to report the error (none)") >= 2;
  }));
  opened.port->Stop();
  // Stop ends the monitor exactly once, whichever of its two exit messages gets logged.
  EXPECT_EQ(log.Count("Poll procedure stops") + log.Count("Poll procedure will exit now"), 1);
}

TEST_F(SerialPortTest, StopEndsTheMonitorAndNothingIsReportedAfterwards) {
  auto opened = open();
  // Stop closes the port and ends the monitor, so the later unplug produces no report.
  opened.port->Stop();
  EXPECT_FALSE(opened.port->IsOpen());
  ports.Unplug(kPort);
  EXPECT_FALSE(nextReport(200ms));
  EXPECT_EQ(log.Count("Poll procedure stops"), 1);
}

}  // namespace
}  // namespace bridge::usbgw
