/*
 * Checks how a connector's last error ages out and how a status snapshot fills a ConnectorStatus
 * row and its JSON. LastError::IsOutdated decides staleness against a given now.
 * WriteConnectorStatus combines that with readiness to show or blank the error, and it zeroes
 * uptime and the flags when the connector is not ready. ErrorTimeText formats in the process's
 * local zone, so tests that compare its text pin TZ with ScopedTimeZone first. All ages are
 * measured from the fixed kNow, so results never depend on the real clock.
 */
#include "bridge/core/client_status.h"
#include "support/env_vars.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace bridge::core {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// 27 Oct 2025 14:03:09 UTC.
const Clock::time_point kNow = Clock::time_point(seconds(1761573789));

// Builds a LastError holding an actual error value; the 2010 case without one below shows that an
// empty base::Error is never outdated.
LastError ErrorAt(int code, const std::string& text, Clock::time_point when) {
  return LastError{code, base::Error(text), when};
}

// Sets TZ for one test and restores the previous value afterwards.
class ScopedTimeZone {
 public:
  // Saves any existing TZ before overwriting it. tzset is needed after each change because the C
  // library rereads TZ only then; without it, local-time formatting would keep the old zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      previous_ = old;
    }
    testsupport::SetEnvVar("TZ", zone);
    tzset();
  }
  // Puts back the saved value, or removes TZ if there was none, then calls tzset again so later
  // tests see the restored zone.
  ~ScopedTimeZone() {
    if (previous_) {
      testsupport::SetEnvVar("TZ", *previous_);
    } else {
      testsupport::UnsetEnvVar("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction, which tells the destructor to unset rather than
  // restore.
  std::optional<std::string> previous_;
};

// One row of the IsOutdated table: the code, whether the LastError holds an error value, how many
// seconds before kNow it happened, and the expected answer.
struct OutdatedCase {
  int code;
  bool hasError;
  int ageSeconds;
  bool outdated;
};

// Outdated needs all three: a code from the transient set (2010, 1003, 3005, 4009 and the others
// marked true), an error value, and an age over 300 s. 2010 at exactly 300 s is still fresh, so
// the limit is strict. Codes 2004, 0, -1003, 1005, 3001 and 4001 never age out, however old.
TEST(LastErrorTest, IsOutdatedOnlyForStaleTransientErrors) {
  const std::vector<OutdatedCase> cases = {
      {2010, true, 301, true},   {2010, true, 300, false},  {2010, true, 10, false},
      {2010, false, 301, false}, {2004, true, 301, false},  {2004, true, 100000, false},
      {0, true, 301, false},     {-1003, true, 301, false}, {1003, true, 301, true},
      {1004, true, 301, true},   {2005, true, 301, true},   {2006, true, 301, true},
      {2007, true, 301, true},   {2009, true, 301, true},   {3004, true, 301, true},
      {3005, true, 301, true},   {4006, true, 301, true},   {4007, true, 301, true},
      {4008, true, 301, true},   {4009, true, 301, true},   {1005, true, 301, false},
      {3001, true, 301, false},  {4001, true, 301, false},
  };
  for (const auto& c : cases) {
    LastError e{c.code, c.hasError ? base::Error("boom") : base::Error(),
                kNow - seconds(c.ageSeconds)};
    EXPECT_EQ(e.IsOutdated(kNow), c.outdated)
        << "code " << c.code << " error " << c.hasError << " age " << c.ageSeconds;
  }
}

// One millisecond past 300 s already counts, so the age is compared below whole-second precision.
TEST(LastErrorTest, OutdatedJustOverFiveMinutes) {
  LastError e = ErrorAt(2010, "boom", kNow - seconds(300) - std::chrono::milliseconds(1));
  EXPECT_TRUE(e.IsOutdated(kNow));
}

// Format: two-digit day, month abbreviation, two-digit year, hour:minute and the zone
// abbreviation; seconds are dropped, so 14:03:09 shows as 14:03.
TEST(ErrorTimeTextTest, LocalTimeWithZoneAbbreviation) {
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(ErrorTimeText(kNow), "27 Oct 25 14:03 UTC");
  }
  {
    // A POSIX TZ rule for Central European time: the same instant reads one hour later in winter
    // and two in summer, and the abbreviation switches between CET and CEST.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(ErrorTimeText(kNow), "27 Oct 25 15:03 CET");
    // 4 Jul 2025 09:05 UTC, summer time.
    EXPECT_EQ(ErrorTimeText(Clock::time_point(seconds(1751619900))), "04 Jul 25 11:05 CEST");
    // 2 Jan 2004 03:04:05 UTC: two-digit day and year with leading zeros.
    EXPECT_EQ(ErrorTimeText(Clock::time_point(seconds(1073012645))), "02 Jan 04 04:04 CET");
  }
}

struct ShownCase {
  const char* name;
  bool ready;
  int code;
  int ageSeconds;
  bool shown;
};

// An outdated error is blanked only while the connector is ready. When not ready, even a stale
// transient error stays visible, and a non-transient 2004 is shown even when a day old.
TEST(ClientStatusTest, StaleTransientErrorHiddenOnlyWhileReady) {
  ScopedTimeZone zone("UTC0");
  const std::vector<ShownCase> cases = {
      {"ready, 2010 at 301 s", true, 2010, 301, false},
      {"not ready, 2010 at 301 s", false, 2010, 301, true},
      {"ready, 2010 at 299 s", true, 2010, 299, true},
      {"ready, 2004 at 301 s", true, 2004, 301, true},
      {"ready, 2004 at one day", true, 2004, 86400, true},
  };
  for (const auto& c : cases) {
    ClientStatus snapshot = BasicClientStatus(
        c.ready, false, false, 0, ErrorAt(c.code, "gateway gone", kNow - seconds(c.ageSeconds)));
    ConnectorStatus row;
    snapshot.WriteConnectorStatus(row, kNow);
    if (c.shown) {
      EXPECT_EQ(row.last_error.code, c.code) << c.name;
      EXPECT_EQ(row.last_error.description, "gateway gone") << c.name;
      EXPECT_EQ(row.last_error.time, ErrorTimeText(kNow - seconds(c.ageSeconds))) << c.name;
    } else {
      EXPECT_EQ(row.last_error.code, 0) << c.name;
      EXPECT_EQ(row.last_error.description, "") << c.name;
      EXPECT_EQ(row.last_error.time, "") << c.name;
    }
  }
}

// The row starts with a stale error to prove that WriteConnectorStatus overwrites last_error with
// zero and empty strings rather than keeping earlier contents.
TEST(ClientStatusTest, NoErrorGivesEmptyError) {
  // A code without an error value is not shown either.
  ClientStatus snapshot = BasicClientStatus(true, false, false, 0, LastError{3001, {}, kNow});
  ConnectorStatus row;
  row.last_error = ConnectorError{7, "stale", "x"};
  snapshot.WriteConnectorStatus(row, kNow);
  EXPECT_EQ(row.last_error.code, 0);
  EXPECT_EQ(row.last_error.description, "");
  EXPECT_EQ(row.last_error.time, "");
}

// Ready snapshot: uptime is now minus the start second, 1761573789 - (1761573789 - 42) = 42.
TEST(ClientStatusTest, NotReadyZeroesUptimeAndFlags) {
  const std::int64_t start = 1761573789 - 42;
  ConnectorStatus readyRow;
  BasicClientStatus(true, true, true, start, {}).WriteConnectorStatus(readyRow, kNow);
  EXPECT_TRUE(readyRow.ready);
  EXPECT_EQ(readyRow.uptime, 42);
  EXPECT_TRUE(readyRow.receiving);
  EXPECT_TRUE(readyRow.sending);

  // The snapshot itself still reports sending when not ready, while GetUptimeSec already gives 0;
  // only the row written from it zeroes ready, uptime, receiving and sending.
  ClientStatus notReady = BasicClientStatus(false, true, true, start, {});
  EXPECT_EQ(notReady.GetUptimeSec(kNow), 0);
  EXPECT_TRUE(notReady.IsSending());
  ConnectorStatus row;
  notReady.WriteConnectorStatus(row, kNow);
  EXPECT_FALSE(row.ready);
  EXPECT_EQ(row.uptime, 0);
  EXPECT_FALSE(row.receiving);
  EXPECT_FALSE(row.sending);
}

// Members keep struct order. The output shows that BasicClientStatus's second flag becomes sending
// and its third becomes receiving. A basic status writes custom_content as null, and uptime is
// 1761573789 - (1761573789 - 5) = 5.
TEST(ClientStatusTest, JsonMembersInOrderWithNullCustomContent) {
  ScopedTimeZone zone("UTC0");
  ConnectorStatus row{"jps-roip", "c1", "Gateway", {}, {}, {}, {}, {}, {}};
  BasicClientStatus(true, false, true, 1761573789 - 5, ErrorAt(2004, "no route", kNow))
      .WriteConnectorStatus(row, kNow);
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(row)),
            R"({"type":"jps-roip","id":"c1","name":"Gateway","ready":true,"uptime":5,)"
            R"("receiving":true,"sending":false,)"
            R"("last_error":{"code":2004,"description":"no route","time":"27 Oct 25 14:03 UTC"},)"
            R"("custom_content":null})");
}

// A custom status writes custom_content as an array of id/name/value objects. With no error, the
// last_error object still appears, with code 0 and empty strings.
TEST(ClientStatusTest, JsonWithOneCustomRow) {
  ConnectorStatus row{"vocly-usb-gateway", "u1", "Radio", {}, {}, {}, {}, {}, {}};
  CustomClientStatus(false, false, false, 0, {}, CustomStatus{"vox", "max audio level", "-12"})
      .WriteConnectorStatus(row, kNow);
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(row)),
            R"({"type":"vocly-usb-gateway","id":"u1","name":"Radio","ready":false,"uptime":0,)"
            R"("receiving":false,"sending":false,)"
            R"("last_error":{"code":0,"description":"","time":""},)"
            R"("custom_content":[{"id":"vox","name":"max audio level","value":"-12"}]})");
}

}  // namespace
}  // namespace bridge::core
