// A full window: 99 speakers on 127.0.0.2 to 127.0.0.100, polled by 99 players for a minute.
#include <gtest/gtest.h>

#include "pellax_players/registry.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "players_support.hpp"

namespace pellax_players::test {
namespace {

constexpr auto RUN = 60s;
// One report a poll, about 40 in the minute; a loaded machine gets fewer, never many fewer.
constexpr auto FEWEST_REPORTS = static_cast<std::size_t>(RUN / POLL_INTERVAL * 3 / 4);
// The pause of a poll and a slow answer.
constexpr auto LONGEST_GAP = POLL_INTERVAL + 2500ms;

TEST(Registry99Test, NinetyNinePlayersKeepTheirPaceForAMinute) {
    pellax_testing::SpeakerSim sim;
    std::vector<PlayerCfg> list;
    for (int i = 2; i <= 100; ++i) {
        std::string address = "127.0.0." + std::to_string(i);
        auto* s = sim.add({.address = address});
        ASSERT_NE(s, nullptr) << address << ":1400 is taken";
        pellax_testing::scenario::playing(*s);
        list.push_back({"card" + std::to_string(i), "Card " + std::to_string(i), address});
    }
    RecordingSink rec;
    Registry reg;
    const auto baseline = thread_count();
    const auto start = Clock::now();
    reg.set_players(rec.sink(), list);
    EXPECT_EQ(thread_count(), baseline + MAX_PLAYERS);

    std::this_thread::sleep_for(RUN);
    const auto end = Clock::now();
    for (const auto& p : list) {
        SCOPED_TRACE(p.id);
        auto r = rec.reports_of(p.id);
        EXPECT_GE(r.size(), FEWEST_REPORTS);
        ASSERT_FALSE(r.empty());
        EXPECT_LT(r.front().at - start, pellax_testing::scaled(3s));
        auto previous = start;
        for (auto& x : r) {
            EXPECT_TRUE(x.event.status.online);
            EXPECT_EQ(x.event.ip, p.ip);
            EXPECT_LT(x.at - previous, pellax_testing::scaled(LONGEST_GAP));
            previous = x.at;
        }
        EXPECT_LT(end - previous, pellax_testing::scaled(LONGEST_GAP));
    }

    // Reconfigure while polls are in flight: half the cards move to other speakers, a third lose theirs.
    for (int round = 0; round < 5; ++round) {
        auto moved = list;
        for (std::size_t i = 0; i < moved.size(); ++i) {
            if (i % 2 == static_cast<std::size_t>(round % 2))
                moved[i].ip = list[(i + 1 + round) % list.size()].ip;
            if (i % 3 == 0) moved[i].ip.clear();
        }
        reg.set_players(rec.sink(), moved);
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 170 * round));
    }
    reg.set_players(rec.sink(), list);
    std::this_thread::sleep_for(2s);
    const auto before_empty = rec.reports().size();
    reg.set_players(rec.sink(), {});
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline; }, 2s))
        << thread_count() << " threads, " << baseline << " before";
    EXPECT_GT(before_empty, MAX_PLAYERS * FEWEST_REPORTS);
}

}  // namespace
}  // namespace pellax_players::test
