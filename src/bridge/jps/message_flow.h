#pragma once

#include "base/channel.h"
#include "base/reply.h"
#include "bridge/jps/client_core.h"
#include "bridge/jps/context.h"

// The tasks that move audio while a JPS connection is up.
namespace bridge::jps {

// The write task is SendSide::Run (send_side.h): the link's audio is buffered on the writers'
// own threads, and the task sends it to the gateway as 100 ms packets at a steady pace.

// Reads datagrams from the gateway, decides whether they start, continue or end an incoming
// message, buffers their audio and starts one receive-message task per message. Ends on any
// read error, the read deadline included, and then closes the socket.
void readLoop(ClientCore& client, Context& ctx, base::Reply<bool> start);

// Plays one incoming message out of the receive buffer to the link in 20 ms packets and ends
// it with a null packet. Ends when the message is over, times out, or stop is closed.
void receiveMessage(ClientCore& client, Context& ctx, base::Reply<bool> start,
                    base::ChannelPtr<base::Unit> stop);

// Wakes every task blocked on the connection's socket and disables it; the socket is released
// when its last owner lets go. Closing it twice is harmless.
void disconnect(Context& ctx);

}  // namespace bridge::jps
