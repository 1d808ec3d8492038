// The desktop program, measured from the outside and from its own page (pellax-fixture-host under Xvfb):
//   BM_StartToShown         process start until the page's show_main_window has answered
//   BM_RoundTripAppVersion  page -> host -> page for app_version (p50, p99 in ms, from the page's clock)
//   BM_RoundTripSetVolume   the same for sonos_set_volume against a simulated speaker
//   BM_StatusesPerSecond    sonos://status events the page receives with 99 players polled
// Each run is one program session; the whole benchmark runs in a private network namespace (it re-executes itself
// there), with its own X server and D-Bus session.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "../desktop/tests/desktop_rig.hpp"
#include "pellax_testing/speaker_sim.hpp"

using namespace pellax_test;
using nlohmann::json;

namespace {

constexpr const char* NETNS_MARK = "PELLAX_BENCH_IN_NETNS";

// Runs the fixture page's `phase` and gives the detail of its report `name`.
std::optional<json> page_measure(DesktopRig& rig, const json& config, const std::string& name,
                                 std::chrono::milliseconds timeout = 300s) {
    Child program = rig.start(config);
    auto r = rig.wait_report(name, program, timeout);
    program.kill_now();
    if (!r) return std::nullopt;
    return (*r)["detail"];
}

void BM_StartToShown(benchmark::State& state) {
    for (auto _ : state) {
        DesktopRig rig;
        const auto t0 = std::chrono::steady_clock::now();
        Child program = rig.start({{"phase", "idle"}});
        const bool shown = eventually([&] { return rig.report("shown").has_value(); }, 120s, 1ms);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0);
        program.kill_now();
        if (!shown) {
            state.SkipWithError("the window was never shown");
            return;
        }
        state.SetIterationTime(took.count());
    }
}
BENCHMARK(BM_StartToShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void report_latency(benchmark::State& state, const json& d) {
    state.counters["p50_ms"] = d["p50"].get<double>();
    state.counters["p99_ms"] = d["p99"].get<double>();
    state.counters["mean_ms"] = d["mean"].get<double>();
    state.counters["calls"] = d["n"].get<double>();
}

void BM_RoundTrip(benchmark::State& state, const char* which) {
    for (auto _ : state) {
        DesktopRig rig;
        pellax_testing::SpeakerSim sim;
        auto* speaker = sim.add();
        if (!speaker) {
            state.SkipWithError("no simulated speaker");
            return;
        }
        const auto d = page_measure(rig, {{"phase", "bench-roundtrip"}, {"n", 1000}, {"speaker", speaker->address()}},
                                    std::string("bench ") + which);
        if (!d) {
            state.SkipWithError("the page reported nothing");
            return;
        }
        state.SetIterationTime((*d)["mean"].get<double>() / 1000.0);
        report_latency(state, *d);
    }
}
BENCHMARK_CAPTURE(BM_RoundTrip, AppVersion, "app_version")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_RoundTrip, SetVolume, "sonos_set_volume")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1);

void BM_StatusesPerSecond(benchmark::State& state) {
    for (auto _ : state) {
        DesktopRig rig;
        pellax_testing::SpeakerSim sim;
        json ips = json::array();
        for (int i = 0; i < 99; ++i) {
            auto* s = sim.add();
            if (!s) {
                state.SkipWithError("not enough simulated speakers");
                return;
            }
            pellax_testing::scenario::playing(*s);
            ips.push_back(s->address());
        }
        const auto d = page_measure(
            rig, {{"phase", "bench-status"}, {"speakers", ips}, {"warmupMs", 3000}, {"measureMs", 10000}},
            "bench statuses");
        if (!d) {
            state.SkipWithError("the page reported nothing");
            return;
        }
        state.counters["statuses_per_s"] = (*d)["perSecond"].get<double>();
        state.counters["players"] = (*d)["players"].get<double>();
    }
}
BENCHMARK(BM_StatusesPerSecond)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Whole-program runs never touch the real network: start over inside a namespace of our own.
    if (!std::getenv(NETNS_MARK)) {
        setenv(NETNS_MARK, "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("sh"),
                                   const_cast<char*>("-c"),
                                   const_cast<char*>("ip link set lo up && exec dbus-run-session -- \"$@\""),
                                   const_cast<char*>("bench")};
        std::string self = fs::read_symlink("/proc/self/exe").string();
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        std::perror("bench_desktop: unshare");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
