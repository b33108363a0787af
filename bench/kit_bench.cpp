// Costs of the concurrency kit's basic moves: a hand-over round trip between two threads and a
// four-case select, both when a case is ready at once and when the select has to wait.
#include <benchmark/benchmark.h>

#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/select.h"

namespace {

// One round trip: ping over one hand-over channel, the echo task answers over another.
void BM_HandOverRoundTrip(benchmark::State& state) {
  auto ping = base::MakeChannel<int>();
  auto pong = base::MakeChannel<int>();
  std::jthread echo([&] {
    while (auto v = ping->Recv()) {
      if (!pong->Send(*v))
        return;
    }
  });
  int n = 0;
  for (auto _ : state) {
    ping->Send(n++);
    benchmark::DoNotOptimize(pong->Recv());
  }
  ping->Close();
  pong->Close();
}
BENCHMARK(BM_HandOverRoundTrip)->UseRealTime();

// A four-case select on one thread with one case always ready (buffered item refilled by the
// callback): the bookkeeping cost without any waiting.
void BM_SelectFourCasesReady(benchmark::State& state) {
  auto ready = base::MakeChannel<int>(1);
  auto idle1 = base::MakeChannel<int>();
  auto idle2 = base::MakeChannel<int>();
  auto out = base::MakeChannel<int>();
  ready->Send(0);
  for (auto _ : state) {
    const int index = base::Select(std::nullopt, base::RecvCase(idle1),
                                   base::RecvCase(ready, [&](auto) { ready->TrySend(0); }),
                                   base::RecvCase(idle2), base::SendCase(out, 1));
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_SelectFourCasesReady);

// Round trip where the echo task waits in a four-case select over hand-over channels (three
// request channels and a done signal): the select enqueues on all four and is woken by one.
void BM_SelectFourCasesRoundTrip(benchmark::State& state) {
  auto a = base::MakeChannel<int>();
  auto b = base::MakeChannel<int>();
  auto c = base::MakeChannel<int>();
  auto done = base::MakeChannel<base::Unit>();
  auto pong = base::MakeChannel<int>();
  std::jthread echo([&] {
    bool running = true;
    auto answer = [&](std::optional<int> v) {
      if (v)
        pong->Send(*v);
    };
    while (running) {
      base::Select(std::nullopt, base::RecvCase(a, answer), base::RecvCase(b, answer),
                   base::RecvCase(c, answer), base::RecvCase(done, [&] { running = false; }));
    }
  });
  const base::ChannelPtr<int> requests[] = {a, b, c};
  int n = 0;
  for (auto _ : state) {
    requests[n % 3]->Send(n);
    ++n;
    benchmark::DoNotOptimize(pong->Recv());
  }
  done->Close();
  pong->Close();
}
BENCHMARK(BM_SelectFourCasesRoundTrip)->UseRealTime();

}  // namespace
