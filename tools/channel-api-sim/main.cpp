// Channel API server simulator for tests and operators.
//
//   channel-api-sim [--port N] [--address A] [--cert PEM --key PEM] [--record-dir DIR]
//
// Reports on standard output, one JSON object per line with "t" (ms since start), "t_us" and
// "wall_us" (see sim_output.h): listening, connected (with the upgrade request's headers), recv
// (every text message, verbatim), audio (every binary message, with the decoded value count and
// their peak "level"), stream_stopped (a finished incoming stream, with its WAV file in the
// record folder), first_sent (a played stream's first audio packet has been queued to every
// connection), play_done, disconnected, ack.
//
// Commands on standard input, one per line:
//   logon ok | logon silent | logon refuse <error text>
//   online on|off                  send "online" after an accepted logon (default on)
//   start ok | start silent | start noid | start refuse <error text>
//   startdelay <ms>                delay the start_stream answers
//   status <channel> <status>      send on_channel_status
//   kick                           send on_error "kicked"
//   drop                           close every connection at once
//   send <text>                    send a text message as it stands
//   stopstream <id>                send on_stream_stop
//   play <id> <tone:HZ:MS|file.wav> [frame_ms] [rate] [channels] [gap_ms] [lead_ms]
//                                  play a stream to every logged-on connection, in real time;
//                                  gap_ms before its stop, lead_ms between its start and audio
//   sessions                       list the connections
//   quit
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "sim_output.h"
#include "sim_server.h"

int main(int argc, char** argv) {
  channel_api_sim::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoi(value()));
    } else if (arg == "--address") {
      options.address = value();
    } else if (arg == "--cert") {
      options.certFile = value();
    } else if (arg == "--key") {
      options.keyFile = value();
    } else if (arg == "--record-dir") {
      options.recordDir = value();
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  channel_api_sim::Server server(options);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  // Standard input ends the simulator when it closes, so a test that dies takes it along.
  std::thread input([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit")
        break;
      server.Command(line);
    }
    server.Stop();
  });
  server.Run();
  input.join();
  return 0;
}
