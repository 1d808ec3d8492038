// Steady polling of a full window: 99 players polling 99 simulated speakers (in a child process) for 60 s
// (PELLAX_BENCH_SECONDS to change). Reports the back end's CPU seconds per second, its peak RSS and thread
// count, status reports per second and each zone's report interval.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <mutex>

#include "pellax_players/registry.hpp"
#include "zones_support.hpp"

namespace {

constexpr int ZONES = 99;
zones_bench::HouseholdChild* household = nullptr;

void BM_ZonesSteadyPolling(benchmark::State& state) {
    using namespace zones_bench;
    if (!household || !household->ok()) {
        state.SkipWithError("the simulated household did not start (127.0.0.2-100:1400 taken?)");
        return;
    }
    const int seconds = run_seconds(60);
    for (auto _ : state) {
        std::mutex lock;
        std::map<std::string, std::vector<Clock::time_point>> seen;  // guarded by lock
        std::atomic<std::size_t> bytes{0};
        // What the host's sink does with each status: write its JSON.
        auto sink = std::make_shared<const pellax_players::SinkFn>([&](pellax_players::PlayerStatusEvent e) {
            bytes += pellax_sonos::device::status_event_to_json(e).size();
            std::lock_guard guard(lock);
            seen[e.id].push_back(Clock::now());
        });
        std::vector<pellax_players::PlayerCfg> cards;
        for (int i = 0; i < ZONES; ++i) cards.push_back({"card" + std::to_string(i), "Card", address(i)});

        const auto threads_before = thread_count();
        pellax_players::Registry registry;
        registry.set_players(sink, cards);
        std::this_thread::sleep_for(
            std::chrono::seconds(3));  // settled: every uuid known, every thread polling
        const double cpu0 = cpu_seconds();
        const double sys0 = system_cpu_seconds();
        const auto t0 = Clock::now();
        std::size_t reports0 = 0;
        const auto bytes0 = bytes.load();
        {
            std::lock_guard guard(lock);
            for (auto& [id, v] : seen) reports0 += v.size();
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = cpu_seconds() - cpu0;
        const double sys = system_cpu_seconds() - sys0;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto threads_during = thread_count();
        registry.set_players(sink, {});

        std::vector<double> intervals;
        std::size_t reports = 0;
        {
            std::lock_guard guard(lock);
            for (auto& [id, v] : seen) {
                reports += v.size();
                for (std::size_t k = 1; k < v.size(); ++k)
                    if (v[k] >= t0) intervals.push_back(ms(v[k] - v[k - 1]));
            }
        }
        state.SetIterationTime(wall);
        state.counters["cpu_s_per_s"] = cpu / wall;
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        state.counters["kernel_pct_of_core"] = 100.0 * sys / wall;
        state.counters["peak_rss_MiB"] = peak_rss_mib();
        state.counters["threads"] = static_cast<double>(threads_during);
        state.counters["poll_threads"] = static_cast<double>(threads_during - threads_before);
        state.counters["reports_per_s"] = static_cast<double>(reports - reports0) / wall;
        state.counters["interval_p50_ms"] = percentile(intervals, 50);
        state.counters["interval_p99_ms"] = percentile(intervals, 99);
        state.counters["interval_max_ms"] = percentile(intervals, 100);
        state.counters["json_KiB_per_s"] = static_cast<double>(bytes.load() - bytes0) / 1024.0 / wall;
    }
}
BENCHMARK(BM_ZonesSteadyPolling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    zones_bench::HouseholdChild child(ZONES);  // forked before any thread of this process exists
    household = &child;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
