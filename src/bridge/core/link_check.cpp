#include "bridge/core/link_check.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/config/config_validation.h"
#include "bridge/core/bridge_service.h"

namespace bridge::core {

namespace {

constexpr const char* kChannelApiType = "vocly-channel-api";

std::map<std::string, ProgressState> createProgressMap(RadioLink& link) {
  std::map<std::string, ProgressState> progress;
  for (const auto& connector : link.Status().connectors) {
    if (connector.type == kChannelApiType)
      progress.emplace(connector.id, ProgressState{});
  }
  return progress;
}

// The verdict once every pass is used up.
base::Error timeoutVerdict(const std::map<std::string, ProgressState>& progress,
                           const std::string& linkName) {
  for (const auto& [id, state] : progress) {
    if (!state.firstError())
      continue;
    // A connector whose latest pass had no error has an empty description; report its first
    // error then rather than an error without text.
    if (state.errorDescription().empty())
      return state.getError();
    return base::Error(state.errorDescription());
  }
  return base::Error("Unable to verify " + linkName + ": timeout");
}

// Waits one pass; false when the check was cancelled meanwhile.
bool waitPass(std::chrono::milliseconds length, const std::stop_token& cancel) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, cancel, length, [] { return false; });
  return !cancel.stop_requested();
}

}  // namespace

void ProgressState::AddError(const ConnectorError& error) {
  if (!firstError_)
    firstError_ = error;
  if (error.description == errorDescription_) {
    ++errorCount_;
  } else {
    errorCount_ = 1;
    errorDescription_ = error.description;
  }
}

void ProgressState::clearLastError() {
  errorDescription_.clear();
  errorCount_ = 0;
}

base::Error ProgressState::getError() const {
  if (!firstError_)
    return base::Error("");
  return base::Errorf("{} [{}]", firstError_->description, firstError_->code);
}

void checkLink(RadioLink& link, const base::ChannelPtr<base::Error>& result, LinkCheckTiming timing,
               std::stop_token cancel) {
  auto progress = createProgressMap(link);
  if (progress.empty()) {
    result->Send(base::Error{});
    return;
  }
  for (int pass = 0; pass < timing.passCount; ++pass) {
    if (!waitPass(timing.passLength, cancel)) {
      result->Send(base::Error(std::string(kLinkCheckCancelled)));
      return;
    }
    for (const auto& connector : link.Status().connectors) {
      auto it = progress.find(connector.id);
      if (it == progress.end())
        continue;
      if (connector.ready) {
        progress.erase(it);
        if (progress.empty()) {
          result->Send(base::Error{});
          return;
        }
        continue;
      }
      const auto& lastError = connector.last_error;
      if (lastError.code > 0 && !lastError.description.empty()) {
        it->second.AddError(lastError);
        if (it->second.errorCount() > kSameErrorLimit) {
          result->Send(it->second.getError());
          return;
        }
      } else {
        it->second.clearLastError();
      }
    }
  }
  result->Send(timeoutVerdict(progress, link.GetName()));
}

base::Error checkLinkConnectors(config::LinkConfig& link, const std::string& version,
                                LinkCheckTiming timing, std::stop_token cancel) {
  BridgeService service(version);
  config::initConnectorIds(link);
  auto running = NewRadioLink(service, link, true);
  auto result = base::MakeChannel<base::Error>(1);
  base::Error verdict;
  {
    std::jthread checker([&] { checkLink(*running, result, timing, cancel); });
    verdict = result->Recv().value_or(base::Error("link check ended without a result"));
  }
  running->Stop(base::Error{});
  service.Jobs.Wait();
  return verdict;
}

}  // namespace bridge::core
