#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "bridge/config/config_model.h"
#include "bridge/core/client_status.h"
#include "bridge/core/radio_link.h"

// The check that a new link's Channel API connectors can log on before the link is added.
namespace bridge::core {

struct LinkCheckTiming {
  // The wait before each look at the link's status, and the number of looks.
  std::chrono::milliseconds passLength{std::chrono::seconds(1)};
  int passCount = 30;
};

// The check's bookkeeping for one Channel API connector.
class ProgressState {
 public:
  // Records an error seen in one pass: the first one is kept; equal errors in a row count up.
  void AddError(const ConnectorError& error);
  // A pass without an error breaks the row of equal errors; the first error stays.
  void clearLastError();
  // "<first error's description> [<its code>]".
  base::Error getError() const;

  const std::optional<ConnectorError>& firstError() const { return firstError_; }
  const std::string& errorDescription() const { return errorDescription_; }
  int errorCount() const { return errorCount_; }

 private:
  std::optional<ConnectorError> firstError_;
  std::string errorDescription_;
  int errorCount_ = 0;
};

// The same error this many passes in a row ends the check.
inline constexpr int kSameErrorLimit = 5;

// Builds the link in check mode, waits for the verdict of checkLink, stops the link and waits
// for its connectors to end. Missing connector identifiers are assigned in link.
base::Error checkLinkConnectors(config::LinkConfig& link, const std::string& version,
                                LinkCheckTiming timing = LinkCheckTiming(),
                                std::stop_token cancel = {});

// Watches the link's Channel API connectors and sends one verdict (empty error = success).
// A cancel request ends the wait for the next look with kLinkCheckCancelled.
void checkLink(RadioLink& link, const base::ChannelPtr<base::Error>& result, LinkCheckTiming timing,
               std::stop_token cancel = {});

inline constexpr std::string_view kLinkCheckCancelled =
    "link check cancelled: the bridge is restarting";

}  // namespace bridge::core
