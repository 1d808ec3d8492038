// Steady polling of a full window: 99 players polling 99 simulated speakers (in a child process). Reports the
// back end's CPU seconds per second, its peak RSS and thread count, status reports per second and each zone's
// report interval, next to a bare reference measured in the same run: 99 threads of a plain blocking socket
// client that send the same five requests, byte for byte, to the same speakers, read each answer until the
// speaker closes, and pause as long. The two alternate in eight segments (registry, bare, registry, ...) of
// PELLAX_BENCH_SECONDS / 8 each (60 s in all by default, rounded to whole poll periods), so that a change in
// the machine's load hits both.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "bare_exchange.hpp"
#include "pellax_players/registry.hpp"
#include "zones_support.hpp"

namespace {

constexpr int ZONES = 99;
constexpr int SEGMENTS = 8;
constexpr long PERIOD = pellax_players::POLL_INTERVAL.count();  // ms
zones_bench::HouseholdChild* household = nullptr;

struct Figures {
    double cpu = 0;
    double sys = 0;
    double wall = 0;
    std::size_t reports = 0;
    std::vector<double> intervals;
    std::size_t threads = 0;
    std::size_t poll_threads = 0;
    std::size_t json_bytes = 0;
};

// One measured segment: `start` brings the pollers up, `settle` later the measurement begins, and `stop`
// (which must join them) ends it. `seen` holds every report's time per zone.
template <typename Start, typename Stop>
void segment(Figures& f, std::chrono::milliseconds settle, std::chrono::milliseconds length, std::mutex& lock,
             std::map<std::string, std::vector<zones_bench::Clock::time_point>>& seen,
             const std::atomic<std::size_t>& json_bytes, Start start, Stop stop) {
    using namespace zones_bench;
    {
        std::lock_guard guard(lock);
        seen.clear();
    }
    const auto threads_before = thread_count();
    start();
    std::this_thread::sleep_for(settle);
    const double cpu0 = cpu_seconds();
    const double sys0 = system_cpu_seconds();
    const auto t0 = Clock::now();
    const std::size_t bytes0 = json_bytes.load();
    std::size_t reports0 = 0;
    {
        std::lock_guard guard(lock);
        for (auto& [id, v] : seen) reports0 += v.size();
    }
    std::this_thread::sleep_for(length);
    f.cpu += cpu_seconds() - cpu0;
    f.sys += system_cpu_seconds() - sys0;
    f.json_bytes += json_bytes.load() - bytes0;
    const auto t1 = Clock::now();
    f.wall += std::chrono::duration<double>(t1 - t0).count();
    const auto threads_during = thread_count();
    f.threads = threads_during;
    f.poll_threads = threads_during - threads_before;
    std::lock_guard guard(lock);
    std::size_t reports1 = 0;
    for (auto& [id, v] : seen) {
        reports1 += v.size();
        for (std::size_t k = 1; k < v.size(); ++k)
            if (v[k] >= t0 && v[k] <= t1) f.intervals.push_back(ms(v[k] - v[k - 1]));
    }
    f.reports += reports1 - reports0;
    stop();  // after reading `seen`: a thread still reporting meanwhile changes nothing counted
}

void BM_ZonesSteadyPolling(benchmark::State& state) {
    using namespace zones_bench;
    if (!household || !household->ok()) {
        state.SkipWithError("the simulated household did not start (127.0.0.2-100:1400 taken?)");
        return;
    }
    // All pollers start together and stay in step, so a segment starts half a pause after a round of polls
    // and lasts whole periods: no poll is cut in two by its edges.
    const auto settle = std::chrono::milliseconds(2 * PERIOD + PERIOD / 2);
    const auto length = std::chrono::milliseconds(
        PERIOD * std::max<long>(1, std::lround(run_seconds(60) * 1000.0 / SEGMENTS / PERIOD)));
    for (auto _ : state) {
        std::mutex lock;
        std::map<std::string, std::vector<Clock::time_point>> seen;  // guarded by lock
        std::atomic<std::size_t> bytes{0};
        auto note = [&](const std::string& id) {
            std::lock_guard guard(lock);
            seen[id].push_back(Clock::now());
        };
        // What the host's sink does with each status: write its JSON.
        auto sink = std::make_shared<const pellax_players::SinkFn>([&](pellax_players::PlayerStatusEvent e) {
            bytes += pellax_sonos::device::status_event_to_json(e).size();
            note(e.id);
        });
        std::vector<pellax_players::PlayerCfg> cards;
        for (int i = 0; i < ZONES; ++i) cards.push_back({"card" + std::to_string(i), "Card", address(i)});

        Figures product, bare;
        std::atomic<bool> bare_failed{false};
        for (int round = 0; round < SEGMENTS / 2; ++round) {
            std::optional<pellax_players::Registry> registry;
            segment(
                product, settle, length, lock, seen, bytes,
                [&] {
                    registry.emplace();
                    registry->set_players(sink, cards);
                },
                [&] { registry.reset(); });  // joins every poll thread

            std::vector<std::jthread> clients;
            segment(
                bare, settle, length, lock, seen, bytes,
                [&] {
                    for (int i = 0; i < ZONES; ++i) {
                        clients.emplace_back([&, i](std::stop_token stop) {
                            const std::string id = "card" + std::to_string(i);
                            const auto to = pellax_bench::speaker_address(address(i));
                            const auto requests = pellax_bench::poll_requests(address(i));
                            while (!stop.stop_requested()) {
                                for (const auto& r : requests)
                                    if (!pellax_bench::bare_poll_exchange(to, r)) bare_failed = true;
                                note(id);
                                std::mutex pause_lock;
                                std::condition_variable_any pause;
                                std::unique_lock held(pause_lock);
                                pause.wait_for(held, stop, pellax_players::POLL_INTERVAL,
                                               [] { return false; });
                            }
                        });
                    }
                },
                [&] { clients.clear(); });
        }
        if (bare_failed) state.SkipWithError("a bare exchange failed");

        state.SetIterationTime(product.wall + bare.wall);
        state.counters["cpu_s_per_s"] = product.cpu / product.wall;
        state.counters["cpu_pct_of_core"] = 100.0 * product.cpu / product.wall;
        state.counters["kernel_pct_of_core"] = 100.0 * product.sys / product.wall;
        state.counters["peak_rss_MiB"] = peak_rss_mib();
        state.counters["threads"] = static_cast<double>(product.threads);
        state.counters["poll_threads"] = static_cast<double>(product.poll_threads);
        state.counters["reports_per_s"] = static_cast<double>(product.reports) / product.wall;
        state.counters["interval_p50_ms"] = percentile(product.intervals, 50);
        state.counters["interval_p99_ms"] = percentile(product.intervals, 99);
        state.counters["interval_max_ms"] = percentile(product.intervals, 100);
        state.counters["json_KiB_per_s"] = static_cast<double>(product.json_bytes) / 1024.0 / product.wall;
        state.counters["bare_cpu_pct_of_core"] = 100.0 * bare.cpu / bare.wall;
        state.counters["bare_kernel_pct_of_core"] = 100.0 * bare.sys / bare.wall;
        state.counters["bare_reports_per_s"] = static_cast<double>(bare.reports) / bare.wall;
        state.counters["bare_interval_p50_ms"] = percentile(bare.intervals, 50);
        state.counters["bare_interval_p99_ms"] = percentile(bare.intervals, 99);
        // CPU per poll, product over bare: the reports per second differ a little with each side's poll time.
        const double per_poll = product.cpu / static_cast<double>(std::max<std::size_t>(product.reports, 1));
        const double bare_per_poll = bare.cpu / static_cast<double>(std::max<std::size_t>(bare.reports, 1));
        state.counters["cpu_us_per_poll"] = 1e6 * per_poll;
        state.counters["bare_cpu_us_per_poll"] = 1e6 * bare_per_poll;
        state.counters["cpu_ratio_per_poll"] = per_poll / bare_per_poll;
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
