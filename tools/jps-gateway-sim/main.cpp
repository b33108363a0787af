// JPS radio gateway simulator for tests, benchmarks and operators. See --help.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_source.h"
#include "gateway.h"
#include "sim_output.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace jps_gateway_sim;

constexpr const char* kHelp = R"(jps-gateway-sim: simulated JPS radio-over-IP gateways on UDP.

Each gateway owns one UDP address and talks to one bridge connector (its peer): it sends
8-byte keep-alives while idle, plays messages as COR-flagged 808-byte G.711 mu-law packets
every 100 ms and ends each with a COR-clear packet, and reports every datagram it receives.

Options:
  --listen HOST:PORT      address of the first gateway (default 127.0.0.1:1221)
  --peer HOST:PORT        the bridge connector it talks to (default 127.0.0.1:1222)
  --count N               N gateways; gateway i uses both ports plus i (default 1)
  --gateway LISTEN,PEER   one gateway (repeatable; replaces --listen/--peer/--count)
  --keepalive-ms MS       keep-alive period while idle, 0 for none (default 1000)
  --tone-hz HZ            tone frequency for "play tone" and "talk" (default 1000)
  --level N               peak sample value of the tone, 16-bit scale (default 8000)
  --talk                  every gateway talks continuously from the start
  --record FILE           write the "recv" lines to FILE instead of standard output
  --help                  this text

Report: one JSON object per line on standard output, each with "t" (ms since start),
"t_us" (the same in microseconds), "wall_us" (microseconds since the Unix epoch, to compare
several simulators), "event" and "gw" (the gateway's index):
  listening   the gateway's socket is open ("listen", "peer")
  ready       every gateway is open; commands are read from now on
  recv        a datagram arrived: "len", "from", header bytes "num", "vocoder",
              "frames", "status", and for audio the peak decoded level "level"
  first_sent  the first audio packet of a message has just been sent
  play_start, play_done, silent, resumed, vanished, returned, stats, error

Commands on standard input, one per line, for every gateway or, with a leading "@i",
for gateway i only:
  play tone:HZ:MS         play a tone message of MS milliseconds
  play FILE.wav           play a WAV file (16-bit PCM, 8000 Hz; first channel)
  talk                    play a tone until "stop"
  stop                    end the message being played (COR-clear packet)
  silent | resume         send nothing at all / send again
  vanish | return         close the socket (the peer's datagrams are refused) / reopen it
  keepalive MS            change the keep-alive period
  send HEX                send raw bytes, e.g. "send 0005000000000000"
  stats                   report counters
  quit                    end (so does the end of standard input)
)";

// Parsed command line. gateways holds explicit --gateway pairs; only when it stays empty does
// parseOptions build pairs from listen, peer and count.
struct Options {
  std::vector<std::pair<udp::endpoint, udp::endpoint>> gateways;
  std::string listen = "127.0.0.1:1221";
  std::string peer = "127.0.0.1:1222";
  int count = 1;
  int keepaliveMs = 1000;
  double toneHz = 1000;
  int level = 8000;
  bool talk = false;
  std::string record;
};

// Splits at the last colon so bracketed IPv6 works: "[::1]:1221" gives host ::1 and port 1221. An
// empty host, as in ":1221", means every IPv4 address. A bad address, a missing or non-numeric
// port, or one outside 0 to 65535 gives nothing.
std::optional<udp::endpoint> parseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (ec || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

// Exits with status 2 and never returns, so the lambdas below need no value after calling it.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "jps-gateway-sim: %s (see --help)\n", message.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and moves i past it, so the value is not read as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usageError("missing value for " + arg);
      }
      return argv[++i];
    };
    // Every numeric option is read as a double; integer ones are truncated, so "--count 2.7" means
    // 2.
    auto number = [&](const std::string& v) {
      try {
        return std::stod(v);
      } catch (const std::exception&) {
        usageError("not a number: " + v);
      }
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (arg == "--listen") {
      options.listen = value();
    } else if (arg == "--peer") {
      options.peer = value();
    } else if (arg == "--count") {
      options.count = static_cast<int>(number(value()));
    } else if (arg == "--gateway") {
      const std::string v = value();
      const auto comma = v.find(',');
      const auto listen = parseEndpoint(v.substr(0, comma));
      const auto peer =
          comma == std::string::npos ? std::nullopt : parseEndpoint(v.substr(comma + 1));
      if (!listen || !peer) {
        usageError("bad --gateway " + v);
      }
      options.gateways.emplace_back(*listen, *peer);
    } else if (arg == "--keepalive-ms") {
      options.keepaliveMs = static_cast<int>(number(value()));
    } else if (arg == "--tone-hz") {
      options.toneHz = number(value());
    } else if (arg == "--level") {
      options.level = static_cast<int>(number(value()));
    } else if (arg == "--talk") {
      options.talk = true;
    } else if (arg == "--record") {
      options.record = value();
    } else {
      usageError("unknown option " + arg);
    }
  }
  // With the defaults and --count 3, listen ports are 1221, 1222, 1223 and peer ports 1222, 1223,
  // 1224.
  if (options.gateways.empty()) {
    const auto listen = parseEndpoint(options.listen);
    const auto peer = parseEndpoint(options.peer);
    if (!listen || !peer || options.count < 1) {
      usageError("bad --listen, --peer or --count");
    }
    for (int i = 0; i < options.count; ++i) {
      options.gateways.emplace_back(
          udp::endpoint(listen->address(), static_cast<unsigned short>(listen->port() + i)),
          udp::endpoint(peer->address(), static_cast<unsigned short>(peer->port() + i)));
    }
  }
  return options;
}

// Two hex digits per byte; an odd length or a non-hex pair fails. An empty string gives no bytes,
// so a bare "send" sends an empty datagram.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    try {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return bytes;
}

// Owns the gateways in index order and turns each command line into calls on them. Start runs
// before io.run and every command is posted to the io_context, so gateways are used from one
// thread only.
class Simulator {
 public:
  Simulator(asio::io_context& io, const Options& options) : options_(options) {
    for (std::size_t i = 0; i < options.gateways.size(); ++i) {
      gateways_.push_back(std::make_unique<Gateway>(
          io, static_cast<int>(i), options.gateways[i].first, options.gateways[i].second,
          std::chrono::milliseconds(options.keepaliveMs)));
    }
  }

  bool Start() {
    for (auto& gw : gateways_) {
      std::string error;
      // Stops at the first gateway that cannot bind; main then exits with status 1.
      if (!gw->Start(error)) {
        std::fprintf(stderr, "jps-gateway-sim: %s\n", error.c_str());
        return false;
      }
      if (options_.talk) {
        // A 60000 ms tone is 600 packets, repeated while looping.
        gw->Play(tone(60000), true, "talk");
      }
    }
    emit({{"event", "ready"}, {"gateways", gateways_.size()}});
    return true;
  }

  void Close() {
    for (auto& gw : gateways_) {
      gw->Close();
    }
  }

  void Command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) {
      return;
    }
    std::vector<Gateway*> targets;
    // "@2 stop" targets gateway 2 only. A non-numeric index leaves index at the size, so it fails
    // the range check like one too large; a prefix with no command after it fails as well.
    if (word[0] == '@') {
      std::size_t index = gateways_.size();
      try {
        index = std::stoul(word.substr(1));
      } catch (const std::exception&) {
      }
      if (index >= gateways_.size() || !(in >> word)) {
        return error(line, "no such gateway");
      }
      targets.push_back(gateways_[index].get());
    } else {
      for (auto& gw : gateways_) {
        targets.push_back(gw.get());
      }
    }
    std::string arg;
    in >> arg;
    // Each target reads its own source, so a WAV file is read once per gateway. An error returns
    // at once, leaving gateways handled before it as already changed.
    for (Gateway* gw : targets) {
      if (word == "play") {
        std::string problem;
        auto packets = source(arg, problem);
        if (packets.empty()) {
          return error(line, problem);
        }
        gw->Play(std::move(packets), false, arg);
      } else if (word == "talk") {
        gw->Play(tone(60000), true, "talk");
      } else if (word == "stop") {
        gw->StopPlaying();
      } else if (word == "silent") {
        gw->SetSilent(true);
      } else if (word == "resume") {
        gw->SetSilent(false);
      } else if (word == "vanish") {
        gw->Vanish();
      } else if (word == "return") {
        std::string problem;
        if (!gw->Return(problem)) {
          return error(line, problem);
        }
      } else if (word == "keepalive") {
        // A non-numeric period reads as 0, which turns keep-alives off.
        gw->SetKeepalive(std::chrono::milliseconds(std::atoi(arg.c_str())));
      } else if (word == "send") {
        auto bytes = parseHex(arg);
        if (!bytes) {
          return error(line, "bad hex");
        }
        gw->SendRaw(*bytes);
      } else if (word == "stats") {
        gw->ReportStats();
      } else {
        return error(line, "unknown command");
      }
    }
  }

 private:
  // All tones share phase_, so each continues the wave where the previous tone, on any gateway,
  // stopped.
  std::vector<Payload> tone(int ms) {
    return tonePackets(options_.toneHz, options_.level, ms, phase_);
  }

  // "tone:HZ:MS" or a WAV file name.
  std::vector<Payload> source(const std::string& spec, std::string& problem) {
    // "tone:440:250" plays 440 Hz for 250 ms; "tone:440" has no second colon, so substr takes the
    // rest as the frequency and the length is 1000 ms.
    if (spec.rfind("tone:", 0) == 0) {
      const auto colon = spec.find(':', 5);
      try {
        const double hz = std::stod(spec.substr(5, colon - 5));
        const int ms = colon == std::string::npos ? 1000 : std::stoi(spec.substr(colon + 1));
        return tonePackets(hz, options_.level, ms, phase_);
      } catch (const std::exception&) {
        problem = "bad tone";
        return {};
      }
    }
    if (spec.empty()) {
      problem = "nothing to play";
      return {};
    }
    return wavPackets(spec, problem);
  }

  // Reported with the whole command line and no "gw".
  void error(const std::string& line, const std::string& what) {
    emit({{"event", "error"}, {"command", line}, {"error", what}});
  }

  // Refers to main's options, which outlive the simulator.
  const Options& options_;
  std::vector<std::unique_ptr<Gateway>> gateways_;
  // The tone phase in radians, kept in [0, 2π) by tonePackets.
  double phase_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  // Opened before the gateways start, so a failure exits with status 1 before any socket is bound.
  if (!options.record.empty() && !openRecordFile(options.record)) {
    std::fprintf(stderr, "jps-gateway-sim: cannot write %s\n", options.record.c_str());
    return 1;
  }
  asio::io_context io;
  Simulator sim(io, options);
  if (!sim.Start()) {
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A signal closes every gateway and stops the loop while the input thread may still be blocked
  // reading.
  signals.async_wait([&](boost::system::error_code, int) {
    sim.Close();
    io.stop();
  });
  // Standard input ends the simulator when it closes, so a test that dies takes it along.
  std::atomic<bool> inputEnded{false};
  std::thread input([&io, &sim, &inputEnded] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") {
        break;
      }
      // Each line is copied into the handler and run on the I/O thread, so the reader thread never
      // touches a gateway.
      asio::post(io, [&sim, line] { sim.Command(line); });
    }
    // Set before the stop is posted, so when io.run returns by this path main sees it true and can
    // join.
    inputEnded = true;
    // Both quit and the end of input close the gateways and stop the loop.
    asio::post(io, [&io, &sim] {
      sim.Close();
      io.stop();
    });
  });
  io.run();
  // Flushes every C stream now, because the _Exit below does not.
  std::fflush(nullptr);
  // When a signal ended the loop the reader may still wait on standard input: joining would block,
  // and returning with a joinable thread calls std::terminate, hence the _Exit below.
  if (inputEnded) {
    // The reader has left its loop, so the join does not block.
    input.join();
    return 0;
  }
  // Ended by a signal while the reader still waits on standard input, which cannot be woken
  // portably: end the process here.
  std::_Exit(0);
}
