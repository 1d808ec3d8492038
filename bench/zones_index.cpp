// The My Sonos index: building it from 500 favourites and 20 playlists of 100 tracks through one simulated
// speaker, and one search over it (median and p99 of single searches; the walk a search makes is the whole
// index when little matches).
#include <benchmark/benchmark.h>

#include "pellax_sonos/library.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"
#include "zones_support.hpp"

namespace {

using namespace zones_bench;
namespace library = pellax_sonos::library;

struct Household {
    pellax_testing::SpeakerSim sim;
    pellax_testing::Speaker* speaker = nullptr;
    Household() {
        pellax_testing::set_library(sim, pellax_testing::make_library(500, 20, 100));
        speaker = sim.add();
    }
};

Household& household() {
    static Household h;
    return h;
}

void BM_IndexBuild(benchmark::State& state) {
    auto& h = household();
    if (!h.speaker) {
        state.SkipWithError("no loopback address for the simulated speaker");
        return;
    }
    library::Library lib;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto index = lib.my_sonos_index(h.speaker->address(), true);
        if (!index) {
            state.SkipWithError("the index was not built");
            return;
        }
        rows = index->favorites.size() + index->playlists.size();
        for (auto& [id, t] : index->tracks) rows += t.size();
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void search(benchmark::State& state, std::string query) {
    auto& h = household();
    if (!h.speaker) {
        state.SkipWithError("no loopback address for the simulated speaker");
        return;
    }
    library::Library lib;
    auto index = lib.my_sonos_index(h.speaker->address(), true);
    if (!index) {
        state.SkipWithError("the index was not built");
        return;
    }
    std::vector<double> each;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Through the view, as a card's search runs: a fresh index, the walk, the copies of the rows.
        auto rows = lib.search_library(h.speaker->address(), query, 50, false);
        each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        hits = rows ? rows->size() : 0;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["median_us"] = percentile(each, 50);
    state.counters["p99_us"] = percentile(each, 99);
}

// Matches nothing: every favourite, playlist and track is looked at.
void BM_SearchNoMatch(benchmark::State& state) {
    search(state, "zzz beat");
}
// Matches tracks spread over every playlist (artist): the walk goes on until 50 rows.
void BM_SearchArtist(benchmark::State& state) {
    search(state, "artist 3");
}
// Matches 50 favourites at once.
void BM_SearchFavourites(benchmark::State& state) {
    search(state, "FAVOURITE");
}
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchArtist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFavourites)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
