/*
 * Each pass of clientLoop reads the timer deadline under the lock and then waits outside it for
 * the deadline, a timer wake, a disconnect request, the stop signal or a state request. Only the
 * deadline path rechecks the timer and runs handleTimeout. startClient builds a fresh context,
 * resets the state and sends the logon, whose answer handleLogon turns into the wait for the
 * channel to come online. handleEvent and handleTimeout decide when to disconnect. handleWrite is
 * the writers' entry point: after checking connection, authorisation and channel state it starts a
 * stream, sends a packet or ends the message.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/duration_text.h"
#include "base/select.h"
#include "bridge/vocly/client.h"

// The client loop of one connection (logon, time-outs, disconnect and state requests), and the
// handling of responses, events and write requests that the connection's I/O task and the
// writers run under the connection lock.
namespace bridge::vocly {
namespace {

// Wall-clock seconds, stored as the state's connectionStartTs.
std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Client::startClient(std::shared_ptr<WebSocketConnection> ws) {
  log_.Println("Started client");
  std::lock_guard lock(connMu_);
  // A connector made without validation has no stream guard.
  conn_ =
      std::make_unique<ClientContext>(std::move(ws), config_.stream_guard_timeout_ms.value_or(0));
  // Clears the authorisation, online, sending and receiving flags left by any earlier connection
  // but keeps the last error.
  state_.Reset();
  state_.connectionStartTs = unixSeconds();
  channelAuthorize(*conn_);
  // The logon timer armed just above is left unflagged; the loop picks up its deadline when it
  // next reads the timer under this lock.
  conn_->timerMoved = false;
}

void Client::clientLoop() {
  // Kept across passes, so whoever asked for the disconnect is answered only after the stop signal
  // arrives and the connection has been dropped.
  std::optional<base::Reply<base::Unit>> disconnectReply;
  bool ended = false;
  while (!ended) {
    std::optional<ClientContext::Clock::time_point> deadline;
    {
      std::lock_guard lock(connMu_);
      // The deadline is copied and timerMoved cleared together under the lock; a later armTimer
      // sets timerMoved again, and its caller then wakes the loop so this read is repeated.
      deadline = conn_->timeoutTimer;
      conn_->timerMoved = false;
    }
    const int fired =
        base::Select(deadline, base::RecvCase(chTimerWake_),
                     base::RecvCase(chDisconnect_,
                                    [&](std::optional<base::Reply<base::Unit>> reply) {
                                      if (!reply)
                                        return;
                                      disconnectReply = *reply;
                                      std::lock_guard lock(connMu_);
                                      disconnect(*conn_);
                                      // The timer is stopped whatever its phase, so no time-out
                                      // runs against a connection that is being torn down.
                                      conn_->stopTimer();
                                    }),
                     base::RecvCase(chClientStop_,
                                    [&] {
                                      dropConnection();
                                      log_.Println("Client disconnected");
                                      if (disconnectReply)
                                        (*disconnectReply)->Send(base::Unit{});
                                      ended = true;
                                    }),
                     base::RecvCase(chState_, [&](std::optional<base::Reply<ClientState>> reply) {
                       if (reply)
                         (*reply)->Send(copyState());
                     }));
    // Any received case goes straight back to re-reading the deadline; only -1, meaning no case
    // was received, leads to the time-out check.
    if (fired != -1)
      continue;
    std::lock_guard lock(connMu_);
    // Another task may have stopped or moved the timer since the deadline was read.
    if (conn_->timeoutTimer && *conn_->timeoutTimer <= ClientContext::Clock::now()) {
      // The timer is stopped before the handler runs, so each expiry is handled once and any timer
      // the handler arms stays in place.
      conn_->stopTimer();
      handleTimeout(*conn_);
    }
  }
}

void Client::dropConnection() {
  std::unique_ptr<ClientContext> dropped;
  {
    std::lock_guard lock(connMu_);
    // A writer still waiting on a stream start is answered with "disconnected" before the context
    // goes.
    conn_->FlushBufferedRequest(base::Error("disconnected"));
    // Messages cut short by the end of the connection never get a trace file.
    if (audiotracer_)
      audiotracer_->ClearAll();
    dropped = std::move(conn_);
  }
  // Letting go of a connection waits for the shared I/O task, which may be waiting for this lock.
}

ClientState Client::copyState() {
  std::lock_guard lock(connMu_);
  return state_;
}

void Client::channelAuthorize(ClientContext& ctx) {
  log_.Println("Authorizing");
  // A logon that cannot be queued disconnects at once instead of waiting for the logon time-out.
  if (base::Error err = ctx.sendLogon(config_, version_, isCheckMode_, timing_.logonTimeout)) {
    logError(FaultCode::kNotAuthorized, err.Wrap("failed to send logon response: "));
    disconnect(ctx);
    logError(FaultCode::kNotAuthorized, err.Wrap("failed to send logon command: "));
  }
}

// Text that does not parse as a response is taken as audio and used only while an incoming stream
// is open. A parsed message whose seq matches a recorded command is that command's answer; any
// other message is an event.
void Client::handleMessage(ClientContext& ctx, const std::string& bytes) {
  const auto response = parseResponse(bytes);
  if (!response) {
    if (state_.isReceiving)
      handleIncomingAudio(ctx, bytes);
    return;
  }
  // Take also drops commands left unanswered more than 50 numbers back, so a very late answer to
  // one of them falls through to handleEvent.
  const auto command = ctx.commands.Take(response->seq);
  if (!command) {
    handleEvent(ctx, *response);
    return;
  }
  if (*command == "logon") {
    handleLogon(ctx, *response);
  } else if (*command == "start_stream") {
    // A start_stream answer counts only while its writer is still buffered; after a time-out has
    // flushed the writer, the late answer is ignored.
    if (state_.isSending && ctx.hasBufferedRequest()) {
      ctx.stopTimer(ClientContext::TimerPhase::kStreamStart);
      handleStreamStart(ctx, *response);
    }
  } else if (*command == "stop_stream") {
    log_.Println("Stream stop ack received");
  }
}

void Client::handleLogon(ClientContext& ctx, const ResponseJson& response) {
  if (state_.authState != authNotAuthorized) {
    log_.Printf("Unexpected logon response: current state is {}", describeState(state_));
  }
  // Only a timer armed for the logon phase is stopped here.
  ctx.stopTimer(ClientContext::TimerPhase::kLogon);
  if (response.success) {
    state_.authState = authAuthorized;
    log_.Printf("User '{}' authorized", config_.username);
    // On success the single timer switches to waiting for the channel's online event.
    ctx.armTimer(ClientContext::TimerPhase::kOnline, timing_.onlineTimeout);
    return;
  }
  // This answer is only logged here; it still takes the failure path below and disconnects.
  if (response.error == "already logged in") {
    log_.Println("Unexpected logon response: already logged in. Skip channel status check");
  }
  base::Error err;
  std::string detail;
  // Credential and channel-verification failures set authRejected. Other errors leave
  // authNotAuthorized, so a reconnect starts from logon again.
  if (isAuthError(response)) {
    state_.authState = authRejected;
    err = base::Errorf("Authorization failed for user '{}': {}", config_.username, response.error);
  } else if (isChannelVerificationError(response, &detail)) {
    state_.authState = authRejected;
    err = base::Errorf("channel verification failed for user '{}': {}", config_.username, detail);
  } else if (!response.error.empty()) {
    err = base::Errorf("error while authorizing: {}", response.error);
  } else {
    err = base::Error("unexpected authentication response");
  }
  logError(FaultCode::kNotAuthorized, err);
  disconnect(ctx);
}

void Client::handleEvent(ClientContext& ctx, const ResponseJson& event) {
  // Status events for other channels, and statuses other than offline and online, fall through to
  // the error check at the end.
  if (event.command == "on_channel_status" && event.channel == config_.channel) {
    if (event.status == "offline") {
      logError(FaultCode::kChannelOffline, base::Error("Channel disconnected"));
      disconnect(ctx);
      return;
    }
    if (event.status == "online") {
      state_.isOnline = true;
      // Success is reported only when the logon has already been accepted; an online event that
      // arrives earlier is just logged.
      if (state_.authState == authAuthorized) {
        logSuccess();
      } else {
        log_.Printf("Channel '{}' is online while auth state is {}", config_.channel,
                    state_.authState);
      }
      ctx.stopTimer(ClientContext::TimerPhase::kOnline);
      log_.Printf("Channel '{}' is online", config_.channel);
      return;
    }
  } else if (event.command == "on_stream_stop") {
    // A stop for the open incoming stream closes it; otherwise the stop is checked against the
    // outgoing stream.
    if (state_.isReceiving && event.stream_id == ctx.receiveStreamId) {
      closeIncomingStream(ctx);
      return;
    }
    // While a start is pending the outgoing stream has no id yet, so no stop can be about it.
    if (state_.isSending && !ctx.hasBufferedRequest() && event.stream_id == ctx.sendStreamId) {
      log_.Println("Outgoing message interrupted by Vocly server");
      state_.isSending = false;
      if (audiotracer_)
        audiotracer_->ClearPackets(ctx.sendStreamId);
      return;
    }
  } else if (event.command == "on_stream_start") {
    // recoverSending is set by a forced start and stays set until the stream is stopped or one
    // incoming start has been refused here. This turns away one incoming message arriving right
    // after a priority start.
    if (state_.isSending || ctx.recoverSending) {
      ctx.recoverSending = false;
      logError(FaultCode::kOutgoingInProgress,
               base::Error("Ignored incoming message. Outgoing is sending"));
      return;
    }
    openIncomingStream(ctx, event);
    return;
  } else if (event.command == "on_error" && event.error == "kicked") {
    state_.authState = authSignedInElsewhere;
    logError(FaultCode::kSignedInElsewhere,
             base::Errorf("account {} is signed in elsewhere", config_.username));
    onKicked();
    return;
  }
  // Reached by unmatched events and by status or stop events that fit none of the cases above; any
  // error text they carry is logged.
  if (!event.error.empty())
    logError(FaultCode::kEventError, base::Error(event.error));
}

void Client::onKicked() {
  // Only one kick task is started; further kicks are ignored while it is joinable.
  if (kickTask_.joinable())
    return;
  // Stop needs this loop to answer its requests, so it runs on a task of its own.
  kickTask_ = std::jthread([this, reason = state_.lastError.Err] { Stop(reason); });
}

// The phase is read from the state, because timerPhase was already reset before this call. Checked
// in order: no logon answer, then no online event, both of which disconnect, then a stream start
// still without an id, which only fails the waiting writer.
void Client::handleTimeout(ClientContext& ctx) {
  if (state_.authState == authNotAuthorized) {
    logError(FaultCode::kNotAuthorized,
             base::Errorf("No authorization response for {}. Reconnecting",
                          base::DurationText(timing_.logonTimeout)));
    disconnect(ctx);
  } else if (!state_.isOnline) {
    logError(FaultCode::kChannelOffline, base::Errorf("Channel is not online for {}. Reconnecting",
                                                      base::DurationText(timing_.onlineTimeout)));
    disconnect(ctx);
  } else if (state_.isSending && ctx.sendStreamId == 0 && ctx.hasBufferedRequest()) {
    base::Error err("Stream start is timed out");
    logError(FaultCode::kStreamStartFailed, err);
    ctx.FlushBufferedRequest(err);
    state_.isSending = false;
  }
}

// A request with a packet starts or continues the outgoing message; one without a packet ends it.
// awaitStart is set only when a start was queued, meaning the request now sits buffered and will
// be answered through FlushBufferedRequest.
base::Error Client::handleWrite(PacketWrite request, bool& awaitStart) {
  const bool hasPacket = request.pcmPacket != nullptr;

  if (kicked())
    return base::Error("Client is not running");
  if (!conn_) {
    base::Error err("Not connected");
    logError(FaultCode::kNotConnected, err);
    return err;
  }
  ClientContext& ctx = *conn_;
  if (state_.authState != authAuthorized) {
    base::Error err("Not authorized");
    logError(FaultCode::kNotAuthorized, err);
    return err;
  }
  if (!state_.isOnline) {
    base::Error err("Channel is not online");
    logError(FaultCode::kChannelOffline, err);
    return err;
  }
  if (state_.isSending && ctx.hasBufferedRequest()) {
    // Another writer while the first writer's start waits for its stream id: its packet could
    // not go out (no id yet) and its end would stop a stream it never joined. Refused, leaving
    // the first writer's message and buffered request untouched.
    return base::Error("Outgoing message is starting");
  }
  if (!state_.isSending) {
    // force lets a writer cut into an incoming message instead of being refused.
    if (state_.isReceiving && !request.force) {
      base::Error err("Client busy. Incoming message");
      logError(FaultCode::kIncomingInProgress, err);
      return err;
    }
    // Nothing to end (also for a priority writer while a message comes in).
    if (!hasPacket)
      return {};
    if (state_.isReceiving)
      log_.Println("Interrupting incoming message");
    // The request moves into the context here, so on success it is no longer the caller's to
    // answer.
    if (base::Error err = startStream(ctx, std::move(request)))
      return err;
    awaitStart = true;
    return {};
  }
  // While a message is being sent, a packet goes out on the current stream id and is added to its
  // trace even if queuing failed.
  if (hasPacket) {
    base::Error err = sendPcmPacket(ctx, *request.pcmPacket);
    if (audiotracer_)
      audiotracer_->AddPacket(ctx.sendStreamId, *request.pcmPacket);
    return err;
  }
  // A request without a packet while sending ends the message. The stream's collected trace
  // packets are left in ctx.trace to be written once the lock is released.
  base::Error err = stopStream(ctx);
  if (audiotracer_) {
    ctx.trace =
        ClientContext::PendingTrace{ctx.sendStreamId, audiotracer_->TakePackets(ctx.sendStreamId)};
  }
  return err;
}

}  // namespace bridge::vocly
