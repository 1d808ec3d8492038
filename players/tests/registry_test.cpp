// The player registry: which threads run for which configuration, their rhythm, how promptly they stop, the
// one-off refresh, and that no thread outlives the registry. Also run under ThreadSanitizer, so kept short.
#include "pellax_players/registry.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "pellax_testing/log_capture.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "players_support.hpp"

namespace pellax_players::test {
namespace {

using pellax_testing::Answer;
using pellax_testing::ANY_REQUEST;
using pellax_testing::LogCapture;
using pellax_testing::SpeakerSim;

std::string polling(const std::string& name, const std::string& ip) {
    return "sonos: polling '" + name + "' @ " + ip;
}
std::string exiting(const std::string& name) {
    return "sonos: poll thread for '" + name + "' exiting";
}

std::size_t transport_queries(const pellax_testing::Speaker& s) {
    std::size_t n = 0;
    for (auto& a : s.actions()) n += a == "GetTransportInfo";
    return n;
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a = sim.add();
        b = sim.add();
        ASSERT_TRUE(a && b);
    }
    // Declared first: outlives every thread the registry starts.
    LogCapture log{"pellax_players"};
    SpeakerSim sim;
    pellax_testing::Speaker* a = nullptr;
    pellax_testing::Speaker* b = nullptr;
    RecordingSink rec;
};

TEST_F(RegistryTest, ReconfigurationKeepsUnchangedThreadsAndStopsTheOthers) {
    Registry reg;
    const std::string x = a->address(), y = b->address();

    reg.set_players(rec.sink(), {});
    EXPECT_EQ(log.count("sonos: 0 player(s) configured"), 1u);

    reg.set_players(rec.sink(), {{"A", "Desk", x}, {"B", "Spare", ""}});
    ASSERT_TRUE(rec.wait_count("A", 1));
    EXPECT_EQ(log.count(polling("Desk", x)), 1u);
    EXPECT_EQ(log.count("sonos: 2 player(s) configured"), 1u);
    EXPECT_EQ(reg.player_address("A"), x);
    EXPECT_EQ(reg.player_address("B"), std::nullopt) << "registered without a zone";
    EXPECT_EQ(reg.player_address("C"), std::nullopt);
    EXPECT_EQ(rec.reports_of("A").front().event.ip, x);
    EXPECT_EQ(rec.count_of("B"), 0u) << "a card without a zone is never polled";

    // The same list, then only a new name: no new thread.
    reg.set_players(rec.sink(), {{"A", "Desk", x}, {"B", "Spare", ""}});
    reg.set_players(rec.sink(), {{"A", "Studio 1", x}, {"B", "Spare", ""}});
    EXPECT_EQ(log.count(polling("Studio 1", x)), 0u);
    EXPECT_EQ(reg.players().front().name, "Studio 1");

    // A new address: the old thread winds down, a new one polls the new address.
    reg.set_players(rec.sink(), {{"A", "Desk", y}, {"B", "Spare", ""}});
    ASSERT_TRUE(eventually([&] { return log.count(exiting("Desk")) == 1; }));
    ASSERT_TRUE(rec.wait_for([&](auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [&](auto& r) { return r.event.id == "A" && r.event.ip == y; });
    }));
    EXPECT_EQ(log.count(polling("Desk", y)), 1u);
    EXPECT_EQ(reg.player_address("A"), y);

    // No address: the thread stops, the player stays registered.
    reg.set_players(rec.sink(), {{"A", "Desk", ""}, {"B", "Spare", ""}});
    ASSERT_TRUE(eventually([&] { return log.count(exiting("Desk")) == 2; }));
    EXPECT_EQ(reg.player_address("A"), std::nullopt);
    EXPECT_EQ(reg.players().size(), 2u);
}

TEST_F(RegistryTest, TakesTheFirstNinetyNinePlayers) {
    Registry reg;
    const std::string x = a->address();
    std::vector<PlayerCfg> list;
    for (int i = 0; i < 120; ++i) list.push_back({"p" + std::to_string(i), "Card " + std::to_string(i), ""});
    list[99].ip = x;  // position 100

    reg.set_players(rec.sink(), {list[99]});
    ASSERT_TRUE(rec.wait_count("p99", 1));
    reg.set_players(rec.sink(), list);
    EXPECT_EQ(reg.players().size(), MAX_PLAYERS);
    EXPECT_EQ(reg.player_address("p99"), std::nullopt) << "position 100 is dropped";
    EXPECT_TRUE(eventually([&] { return log.count(exiting("Card 99")) == 1; }));
    EXPECT_EQ(log.count("sonos: 99 player(s) configured"), 1u);
}

TEST_F(RegistryTest, RepeatedIdStartsOneThreadAndTheLaterEntryWins) {
    Registry reg;
    reg.set_players(rec.sink(), {{"A", "First", a->address()}, {"A", "Second", b->address()}});
    ASSERT_TRUE(rec.wait_count("A", 1));
    EXPECT_EQ(log.count(polling("First", a->address())), 1u);
    EXPECT_EQ(log.count(polling("Second", b->address())), 0u);
    EXPECT_EQ(reg.player_address("A"), b->address());
}

TEST_F(RegistryTest, PollsRightAwayThenPausesBetweenPolls) {
    Registry reg;
    auto start = Clock::now();
    reg.set_players(rec.sink(), {{"A", "Desk", a->address()}});
    ASSERT_TRUE(rec.wait_count("A", 3));
    auto r = rec.reports_of("A");
    EXPECT_LT(r[0].at - start, pellax_testing::scaled(2s));
    for (std::size_t i = 1; i < 3; ++i) {
        // The pause alone is 1.5 s, so never sooner; a loaded machine may take longer, never much.
        EXPECT_GE(r[i].at - r[i - 1].at, POLL_INTERVAL);
        EXPECT_LT(r[i].at - r[i - 1].at, pellax_testing::scaled(6s));
    }
    EXPECT_TRUE(r[0].event.status.online);
    EXPECT_EQ(r[0].event.status.uuid, a->uuid());
}

TEST_F(RegistryTest, StopDuringThePauseEndsWithoutAnotherPoll) {
    Registry reg;
    reg.set_players(rec.sink(), {{"A", "Desk", a->address()}});
    ASSERT_TRUE(rec.wait_count("A", 1));
    std::this_thread::sleep_for(200ms);  // well inside the 1.5 s pause
    auto asked = transport_queries(*a);
    auto stopped_at = Clock::now();
    reg.set_players(rec.sink(), {});
    ASSERT_TRUE(eventually([&] { return log.count(exiting("Desk")) == 1; }, 3s));
    EXPECT_LT(Clock::now() - stopped_at, pellax_testing::scaled(2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(transport_queries(*a), asked);
    EXPECT_EQ(rec.count_of("A"), 1u);
}

TEST_F(RegistryTest, StopDuringAPollReportsItOnceMore) {
    a->answer(ANY_REQUEST, Answer{.delay = 150ms});
    Registry reg;
    reg.set_players(rec.sink(), {{"A", "Desk", a->address()}});
    ASSERT_TRUE(eventually([&] { return transport_queries(*a) >= 1; }));
    reg.set_players(rec.sink(), {});  // the first poll is still under way
    ASSERT_TRUE(eventually([&] { return log.count(exiting("Desk")) == 1; }));
    EXPECT_EQ(rec.count_of("A"), 1u);
    EXPECT_EQ(transport_queries(*a), 1u);
}

TEST_F(RegistryTest, OneRefreshPendingPerPlayer) {
    Registry reg;  // no player registered: a refresh does not consult the registry
    auto asked = Clock::now();
    reg.request_refresh(rec.sink(), "gone", a->address());
    std::this_thread::sleep_for(100ms);
    reg.request_refresh(rec.sink(), "gone", b->address());  // dropped, whatever address it names
    ASSERT_TRUE(rec.wait_count("gone", 1));
    auto first = rec.reports_of("gone");
    EXPECT_GE(first[0].at - asked, REFRESH_DELAY);
    EXPECT_EQ(first[0].event.ip, a->address());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(rec.count_of("gone"), 1u);

    reg.request_refresh(rec.sink(), "gone", b->address());  // after the report: a new one
    ASSERT_TRUE(rec.wait_count("gone", 2));
    EXPECT_EQ(rec.reports_of("gone")[1].event.ip, b->address());
}

TEST_F(RegistryTest, ASinkThatFailsOrIsMissingStopsNothing) {
    std::atomic<int> calls{0};
    auto throwing = std::make_shared<const SinkFn>([&](PlayerStatusEvent) {
        ++calls;
        throw std::runtime_error("emit failed");
    });
    Registry reg;
    reg.set_players(throwing, {{"A", "Desk", a->address()}});
    reg.set_players(nullptr, {{"A", "Desk", a->address()}, {"B", "Spare", b->address()}});
    EXPECT_TRUE(eventually([&] { return calls >= 2; }));
    EXPECT_TRUE(eventually([&] { return transport_queries(*b) >= 2; }))
        << "a player without a sink is still polled";
}

TEST_F(RegistryTest, NoThreadOutlivesTheRegistry) {
    auto baseline = thread_count();
    {
        a->answer(ANY_REQUEST, Answer{.delay = 100ms});
        Registry reg;
        std::vector<PlayerCfg> list;
        for (int i = 0; i < 6; ++i)
            list.push_back({"p" + std::to_string(i), "n", i % 2 ? a->address() : b->address()});
        reg.set_players(rec.sink(), list);
        reg.request_refresh(rec.sink(), "p0", b->address());
        reg.set_players(rec.sink(), {list[0], list[1]});  // four retired, possibly mid-poll
        EXPECT_GT(thread_count(), baseline);
    }
    EXPECT_EQ(thread_count(), baseline);
}

TEST_F(RegistryTest, EmptyingTheRegistryBringsTheThreadCountBack) {
    Registry reg;
    auto baseline = thread_count();
    std::vector<PlayerCfg> list;
    for (int i = 0; i < 20; ++i)
        list.push_back({"p" + std::to_string(i), "n", i % 2 ? a->address() : b->address()});
    reg.set_players(rec.sink(), list);
    EXPECT_GE(thread_count(), baseline + 20);
    ASSERT_TRUE(rec.wait_for([&](auto& all) { return all.size() >= 20; }));
    reg.set_players(rec.sink(), {});
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline; }, 2s))
        << thread_count() << " vs " << baseline;
}

// Several threads reconfigure, refresh and look up at once; TSan checks the locking, the logs check that
// every thread that started also ended.
TEST_F(RegistryTest, ConcurrentUseStaysConsistent) {
    std::vector<std::string> addresses = {a->address(), b->address(), "",
                                          "127.0.0.1"};  // 127.0.0.1:1400 refuses
    {
        Registry reg;
        std::atomic<bool> go_on{true};
        std::vector<std::jthread> users;
        for (unsigned seed = 1; seed <= 4; ++seed) {
            users.emplace_back([&, seed] {
                std::mt19937 rng(seed);
                while (go_on) {
                    std::vector<PlayerCfg> list;
                    auto n = rng() % 6;
                    for (unsigned i = 0; i < n; ++i)
                        list.push_back(
                            {"p" + std::to_string(rng() % 8), "n", addresses[rng() % addresses.size()]});
                    reg.set_players(rec.sink(), list);
                    reg.request_refresh(rec.sink(), "p" + std::to_string(rng() % 8), addresses[rng() % 2]);
                    (void)reg.player_address("p" + std::to_string(rng() % 8));
                    (void)reg.seed_address();
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
                }
            });
        }
        std::this_thread::sleep_for(1500ms);
        go_on = false;
        users.clear();
        reg.set_players(rec.sink(), {});
    }
    std::size_t started = 0, ended = 0;
    for (auto& line : log.infos()) {
        started += line.starts_with("sonos: polling '");
        ended += line.starts_with("sonos: poll thread for '");
    }
    EXPECT_GT(started, 0u);
    EXPECT_EQ(started, ended);
}

// With no room for another thread stack, a player is still registered (commands keep working), a refresh
// that could not start leaves nothing pending behind, and the next configuration retries the poll thread.
TEST(RegistryLimitsTest, ThreadsThatCannotStartDegradeInsteadOfEndingTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
    // A process that ran threads before keeps their stacks for reuse, and a reused stack needs no new memory:
    // run in a fresh process of its own.
    constexpr const char* MARK = "PELLAX_REGISTRY_LIMITS";
    if (!std::getenv(MARK)) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string cmd = std::string(MARK) + "=1 \"" + self + "\" --gtest_filter=RegistryLimitsTest.*";
        int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
        return;
    }
    LogCapture log{"pellax_players"};
    RecordingSink rec;
    Registry reg;
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    // Room for a little heap, not for an 8 MiB stack.
    rlimit tight{static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20),
                 old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    reg.set_players(rec.sink(), {{"A", "Desk", "127.0.0.1"}});
    reg.request_refresh(rec.sink(), "A", "127.0.0.1");
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);

    EXPECT_EQ(reg.player_address("A"), "127.0.0.1");
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("sonos: cannot start the poll thread for 'Desk': ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("sonos: cannot start a status refresh for 127.0.0.1: "))
        << warnings[1];
    reg.request_refresh(rec.sink(), "A", "127.0.0.1");  // nothing left pending: this one runs
    EXPECT_TRUE(rec.wait_count("A", 1, 5s));

    // The same list again, now that threads can start: the player kept without a poll thread gets one.
    EXPECT_EQ(log.count(polling("Desk", "127.0.0.1")), 0u);
    reg.set_players(rec.sink(), {{"A", "Desk", "127.0.0.1"}});
    EXPECT_TRUE(rec.wait_count("A", 2, 5s));
    EXPECT_TRUE(eventually([&] { return log.count(polling("Desk", "127.0.0.1")) == 1; }));
    reg.set_players(rec.sink(), {{"A", "Desk", "127.0.0.1"}});  // and a running one is kept
    EXPECT_EQ(log.count(polling("Desk", "127.0.0.1")), 1u);
#endif
}

}  // namespace
}  // namespace pellax_players::test
