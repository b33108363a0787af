/*
 * Handles the Channel API connector's life outside its loops. start launches the optional trace
 * cleanup and the connect loop, then waits for that loop's reply on started. Stop is performed
 * only by its first caller: it captures the state, asks the loop to disconnect and then to stop,
 * joins it and closes chDone_. GetState, StatusSnapshot and WritePacket hand requests to the loops
 * or work under connMu_. Once chDone_ is closed, they fall back to the stored state or a "not
 * running" error.
 */
#include "bridge/vocly/client.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/duration_text.h"
#include "base/select.h"
#include "base/uuid.h"

namespace bridge::vocly {
namespace {

std::string displayNameOf(const config::ConnectorConfig& config) {
  if (!config.name.empty())
    return config.name;
  if (!config.channel.empty())
    return config.channel;
  return config.type.empty() ? std::string(kConnectorType) : config.type;
}

}  // namespace

Client::Client(core::BridgeService& service, const config::ConnectorConfig& config,
               std::shared_ptr<core::PacketReader> reader, const std::string& linkName,
               bool checkMode, Timing timing, Dialer dial)
    : log_(logging::NewLogger(linkName + ":" + displayNameOf(config))),
      reader_(std::move(reader)),
      config_(config),
      isCheckMode_(checkMode),
      id_(config.id.empty() ? base::NewUUID() : config.id),
      displayName_(displayNameOf(config)),
      version_(service.Version),
      service_(service),
      timing_(timing),
      dial_(std::move(dial)) {
  // A tracer exists only when audio_trace_enabled is non-empty; its folder defaults to the current
  // directory.
  if (!config_.audio_trace_enabled.empty()) {
    const std::chrono::milliseconds period =
        audiotracer::DeletionDurationFor(config_.trace_cleanup_minutes);
    const std::string folder =
        config_.trace_file_folder.empty() ? std::string(".") : config_.trace_file_folder;
    log_.Printf("Initializing audio tracer with cleanup interval {} and folder {}",
                base::DurationText(period), folder);
    audiotracer_ = std::make_unique<audiotracer::AudioTracer>(log_, period, folder);
  }
}

void Client::start() {
  if (audiotracer_) {
    // The thread holds a raw tracer pointer. tracerCleanup_ is declared after audiotracer_, so it
    // is destroyed first, and the jthread destructor requests stop and joins before the tracer is
    // freed.
    tracerCleanup_ = std::jthread(
        [tracer = audiotracer_.get()](std::stop_token stop) { tracer->DeleteOldWavFiles(stop); });
  }
  service_.Jobs.Add(1);
  auto started = base::MakeReply<base::Unit>();
  connectTask_ = std::jthread([this, started] { connectLoop(started); });
  // Blocks until connectLoop replies on started, so NewClientWithTiming returns only after that.
  started->Recv();
}

Client::~Client() {
  Stop({});
  // kickTask_ may itself be inside Stop; joining waits for it to finish.
  if (kickTask_.joinable())
    kickTask_.join();
}

void Client::Stop(base::Error reason) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // Only the first caller performs the teardown; stopping_ also makes WritePacket refuse packets
    // from here on.
    first = !stopping_;
    stopping_ = true;
  }
  if (!first) {
    // Another caller is stopping the connector: wait for the end it brings.
    chDone_->Recv();
    return;
  }
  // Never started: nothing runs that could answer.
  if (!connectTask_.joinable()) {
    // Closing chDone_ releases later Stop callers and makes GetState use the stored state.
    chDone_->Close();
    return;
  }
  log_.Println("Stopping client");

  // Only this call ends the loops, so they answer every request below.
  if (reason) {
    auto reply = base::MakeReply<ClientState>();
    chState_->Send(reply);
    // If the loop gives no state, a default ClientState is kept.
    ClientState kept = reply->Recv().value_or(ClientState{});
    // The connection ends now: keep the last error, not a "ready" that no longer holds.
    kept.Reset();
    std::lock_guard lock(mu_);
    stoppedState_ = kept;
  }

  auto ack = base::MakeReply<base::Unit>();
  // Disconnect first, then stop the connect loop, each acknowledged before the next step; the join
  // comes only after both acknowledgements.
  chDisconnect_->Send(ack);
  ack->Recv();
  log_.Println("Disconnected successfully");

  chConnectStop_->Send(ack);
  ack->Recv();
  log_.Println("Stopped successfully");
  connectTask_.join();
  chDone_->Close();
}

ClientState Client::GetState() {
  auto reply = base::MakeReply<ClientState>();
  // SendOrDone and RecvOrDone give up once chDone_ closes, so a call racing with Stop returns the
  // stored state instead of blocking.
  if (base::SendOrDone(chState_, reply, chDone_)) {
    if (auto state = base::RecvOrDone(reply, chDone_))
      return *state;
  }
  std::lock_guard lock(mu_);
  return stoppedState_.value_or(ClientState{});
}

core::ClientStatus Client::StatusSnapshot() {
  const ClientState s = GetState();
  const bool ready = s.authState == authAuthorized && s.isOnline;
  return core::BasicClientStatus(ready, s.isSending, s.isReceiving, s.connectionStartTs,
                                 s.lastError);
}

base::Error Client::WritePacket(core::PcmPacketPtr packet, bool force) {
  const base::Error notRunning("Client is not running");
  {
    std::lock_guard lock(mu_);
    // Checked first, so a stopping connector refuses packets without touching connMu_.
    if (stopping_)
      return notRunning;
  }
  auto reply = base::MakeReply<base::Error>();
  bool awaitStart = false;
  bool timerMoved = false;
  std::optional<ClientContext::PendingTrace> trace;
  base::Error answer;
  {
    std::lock_guard lock(connMu_);
    answer = handleWrite(PacketWrite{reply, std::move(packet), force}, awaitStart);
    if (conn_) {
      // The timer flag and pending trace are taken out under the lock and acted on after it is
      // released, since connMu_ is never held across a hand-over or a trace write.
      timerMoved = std::exchange(conn_->timerMoved, false);
      trace = std::exchange(conn_->trace, std::nullopt);
    }
  }
  wakeIfTimerMoved(timerMoved);
  writeTrace(std::move(trace));
  if (!awaitStart)
    return answer;
  // The first packet of a message waits for its stream id, as the link expects to learn
  // whether the message could start.
  return base::RecvOrDone(reply, chDone_).value_or(notRunning);
}

void Client::wakeIfTimerMoved(bool moved) {
  // TrySend on the one-slot channel: if a wake-up is already pending, dropping this one loses
  // nothing.
  if (moved)
    chTimerWake_->TrySend(base::Unit{});
}

void Client::logError(FaultCode code, base::Error err) {
  log_.Error(err.message(), " : ", CodeOf(code));
  // Signed in elsewhere, the connector stops itself: what fails while it tears the connection
  // down (a packet write it cancelled) is logged but does not replace the reason it stopped.
  if (state_.authState == authSignedInElsewhere && code != FaultCode::kSignedInElsewhere)
    return;
  state_.lastError =
      core::LastError{CodeOf(code), std::move(err), std::chrono::system_clock::now()};
}

void Client::logSuccess() {
  if (state_.lastError.Err) {
    log_.Printf("recovered after an error {}", state_.lastError.Err.message());
  }
  // Code 0 with an empty error clears the last error but keeps a fresh time stamp.
  state_.lastError = core::LastError{0, base::Error{}, std::chrono::system_clock::now()};
}

std::shared_ptr<core::RadioClient> NewClientWithTiming(core::BridgeService& service,
                                                       config::ConnectorConfig& config,
                                                       std::shared_ptr<core::PacketReader> reader,
                                                       const std::string& linkName, bool checkMode,
                                                       Timing timing, Dialer dial) {
  auto client = std::make_shared<Client>(service, config, std::move(reader), linkName, checkMode,
                                         timing, std::move(dial));
  client->start();
  return client;
}

std::shared_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             config::ConnectorConfig& config,
                                             std::shared_ptr<core::PacketReader> reader,
                                             const std::string& linkName, bool checkMode) {
  // Uses the default Timing and, through the header's default argument, DialWebSocket.
  return NewClientWithTiming(service, config, std::move(reader), linkName, checkMode, Timing{});
}

}  // namespace bridge::vocly
