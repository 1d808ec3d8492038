// A household where some speakers misbehave: slow, refusing, vanishing mid-answer, or hanging. The healthy
// players keep their pace, the others are reported offline as soon as their requests time out, and stopping
// waits no longer than those time-outs.
#include <gtest/gtest.h>

#include "pellax_players/registry.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "players_support.hpp"

namespace pellax_players::test {
namespace {

using pellax_testing::Answer;
using pellax_testing::ANY_REQUEST;

TEST(HouseholdTest, MisbehavingSpeakersHoldUpNoOtherPlayer) {
    pellax_testing::SpeakerSim sim;
    std::vector<pellax_testing::Speaker*> healthy;
    for (int i = 0; i < 3; ++i) healthy.push_back(sim.add());
    auto* slow = sim.add();
    auto* refusing = sim.add();
    auto* vanishing = sim.add();
    auto* hanging = sim.add();
    for (auto* s : {slow, refusing, vanishing, hanging}) ASSERT_NE(s, nullptr);
    for (auto* s : healthy) {
        ASSERT_NE(s, nullptr);
        pellax_testing::scenario::playing(*s);
    }
    slow->answer(ANY_REQUEST, Answer{.delay = 700ms});
    refusing->set_online(false);
    vanishing->answer(ANY_REQUEST, Answer{.drop_after = 40});  // the head is cut off mid-line
    hanging->answer(ANY_REQUEST, Answer{.hang = true});

    RecordingSink rec;
    std::vector<PlayerCfg> cards;
    for (std::size_t i = 0; i < healthy.size(); ++i)
        cards.push_back({"healthy" + std::to_string(i), "H", healthy[i]->address()});
    cards.push_back({"slow", "S", slow->address()});
    cards.push_back({"refusing", "R", refusing->address()});
    cards.push_back({"vanishing", "V", vanishing->address()});
    cards.push_back({"hanging", "X", hanging->address()});

    auto start = Clock::now();
    auto reg = std::make_unique<Registry>();
    reg->set_players(rec.sink(), cards);

    // Two unanswered requests of 5 s each make the hanging zone's first poll; everything else goes on
    // meanwhile.
    ASSERT_TRUE(rec.wait_count("hanging", 1, 20s));
    auto hung_for = rec.reports_of("hanging")[0].at - start;
    EXPECT_GE(hung_for, 9s);
    EXPECT_LT(hung_for, 10s + pellax_testing::scaled(5s));
    EXPECT_FALSE(rec.reports_of("hanging")[0].event.status.online);

    for (std::size_t i = 0; i < healthy.size(); ++i) {
        auto r = rec.reports_of("healthy" + std::to_string(i));
        SCOPED_TRACE(i);
        ASSERT_GE(r.size(), 5u);
        for (std::size_t k = 1; k < r.size(); ++k)
            EXPECT_LT(r[k].at - r[k - 1].at, pellax_testing::scaled(3s));
        EXPECT_TRUE(r.back().event.status.online);
        EXPECT_EQ(r.back().event.status.state, "PLAYING");
    }
    for (const char* id : {"refusing", "vanishing"}) {
        auto r = rec.reports_of(id);
        SCOPED_TRACE(id);
        ASSERT_GE(r.size(), 5u);
        EXPECT_FALSE(r.back().event.status.online);
    }
    auto slow_reports = rec.reports_of("slow");
    ASSERT_GE(slow_reports.size(), 1u);
    EXPECT_TRUE(slow_reports[0].event.status.online);

    // Stopping waits for the polls in flight, each bounded by the read time-out.
    auto stop_at = Clock::now();
    reg.reset();
    EXPECT_LT(Clock::now() - stop_at, pellax_testing::scaled(12s));
}

}  // namespace
}  // namespace pellax_players::test
