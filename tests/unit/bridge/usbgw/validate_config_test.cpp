/*
 * Checks the USB gateway connector check against JSON objects of type vocly-usb-gateway. Each case
 * decodes an object, runs the check and compares three results: the config it leaves behind, the
 * notices it collected and its error. Absent keys are filled from defaults with one notice each,
 * while given values, zero included, are kept. Out-of-range values are pulled back with a notice,
 * and the first rule that fails rejects the object with a fixed message. A carrier taken from the
 * serial port lifts the VOX requirements, and notices reach the connector's logger only when the
 * object is accepted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/usbgw/validate_config.h"
#include "support/validate_test_support.h"

namespace {

using bridge::config::ConnectorConfig;
using testing::ElementsAre;
using validate_test::DecodeMembers;
using validate_test::RawObject;

using validate_test::Checked;

Checked check(const std::string& members) {
  // members is spliced in after the name's comma, so it must be a non-empty member list with no
  // leading or trailing comma, or the JSON is malformed.
  const std::string json = R"({"type":"vocly-usb-gateway","name":"Radio",)" + members + "}";
  // The same text is passed as both JSON arguments RunCheck takes.
  return validate_test::RunCheck(bridge::usbgw::CheckConfig, json, json);
}

// The devices every accepted case needs.
const std::string kDevices = R"("playback_device":"Speakers","recording_device":"Mic")";
// A complete VOX set-up that needs no defaults.
const std::string kVox = kDevices +
                         R"(,"tx_serial_port":false,"rx_serial_port":false,"pause_time":900,)"
                         R"("activation_db":-30,"deactivation_db":-32,"trigger_time":100,)"
                         R"("relaxation_time":500)";
// A complete serial set-up (keying and carrier on the port) that needs no defaults.
const std::string kSerial = kDevices +
                            R"(,"tx_serial_port":true,"rx_serial_port":true,"serial_port":"COM3",)"
                            R"("tx_line":"DTR","tx_active_high":true,"rx_line":"CTS",)"
                            R"("rx_active_high":false)";

// Only the devices are given: both serial flags default to false, and the four VOX keys and the
// pause time get defaults too (-36/-38 dB, 200 ms trigger, 700 ms relaxation, 1000 ms pause).
TEST(UsbgwValidateTest, VoxObjectWithOnlyDevicesGetsEveryDefault) {
  Checked c = check(kDevices);
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_FALSE(c.config.tx_serial_port);
  EXPECT_FALSE(c.config.rx_serial_port);
  EXPECT_EQ(c.config.activation_db, -36);
  EXPECT_EQ(c.config.deactivation_db, -38);
  EXPECT_EQ(c.config.trigger_time, 200);
  EXPECT_EQ(c.config.relaxation_time, 700);
  EXPECT_EQ(c.config.pause_time, 1000);
  // The order is fixed: pause time first, then the two serial flags, then the VOX keys. Only the
  // pause-time notice quotes its key and names the value it sets.
  EXPECT_THAT(c.notices,
              ElementsAre("'pause_time' attribute not set, override with default value 1000ms",
                          "tx_serial_port attribute not set, override with default value",
                          "rx_serial_port attribute not set, override with default value",
                          "activation_db attribute not set, override with default value",
                          "deactivation_db attribute not set, override with default value",
                          "trigger_time attribute not set, override with default value",
                          "relaxation_time attribute not set, override with default value"));
}

// Neither set-up lacks a key or holds an out-of-range value, so no notice arises; the extra run of
// kVox shows the values survive exactly as given.
TEST(UsbgwValidateTest, CompleteObjectsPassUnchangedAndSilently) {
  for (const std::string& members : {kVox, kSerial}) {
    Checked c = check(members);
    ASSERT_FALSE(c.error) << c.error.message();
    EXPECT_THAT(c.notices, testing::IsEmpty()) << members;
  }
  Checked vox = check(kVox);
  EXPECT_EQ(vox.config.activation_db, -30);
  EXPECT_EQ(vox.config.deactivation_db, -32);
  EXPECT_EQ(vox.config.trigger_time, 100);
  EXPECT_EQ(vox.config.relaxation_time, 500);
  EXPECT_EQ(vox.config.pause_time, 900);
}

// Defaults depend on whether a key is present, not on its value. Zeros stay, and equal levels of 0
// dB pass the level check.
TEST(UsbgwValidateTest, ValuesGivenAsZeroAreKeptNotDefaulted) {
  Checked c = check(
      kDevices + R"(,"tx_serial_port":false,"rx_serial_port":false,"pause_time":0,)"
                 R"("activation_db":0,"deactivation_db":0,"trigger_time":0,"relaxation_time":0)");
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_EQ(c.config.activation_db, 0);
  EXPECT_EQ(c.config.deactivation_db, 0);
  EXPECT_EQ(c.config.trigger_time, 0);
  EXPECT_EQ(c.config.relaxation_time, 0);
  EXPECT_EQ(c.config.pause_time, 0);
  EXPECT_THAT(c.notices, testing::IsEmpty());
}

TEST(UsbgwValidateTest, SerialCarrierNeedsNoVoxSettingsAndDefaultsItsOwnKeys) {
  // Carrier on the port: no VOX key and no pause time is required.
  Checked c = check(kDevices + R"(,"tx_serial_port":false,"rx_serial_port":true,)"
                               R"("serial_port":"/dev/ttyUSB0","rx_line":"DSR")");
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_THAT(c.notices,
              ElementsAre("rx_active_high attribute not set, override with default value"));
  // tx_serial_port is false, yet pause_time and activation_db stay at 0 instead of taking the VOX
  // defaults, because the carrier comes from the port.
  EXPECT_EQ(c.config.pause_time, 0);
  EXPECT_EQ(c.config.activation_db, 0);
}

// One serial_port key covers both keying and carrier. The two missing active-high flags are
// defaulted in TX-then-RX order.
TEST(UsbgwValidateTest, SerialPortKeyIsRequiredOnceForBothDirections) {
  Checked c = check(kDevices + R"(,"tx_serial_port":true,"rx_serial_port":true,)"
                               R"("serial_port":"COM1","tx_line":"RTS","rx_line":"CD")");
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_THAT(c.notices,
              ElementsAre("tx_active_high attribute not set, override with default value",
                          "rx_active_high attribute not set, override with default value"));
}

TEST(UsbgwValidateTest, KeyWrittenInOtherLetterCaseCountsAsPresent) {
  // The decoder reads "TX_Serial_Port" into tx_serial_port; the check must not treat the key
  // as absent and reset the value to its default.
  Checked c = check(kDevices + R"(,"TX_Serial_Port":true,"rx_serial_port":false,)"
                               R"("Serial_Port":"COM2","tx_line":"dtr","tx_active_high":true,)"
                               R"("pause_time":1,"activation_db":-30,"deactivation_db":-31,)"
                               R"("trigger_time":1,"relaxation_time":1)");
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_TRUE(c.config.tx_serial_port);
  EXPECT_EQ(c.config.serial_port, "COM2");
  // The mixed-case keys reach the config and the lower-case line name dtr passes, so no notice is
  // added.
  EXPECT_THAT(c.notices, testing::IsEmpty());
}

// One refused object: its members and the exact message expected for it.
struct Rejection {
  std::string members;
  std::string error;
};

// Read in order, the cases show the sequence of rules: playback device, recording device, a
// non-empty serial_port whenever either direction uses the port, the VOX level relation, then the
// TX line and last the RX line. The first failed rule wins; with tx_line XYZ and an empty rx_line,
// only the TX line is named. Refused line names such as TXD or dsr for TX, and dcd or RTS for RX,
// are quoted as written.
TEST(UsbgwValidateTest, RejectionsInTheirOrder) {
  const std::vector<Rejection> cases = {
      {R"("recording_device":"Mic")",
       "usb gateway connector Radio has empty playback audio device id playback_device"},
      {R"("playback_device":"","recording_device":"Mic")",
       "usb gateway connector Radio has empty playback audio device id playback_device"},
      // The playback device is checked before anything else.
      {R"("playback_device":"","tx_serial_port":true,"activation_db":-50)",
       "usb gateway connector Radio has empty playback audio device id playback_device"},
      {R"("playback_device":"Speakers")",
       "usb gateway connector Radio has empty recording audio device id recording_device"},
      {kDevices + R"(,"tx_serial_port":true,"tx_line":"DTR")",
       "usb gateway connector Radio has empty serial port device name serial_port"},
      {kDevices + R"(,"rx_serial_port":true,"serial_port":"","rx_line":"CTS")",
       "usb gateway connector Radio has empty serial port device name serial_port"},
      {kDevices + R"(,"activation_db":-40,"deactivation_db":-35)",
       "USB gateway: invalid VOX configuration. Deactivation level (-35dB) must not exceed "
       "activation level (-40dB)"},
      // The carrier line only replaces VOX when a port is named: an empty port is already
      // refused, so the level check is reached with the port set.
      {kDevices + R"(,"tx_serial_port":true,"serial_port":"COM1","tx_line":"TXD",)"
                  R"("activation_db":-40,"deactivation_db":-35)",
       "USB gateway: invalid VOX configuration. Deactivation level (-35dB) must not exceed "
       "activation level (-40dB)"},
      // The level check sees the corrected levels: -90 becomes -80, below -79.
      {kDevices + R"(,"activation_db":-90,"deactivation_db":-79)",
       "USB gateway: invalid VOX configuration. Deactivation level (-79dB) must not exceed "
       "activation level (-80dB)"},
      {kDevices + R"(,"tx_serial_port":true,"serial_port":"COM1")",
       "USB gateway: missing TX activation line"},
      {kDevices + R"(,"tx_serial_port":true,"serial_port":"COM1","tx_line":"TXD")",
       "USB gateway: unsupported TX activation line 'TXD'"},
      {kDevices + R"(,"tx_serial_port":true,"serial_port":"COM1","tx_line":"dsr")",
       "USB gateway: unsupported TX activation line 'dsr'"},
      {kDevices + R"(,"tx_serial_port":true,"serial_port":"COM1","tx_line":"XYZ",)"
                  R"("rx_serial_port":true,"rx_line":"")",
       "USB gateway: unsupported TX activation line 'XYZ'"},
      {kDevices + R"(,"rx_serial_port":true,"serial_port":"COM1")",
       "USB gateway: missing RX activation line"},
      {kDevices + R"(,"rx_serial_port":true,"serial_port":"COM1","rx_line":"dcd")",
       "USB gateway: unsupported RX activation line 'dcd'"},
      {kDevices + R"(,"rx_serial_port":true,"serial_port":"COM1","rx_line":"RTS")",
       "USB gateway: unsupported RX activation line 'RTS'"},
  };
  // Each object must be refused with exactly its message; streaming members identifies the failing
  // case.
  for (const Rejection& r : cases) {
    Checked c = check(r.members);
    ASSERT_TRUE(c.error) << r.members;
    EXPECT_EQ(c.error.message(), r.error) << r.members;
  }
}

TEST(UsbgwValidateTest, LineNamesAreAcceptedInAnyLetterCase) {
  // Each TX name from DTR/RTS is paired with each RX name from CTS/DSR/RING/CD in several letter
  // cases. Both active-high flags are set so that no default interferes.
  for (const char* tx : {"DTR", "dtr", "RTS", "rts", "Rts"}) {
    for (const char* rx : {"CTS", "cts", "DSR", "dsr", "RING", "Ring", "CD", "cd"}) {
      Checked c = check(kDevices +
                        R"(,"tx_serial_port":true,"rx_serial_port":true,)"
                        R"("serial_port":"COM1","tx_active_high":true,)"
                        R"("rx_active_high":true,"tx_line":")" +
                        tx + R"(","rx_line":")" + rx + "\"");
      EXPECT_FALSE(c.error) << tx << "/" << rx << ": " << c.error.message();
      // The configured spelling is kept.
      EXPECT_EQ(c.config.tx_line, tx);
      EXPECT_EQ(c.config.rx_line, rx);
    }
  }
}

TEST(UsbgwValidateTest, VoxLevelCheckIsSkippedWhenTheCarrierComesFromThePort) {
  // kSerial takes the carrier from the port, so a deactivation level above the activation level is
  // accepted and both levels are kept unchanged.
  Checked c = check(kSerial + R"(,"activation_db":-40,"deactivation_db":-35)");
  ASSERT_FALSE(c.error) << c.error.message();
  EXPECT_EQ(c.config.activation_db, -40);
  EXPECT_EQ(c.config.deactivation_db, -35);
  // Equal levels are allowed.
  EXPECT_FALSE(check(kDevices + R"(,"activation_db":-50,"deactivation_db":-50)").error);
}

// One corrected object: its members, the notices expected in order, and the resulting activation,
// deactivation, trigger, relaxation and wake-up values.
struct Correction {
  std::string members;
  std::vector<std::string> notices;
  int activation;
  int deactivation;
  int trigger;
  int relaxation;
  int wakeUp;
};

// The cases bound the ranges: levels to -80..0 dB, trigger and relaxation times to 0..2500 ms, and
// wake-up time to at most 2000 ms. Boundary values such as a 2500 ms trigger, 0 ms relaxation and
// 2000 ms wake-up pass silently. Each notice names the given and the corrected value. Keys left
// out, such as wake_up_time or deactivation_db under kSerial, stay 0.
TEST(UsbgwValidateTest, OutOfRangeValuesArePulledBackIntoRange) {
  // Serial flags and pause time are given, so no default notice mixes with the range notices.
  const std::string vox = kDevices + R"(,"tx_serial_port":false,"rx_serial_port":false,)"
                                     R"("pause_time":1000)";
  const std::vector<Correction> cases = {
      {vox + R"(,"activation_db":-90,"deactivation_db":-85,"trigger_time":200,)"
             R"("relaxation_time":700)",
       {"'activation_db' attribute has too small value -90dB, override with default value -80dB",
        "'deactivation_db' attribute has too small value -85dB, override with default value "
        "-80dB"},
       -80,
       -80,
       200,
       700,
       0},
      {vox + R"(,"activation_db":5,"deactivation_db":-128,"trigger_time":2500,)"
             R"("relaxation_time":2501)",
       {"'activation_db' attribute has too large value 5dB, override with default value 0dB",
        "'deactivation_db' attribute has too small value -128dB, override with default value "
        "-80dB",
        "'relaxation_time' attribute has too large value 2501ms, override with default value "
        "2500ms"},
       0,
       -80,
       2500,
       2500,
       0},
      {vox + R"(,"activation_db":3,"deactivation_db":1,"trigger_time":65535,)"
             R"("relaxation_time":0,"wake_up_time":3000)",
       {"'activation_db' attribute has too large value 3dB, override with default value 0dB",
        "'deactivation_db' attribute has too large value 1dB, override with default value 0dB",
        "'trigger_time' attribute has too large value 65535ms, override with default value "
        "2500ms",
        "'wake_up_time' attribute has too large value 3000ms, override with default value "
        "2000ms"},
       0,
       0,
       2500,
       0,
       2000},
      {vox + R"(,"activation_db":0,"deactivation_db":0,"trigger_time":0,)"
             R"("relaxation_time":0,"wake_up_time":2000)",
       {},
       0,
       0,
       0,
       0,
       2000},
      // Corrections apply even when VOX is not used; the wake-up time is left alone when the
      // transmitter is keyed through the port.
      {kSerial + R"(,"activation_db":-100,"trigger_time":3000,"wake_up_time":3000)",
       {"'activation_db' attribute has too small value -100dB, override with default value "
        "-80dB",
        "'trigger_time' attribute has too large value 3000ms, override with default value "
        "2500ms"},
       -80,
       0,
       2500,
       0,
       3000},
  };
  // The notice vectors are compared whole, so both order and count matter.
  for (const Correction& k : cases) {
    Checked c = check(k.members);
    ASSERT_FALSE(c.error) << k.members << ": " << c.error.message();
    EXPECT_EQ(c.notices, k.notices) << k.members;
    EXPECT_EQ(c.config.activation_db, k.activation) << k.members;
    EXPECT_EQ(c.config.deactivation_db, k.deactivation) << k.members;
    EXPECT_EQ(c.config.trigger_time, k.trigger) << k.members;
    EXPECT_EQ(c.config.relaxation_time, k.relaxation) << k.members;
    EXPECT_EQ(c.config.wake_up_time, k.wakeUp) << k.members;
  }
}

// setDefaultValue resets a key only when its table holds it. pause_time becomes 1000 and
// playback_device is cleared to empty, while wake_up_time keeps 1234.
TEST(UsbgwValidateTest, SetDefaultValueKnowsOnlyItsTable) {
  ConnectorConfig config;
  config.wake_up_time = 1234;
  config.playback_device = "x";
  bridge::usbgw::setDefaultValue(config, "wake_up_time");
  bridge::usbgw::setDefaultValue(config, "playback_device");
  bridge::usbgw::setDefaultValue(config, "pause_time");
  EXPECT_EQ(config.wake_up_time, 1234);
  EXPECT_EQ(config.playback_device, "");
  EXPECT_EQ(config.pause_time, 1000);
}

TEST(UsbgwValidateTest, NoticesAreLoggedOnTheTypeLoggerOnlyWhenAccepted) {
  // The capture spans both validations, so the two lines checked below must all come from the
  // accepted object.
  validate_test::LogCapture capture;
  // This object lacks pause_time and gives a relaxation of 2600 ms, which should yield one default
  // notice and one range correction; a trigger of 1 ms is in range.
  const std::string accepted = R"({"type":"vocly-usb-gateway","name":"Desk radio",)" + kDevices +
                               R"(,"tx_serial_port":false,"rx_serial_port":false,)"
                               R"("activation_db":-30,"deactivation_db":-32,"trigger_time":1,)"
                               R"("relaxation_time":2600})";
  ConnectorConfig config = DecodeMembers(accepted);
  // ValidateConfig returns an error value that tests false when the object is accepted.
  ASSERT_FALSE(bridge::usbgw::ValidateConfig(config, RawObject(accepted)));

  // Rejected: the pause time and serial port notices it collected are not logged.
  const std::string rejected = R"({"type":"vocly-usb-gateway","name":"Desk radio",)" + kDevices +
                               R"(,"tx_serial_port":true,"tx_line":"DTR","tx_active_high":true})";
  ConnectorConfig bad = DecodeMembers(rejected);
  ASSERT_TRUE(bridge::usbgw::ValidateConfig(bad, RawObject(rejected)));

  // There are exactly two lines, in the order the notices were collected. Each ends with a tail
  // built from type:name and the notice text, and the first starts with the [i] marker.
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(validate_test::EndsWith(
      lines[0],
      validate_test::LogTail("vocly-usb-gateway:Desk radio",
                             "'pause_time' attribute not set, override with default value 1000ms")))
      << lines[0];
  EXPECT_TRUE(validate_test::EndsWith(
      lines[1], validate_test::LogTail("vocly-usb-gateway:Desk radio",
                                       "'relaxation_time' attribute has too large value 2600ms, "
                                       "override with default value 2500ms")))
      << lines[1];
  EXPECT_EQ(lines[0].rfind("[i] ", 0), 0u);
}

}  // namespace
