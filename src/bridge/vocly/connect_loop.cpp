#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/duration_text.h"
#include "base/select.h"
#include "bridge/config/secret_masking.h"
#include "bridge/vocly/client.h"

// The connection loop of the Channel API client, and what each connection runs: its client loop
// on this task, received messages on the connection's I/O task, deliveries there or on a task of
// their own.
namespace bridge::vocly {
namespace {

// Received packets that may wait for the link: a link member that falls behind holds up this
// connector's reading only once that many wait (a second of 20 ms packets).
constexpr std::size_t kDeliveryBuffer = 50;

}  // namespace

void Client::connectLoop(base::Reply<base::Unit> started) {
  using Clock = std::chrono::steady_clock;
  using DialResult = base::Result<std::shared_ptr<WebSocketConnection>>;

  // The URL as the log may show it: without its user information.
  const std::string shownUrl = config::MaskUrlUserInfo(config_.channel_api_url);
  log_.Printf("Connecting to Channel API server '{}'", shownUrl);
  std::optional<Clock::time_point> reconnectAt = Clock::now() + timing_.firstAttempt;
  auto backoff = timing_.backoffFirst;
  started->Send(base::Unit{});

  // A dial runs on a task of its own, so that writes and state requests are answered while it
  // lasts. Its result arrives on dialed; a disconnect request cancels it.
  std::jthread dialTask;
  const auto dialed = base::MakeChannel<DialResult>(1);
  bool dialCanceled = false;
  auto cancelDial = [&] {
    if (!dialTask.joinable())
      return;
    dialCanceled = true;
    dialTask.request_stop();
  };

  bool stopping = false;
  while (!stopping) {
    std::optional<DialResult> dial;
    const int fired = base::Select(
        reconnectAt,
        base::RecvCase(chState_,
                       [&](std::optional<base::Reply<ClientState>> reply) {
                         if (reply)
                           (*reply)->Send(copyState());
                       }),
        base::RecvCase(chDisconnect_,
                       [&](std::optional<base::Reply<base::Unit>> reply) {
                         if (!reply)
                           return;
                         reconnectAt.reset();
                         cancelDial();
                         (*reply)->Send(base::Unit{});
                       }),
        base::RecvCase(dialed, [&](std::optional<DialResult> result) { dial = std::move(result); }),
        base::RecvCase(chConnectStop_, [&](std::optional<base::Reply<base::Unit>> reply) {
          if (!reply)
            return;
          log_.Println("Canceled client reconnection");
          reconnectAt.reset();
          cancelDial();
          if (dialTask.joinable())
            dialTask.join();
          // A connection that a dial opened before it saw the stop is not used.
          if (auto late = dialed->TryRecv(); late && *late)
            (**late)->Close();
          // The trace cleanup ends with its connector.
          if (tracerCleanup_.joinable()) {
            tracerCleanup_.request_stop();
            tracerCleanup_.join();
          }
          (*reply)->Send(base::Unit{});
          log_.Println("Client stopped");
          stopping = true;
        }));

    if (fired == -1) {
      // The reconnect timer.
      reconnectAt.reset();
      if (std::lock_guard lock(connMu_); kicked())
        continue;
      if (dialTask.joinable())
        dialTask.join();
      dialCanceled = false;
      dialTask = std::jthread([this, dialed](std::stop_token stop) {
        DialOptions options{timing_.handshakeTimeout, timing_.writeTimeout, nullptr,
                            std::move(stop)};
        dialed->Send(dial_(config_.channel_api_url, options));
      });
      continue;
    }
    if (!dial)
      continue;

    if (dialCanceled) {
      if (*dial)
        (**dial)->Close();
      continue;
    }
    if (!*dial) {
      {
        std::lock_guard lock(connMu_);
        logError(FaultCode::kNotConnected, dial->error());
      }
      reconnectAt = Clock::now() + backoff;
      backoff = std::min(backoff * 2, timing_.backoffMax);
      continue;
    }
    backoff = timing_.backoffFirst;
    log_.Printf("Connected to Channel API server '{}'", shownUrl);
    runConnection(**dial);
    int authState = authNotAuthorized;
    {
      std::lock_guard lock(connMu_);
      authState = state_.authState;
      if (authState != authRejected && authState != authSignedInElsewhere)
        state_.Reset();
    }
    log_.Printf("disconnected; current state is {}", authState);
    if (authState == authRejected || authState == authSignedInElsewhere)
      continue;
    reconnectAt = Clock::now() + timing_.reconnectDelay;
    log_.Printf("Reconnecting to Channel API server '{}' in {}", shownUrl,
                base::DurationText(timing_.reconnectDelay));
  }
  service_.Jobs.Done();
}

void Client::runConnection(const std::shared_ptr<WebSocketConnection>& ws) {
  log_.Printf("Listening on channel '{}'", config_.channel);
  startClient(ws);
  failedStream_.reset();
  // The link's other connectors take received audio on a task of their own unless none of them
  // ever waits: a Channel API connector among them may wait for its stream id, which only its
  // own I/O task brings, and that task may be just as busy passing audio to this connector.
  DeliveryQueue deliveries(
      kDeliveryBuffer, [&ws] { ws->Resume(); },
      [this](const IncomingDelivery& delivery) { deliverFromTask(delivery); });
  ws->Receive([this, &ws, &deliveries](base::Result<WsMessage> message) {
    if (!message) {
      endConnection(*ws, deliveries, message.error());
      return false;
    }
    auto received = receive(message->data);
    if (!received || (!received->trace && deliveries.Idle() && deliverAtOnce(*received)))
      return true;
    // A full queue pauses reading, so nothing received is dropped or reordered.
    return deliveries.Push(std::move(*received));
  });
  clientLoop();
}

void Client::endConnection(WebSocketConnection& ws, DeliveryQueue& deliveries,
                           const base::Error& readError) {
  if (base::Error failed = ws.WriteFailure()) {
    std::lock_guard lock(connMu_);
    logError(FaultCode::kSendAudioFailed, failed.Wrap("Failed to send PCM packet: "));
  }
  ws.Close();
  log_.Println("Failed to read from websocket:", readError.message());
  log_.Println("Stop listening on channel", config_.channel);
  // What was received before the end still reaches the link; then the delivery task ends.
  deliveries.Close();
  // Last: once the client loop has it, the connection's stack may go.
  chClientStop_->Send(base::Unit{});
}

std::optional<IncomingDelivery> Client::receive(const std::string& bytes) {
  std::optional<IncomingDelivery> delivery;
  bool timerMoved = false;
  {
    std::lock_guard lock(connMu_);
    if (!conn_)
      return std::nullopt;
    handleMessage(*conn_, bytes);
    delivery = std::exchange(conn_->delivery, std::nullopt);
    timerMoved = std::exchange(conn_->timerMoved, false);
  }
  wakeIfTimerMoved(timerMoved);
  return delivery;
}

}  // namespace bridge::vocly
