/*
 * Checks how a legacy client's JSON settings become connector configs. ConvertLegacyRadioSettings
 * reads one RX or TX radio object into LegacyRadioSettings. ConvertRxRadioSettings and
 * ConvertTxRadioSettings merge those results into one USBGatewayConfig. ConvertLegacyMembers turns
 * a whole top-level object into a channel API connector and a USB gateway connector. The audio
 * endpoint map comes from a callable, so tests can pass fixed maps or a failing one instead of
 * asking the system. Numbers from the file are cut toward zero and then kept to the low bits of
 * the field they land in.
 */
#include "bridge/usbgw/legacy_converter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace bridge::usbgw {
namespace {

// boost::json::parse throws on malformed text, and gtest would report that as a failed test, so
// every literal below has to be valid JSON.
boost::json::value parse(const char* text) {
  return boost::json::parse(text);
}

// An endpoint map result with no entries and no error, for tests whose files name no audio
// devices.
platform::AudioEndpointMapResult noEndpoints() {
  return {platform::AudioEndpointMap{}, {}};
}

TEST(LegacyRadioSettings, Cases) {
  struct Case {
    const char* what;
    const char* json;  // null: the member is missing
    bool serialKeying;
    std::string port;
    std::string line;
    bool activeHigh;
    std::uint16_t sequence;
  };
  // Keying, ComDevice, ComSignal and ComSignalLevel must all be strings, and the device must not
  // be empty, or every field keeps its default. Keying matches "com" in any case and the signal is
  // upper-cased. "High" and "high" give active high, but "LOW" and "h" do not. In the 16-bit case,
  // 65537.9 truncates to 65537, and 65537 mod 65536 leaves 1.
  const Case cases[] = {
      {"complete", R"({"Keying":"com","ComDevice":"COM3","ComSignal":"rts",
                       "ComSignalLevel":"High","VoxSequenceLenght":250})",
       true, "COM3", "RTS", true, 250},
      {"other keying, low level, no sequence", R"({"Keying":"vox","ComDevice":"COM1",
                       "ComSignal":"Dtr","ComSignalLevel":"LOW"})",
       false, "COM1", "DTR", false, 0},
      {"empty keying and signal count as present", R"({"Keying":"","ComDevice":"COM1",
                       "ComSignal":"","ComSignalLevel":"high"})",
       false, "COM1", "", true, 0},
      {"sequence truncated and kept to 16 bits", R"({"Keying":"COM","ComDevice":"C",
                       "ComSignal":"x","ComSignalLevel":"h","VoxSequenceLenght":65537.9})",
       true, "C", "X", false, 1},
      {"no level", R"({"Keying":"COM","ComDevice":"COM3","ComSignal":"RTS",
                       "VoxSequenceLenght":250})",
       false, "", "", false, 0},
      {"empty device", R"({"Keying":"COM","ComDevice":"","ComSignal":"RTS",
                       "ComSignalLevel":"high"})",
       false, "", "", false, 0},
      {"keying not a text", R"({"Keying":1,"ComDevice":"COM3","ComSignal":"RTS",
                       "ComSignalLevel":"high"})",
       false, "", "", false, 0},
      {"member names match exactly", R"({"keying":"COM","ComDevice":"COM3","ComSignal":"RTS",
                       "ComSignalLevel":"high"})",
       false, "", "", false, 0},
      {"not an object", R"("COM3")", false, "", "", false, 0},
      {"missing", nullptr, false, "", "", false, 0},
  };
  // A default-constructed value is JSON null, and it is passed only when the case has text. That
  // keeps the null-pointer case apart from a present value that is not an object.
  for (const Case& tc : cases) {
    boost::json::value value;
    if (tc.json != nullptr)
      value = parse(tc.json);
    LegacyRadioSettings s = ConvertLegacyRadioSettings(tc.json ? &value : nullptr);
    EXPECT_EQ(s.serialKeying, tc.serialKeying) << tc.what;
    EXPECT_EQ(s.port, tc.port) << tc.what;
    EXPECT_EQ(s.line, tc.line) << tc.what;
    EXPECT_EQ(s.activeHigh, tc.activeHigh) << tc.what;
    EXPECT_EQ(s.sequenceLength, tc.sequence) << tc.what;
  }
}

TEST(LegacyRadioSettings, ReceiveSidePortWinsAndOnlyTransmitSetsWakeUp) {
  config::USBGatewayConfig usb;
  auto rx = parse(R"({"Keying":"COM","ComDevice":"COM1","ComSignal":"cts",
                      "ComSignalLevel":"low","VoxSequenceLenght":111})");
  auto tx = parse(R"({"Keying":"com","ComDevice":"COM3","ComSignal":"rts",
                      "ComSignalLevel":"High","VoxSequenceLenght":250})");
  // RX is converted first and its port stays in serial_port even after TX is converted. Only the
  // TX object's sequence length (250) becomes wake_up_time, so the RX 111 is ignored.
  ConvertRxRadioSettings(&rx, usb);
  ConvertTxRadioSettings(&tx, usb);
  EXPECT_EQ(usb.serial_port, "COM1");
  EXPECT_TRUE(usb.rx_serial_port);
  EXPECT_EQ(usb.rx_line, "CTS");
  EXPECT_FALSE(usb.rx_active_high);
  EXPECT_TRUE(usb.tx_serial_port);
  EXPECT_EQ(usb.tx_line, "RTS");
  EXPECT_TRUE(usb.tx_active_high);
  EXPECT_EQ(usb.wake_up_time, 250);

  config::USBGatewayConfig txOnly;
  // With no RX object, the TX port fills serial_port.
  ConvertRxRadioSettings(nullptr, txOnly);
  ConvertTxRadioSettings(&tx, txOnly);
  EXPECT_EQ(txOnly.serial_port, "COM3");
}

TEST(LegacyConverter, ConvertsAFullFile) {
  auto file = parse(R"({
    "Username": "radio1",
    "VoxEnabled": false,
    "VoxSettings": {"ActivationThreshold": -40.7, "DeactivationThreshold": -45,
                    "TriggerTime": 300.9, "RelaxationTime": 70000},
    "RadioSettings": {
      "RX": {"Keying":"COM","ComDevice":"COM2","ComSignal":"dcd","ComSignalLevel":"high"},
      "TX": {"Keying":"com","ComDevice":"COM3","ComSignal":"rts","ComSignalLevel":"High",
             "VoxSequenceLenght":250}},
    "PlaybackDevice": "{0.0.0.00000000}.{play}",
    "RecordingDevice": "{0.0.1.00000000}.{unknown}"
  })");
  // The map holds only the playback endpoint, so the recording id is not found and
  // recording_device stays empty.
  auto connectors = ConvertLegacyMembers(file.as_object(), [] {
    return platform::AudioEndpointMapResult{
        platform::AudioEndpointMap{{"{0.0.0.00000000}.{play}", "Speakers (USB Audio)"}}, {}};
  });
  ASSERT_TRUE(connectors) << connectors.error().message();
  const config::ConnectorConfig& vocly = connectors->channelApi;
  EXPECT_EQ(vocly.type, "vocly-channel-api");
  EXPECT_EQ(vocly.name, "vocly");
  EXPECT_EQ(vocly.username, "radio1");
  EXPECT_EQ(vocly.channel_api_url, "");
  const config::ConnectorConfig& usb = connectors->usbGateway;
  EXPECT_EQ(usb.type, "vocly-usb-gateway");
  EXPECT_EQ(usb.name, "USB Gateway");
  // -40.7 truncates to -40 and 300.9 to 300. 70000 does not fit 16 bits and keeps 70000 - 65536 =
  // 4464. The vox values are converted even though VoxEnabled is false.
  EXPECT_EQ(usb.activation_db, -40);
  EXPECT_EQ(usb.deactivation_db, -45);
  EXPECT_EQ(usb.trigger_time, 300);
  EXPECT_EQ(usb.relaxation_time, 70000 - 65536);
  EXPECT_EQ(usb.serial_port, "COM2");
  EXPECT_EQ(usb.rx_line, "DCD");
  EXPECT_EQ(usb.tx_line, "RTS");
  EXPECT_EQ(usb.wake_up_time, 250);
  EXPECT_EQ(usb.playback_device, "Speakers (USB Audio)");
  EXPECT_EQ(usb.recording_device, "");
  // Fields the legacy file has no member for keep zero or empty values.
  EXPECT_EQ(usb.pause_time, 0);
  EXPECT_EQ(usb.id, "");
}

TEST(LegacyConverter, VoxValuesKeepTheirLowBits) {
  auto file = parse(R"({"VoxEnabled": true, "RadioSettings": {},
      "VoxSettings": {"ActivationThreshold": 200, "DeactivationThreshold": -300.5}})");
  auto connectors = ConvertLegacyMembers(file.as_object(), noEndpoints);
  // The byte arithmetic: 200 - 256 = -56, and -300.5 truncates to -300, which wraps to -300 + 256
  // = -44. The absent TriggerTime stays 0.
  ASSERT_TRUE(connectors);
  EXPECT_EQ(connectors->usbGateway.activation_db, -56);    // 200 as a signed byte
  EXPECT_EQ(connectors->usbGateway.deactivation_db, -44);  // -300 as a signed byte
  EXPECT_EQ(connectors->usbGateway.trigger_time, 0);
}

TEST(LegacyConverter, WithoutVoxSettingsTheVoxMembersStayZero) {
  // A null RX entry is accepted like an absent one, and a missing Username leaves the channel API
  // username empty.
  auto file = parse(R"({"VoxEnabled": false, "RadioSettings": {"RX": null}})");
  auto connectors = ConvertLegacyMembers(file.as_object(), noEndpoints);
  ASSERT_TRUE(connectors);
  EXPECT_EQ(connectors->usbGateway.activation_db, 0);
  EXPECT_EQ(connectors->usbGateway.relaxation_time, 0);
  EXPECT_EQ(connectors->channelApi.username, "");
}

TEST(LegacyConverter, RefusesFilesWithoutTheLegacyMarkers) {
  const std::string unsupported =
      "unsupported file format; please use config file created by the legacy VoclyWork client";
  // Each text fails a marker check: VoxEnabled absent or null, RadioSettings absent or an array,
  // or a member spelled in another case. All of them get the same message.
  for (const char* text : {R"({"RadioSettings": {}})", R"({"VoxEnabled": null,
        "RadioSettings": {}})",
                           R"({"VoxEnabled": 1})", R"({"VoxEnabled": 1,
        "RadioSettings": []})",
                           R"({"voxenabled": 1, "RadioSettings": {}})"}) {
    auto connectors = ConvertLegacyMembers(parse(text).as_object(), noEndpoints);
    ASSERT_FALSE(connectors) << text;
    EXPECT_EQ(connectors.error().message(), unsupported) << text;
  }
}

TEST(LegacyConverter, AnEndpointMapErrorFailsTheConversion) {
  auto file = parse(R"({"VoxEnabled": true, "RadioSettings": {}})");
  // The file names no audio devices, yet a failing endpoint map still fails the conversion. Its
  // error message comes back unchanged.
  auto connectors = ConvertLegacyMembers(file.as_object(), [] {
    return platform::AudioEndpointMapResult{
        std::nullopt, base::Error("failed to create audio device collection: denied")};
  });
  ASSERT_FALSE(connectors);
  EXPECT_EQ(connectors.error().message(), "failed to create audio device collection: denied");
}

}  // namespace
}  // namespace bridge::usbgw
