// Cost of the per-chunk output path shared by sessions and the PTY host: one exact-size copy,
// Record into the ring, Send through the fanout, with a subscriber draining on its own thread the
// way a viewer's task would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "pty/fanout.h"
#include "pty/ring.h"
#include "sync/wakeup.h"

namespace {

using namespace tolvane;

void BM_RecordSend(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const int subscribers = static_cast<int>(state.range(1));
  std::string data(chunk, 'x');
  pty::Ring ring(0);
  pty::Fanout fan(pty::defaultFanoutBuffer);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> drained{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < subscribers; i++) {
    consumers.emplace_back([&, q = fan.Subscribe()] {
      sync::Wakeup wake;
      sync::Watch w(*q, wake);
      while (!stop.load(std::memory_order_relaxed)) {
        while (auto f = q->tryPop()) drained.fetch_add(1, std::memory_order_relaxed);
        wake.waitFor(std::chrono::milliseconds(5));
      }
    });
  }

  for (auto _ : state) {
    pty::OutputFrame f = ring.Record(pty::Bytes::copyOf(data));
    fan.Send(f);
    benchmark::DoNotOptimize(f);
  }
  stop = true;
  for (auto& t : consumers) t.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
  state.counters["drained"] = static_cast<double>(drained.load());
}
BENCHMARK(BM_RecordSend)->Args({4096, 0})->Args({4096, 1})->Args({64, 1})->Args({4096, 4})->UseRealTime();

// The baseline the path is measured against: only the copy of each chunk.
void BM_CopyOnly(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::string data(chunk, 'x');
  for (auto _ : state) {
    pty::Bytes b = pty::Bytes::copyOf(data);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_CopyOnly)->Arg(4096)->Arg(64);

}  // namespace
