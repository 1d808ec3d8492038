/*
 * Checks which changes in a pushed snapshot reach which client, and in what exact text. Clients
 * are registered with a fake server and subscribed by request; snapshots are then pushed and each
 * client's queue is drained and compared. The server compares a snapshot with one published state
 * shared by all clients, not with what a client has received, so most tests push a first snapshot
 * as a baseline before the change that matters. Times are passed in as arguments, so the hold
 * periods are tested without sleeping.
 */
#include <gtest/gtest.h>

#include "pellax_core/ws_api_json.hpp"
#include "ws_api_test_support.hpp"

using namespace ws_test;

namespace {

// Also takes the reply out of the queue, so later drains hold only updates. The client's queue
// must be empty beforehand, because request() expects exactly one text. A failed ASSERT leaves
// this helper only; the calling test carries on.
void subscribe(FakeServer& f, std::uint32_t id, const std::string& path) {
    const auto reply = f.request(id, R"({"method":"subscribe","path":")" + path + "\"}");
    ASSERT_EQ(json::parse(reply)["success"], true) << path;
}

// Unwraps an update down to its faders, keyed by fader number as a string. The message is const,
// so lookups cannot add missing keys: the update must really contain the fader path.
json faders_of(const std::string& update) {
    const json message = json::parse(update);
    EXPECT_EQ(message.size(), 2u);
    EXPECT_EQ(message["method"], "update");
    return message["payload"]["audio"]["mixers"]["0"]["faders"];
}

}  // namespace

TEST(WsApiUpdates, FirstPushSendsEveryFieldOnceAndRepeatsSendNothing) {
    FakeServer f;
    const auto id = f.add_client();
    subscribe(f, id, "/audio/mixers/0/faders");
    f.push(cards(2));
    const auto updates = f.drain(id);
    ASSERT_EQ(updates.size(), 1u);
    // Compared as text, so key order and number format count too. Volume 50 gives _volume 0.5 and
    // a fader level of 20·log10(0.5) = -6.02, shown as -6.0.
    EXPECT_EQ(
        updates[0],
        R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"_favorites":0,"_percent":50.0,)"
        R"("_take":null,"_volume":0.5,"_zone":"Zone Card 1","fader":-6.0,"id":1,"label":"Card 1","meter":)"
        R"({"_input":[-160.0,-160.0]},"on":false,"sel":0},"2":{"_favorites":0,"_percent":50.0,"_take":null,)"
        R"("_volume":0.5,"_zone":"Zone Card 2","fader":-6.0,"id":2,"label":"Card 2","meter":)"
        R"({"_input":[-160.0,-160.0]},"on":false,"sel":0}}}}}}})");
    f.push(cards(2));
    EXPECT_TRUE(f.drain(id).empty());
}

// The example of the protocol description, byte for byte.
TEST(WsApiUpdates, OneMessageMergesAllChangesOfAPush) {
    FakeServer f;
    const auto id = f.add_client();
    subscribe(f, id, "/audio/mixers/0/faders");
    auto s = cards(12);
    // players[2] is fader 3. It starts at 25 so that the next push, back at 50, is a change.
    s.players[2].volume = 25;
    f.push(s);
    f.drain(id);
    s.players[2].volume = 50;
    s.players[11].on = true;
    f.push(s);
    // Fader 12 comes before 3 because the keys are sorted as strings. Only fields that differ are
    // listed: one for the switch, three for the level.
    EXPECT_EQ(f.drain(id),
              std::vector<std::string>{
                  R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"12":{"on":true},)"
                  R"("3":{"_percent":50.0,"_volume":0.5,"fader":-6.0}}}}}}})"});
    // A take that plays reports its whole take object on every push.
    s.players[0].take = ws::PushTake{"L", "A", 1000, 5000};
    f.push(s);
    f.drain(id);
    // Only the elapsed time moves, yet label, artist and duration are sent again: _take is
    // compared and sent as one value.
    s.players[0].take->elapsedMs = 1250;
    f.push(s);
    EXPECT_EQ(f.drain(id),
              std::vector<std::string>{
                  R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"_take":)"
                  R"({"artist":"A","duration":5000,"elapsed":1250,"label":"L"}}}}}}}})"});
}

TEST(WsApiUpdates, PublishedStateAdvancesOnlyWhileSomeoneListens) {
    FakeServer f;
    f.push(cards(2));  // nobody registered: nothing compared
    {
        std::lock_guard lock(f.server->published_mutex);
        EXPECT_TRUE(f.server->published.empty());
    }
    // A registered client is enough for the push to be compared and stored, even though it has
    // subscribed to nothing and gets no text.
    const auto silent = f.add_client();  // registered without subscriptions
    f.push(cards(2));
    EXPECT_TRUE(f.drain(silent).empty());
    {
        std::lock_guard lock(f.server->published_mutex);
        EXPECT_EQ(f.server->published.size(), 2u);
    }
    // Joins after both cards were published, so an identical push holds no news for it although it
    // has never received their values.
    const auto late = f.add_client();
    subscribe(f, late, "/audio/mixers/0/faders");
    f.push(cards(2));
    EXPECT_TRUE(f.drain(late).empty());  // subscribing sends no current value, and nothing changed

    // Cards leaving send nothing and stay published; coming back unchanged sends nothing either.
    f.push(cards(1));
    EXPECT_TRUE(f.drain(late).empty());
    f.push(cards(2));
    EXPECT_TRUE(f.drain(late).empty());
    auto s = cards(3);
    f.push(s);
    const auto updates = f.drain(late);
    ASSERT_EQ(updates.size(), 1u);
    // Cards 1 and 2 equal their published values, so only the new card 3 is sent, with all of its
    // eleven fields.
    EXPECT_EQ(faders_of(updates[0]).size(), 1u);
    EXPECT_EQ(faders_of(updates[0])["3"].size(), 11u);
}

TEST(WsApiUpdates, SubscriptionsCoverTheirOwnPathAndBelow) {
    FakeServer f;
    // Nobody is registered yet, so this push publishes nothing and the one after the subscriptions
    // still counts as the first.
    f.push(cards(10));
    const auto one = f.add_client();
    const auto both = f.add_client();
    const auto field = f.add_client();
    const auto general = f.add_client();
    subscribe(f, one, "/audio/mixers/0/faders/1");
    subscribe(f, both, "/audio/mixers/0/faders");
    // Overlaps the subscription above. A change on fader 10 matches both, but the client must
    // still get a single message.
    subscribe(f, both, "/audio/mixers/0/faders/10");
    subscribe(f, field, "/audio/mixers/0/faders/10/on");
    subscribe(f, general, "/general");
    f.push(cards(10));  // first publication: everything differs
    for (const auto id : {one, both, field, general}) f.drain(id);

    auto s = cards(10);
    // players[9] is fader 10, whose path begins with the text of fader 1's path; a plain prefix
    // comparison would wrongly send this to the first client.
    s.players[9].on = true;
    s.players[9].volume = 25;
    f.push(s, f.t0 + 1s);
    EXPECT_TRUE(f.drain(one).empty());  // fader 1 does not cover fader 10
    EXPECT_TRUE(f.drain(general).empty());
    EXPECT_EQ(
        f.drain(field),
        std::vector<std::string>{
            R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"10":{"on":true}}}}}}})"});
    const auto to_both = f.drain(both);
    ASSERT_EQ(to_both.size(), 1u);
    EXPECT_EQ(faders_of(to_both[0]),
              json::parse(R"({"10":{"_percent":25.0,"_volume":0.25,"fader":-12.0,"on":true}})"));
}

// A client's own level move is not echoed to it for 0.9 s; other fields and other clients are not held.
TEST(WsApiUpdates, MoveHoldKeepsOwnLevelEchoesAwayForPointNineSeconds) {
    FakeServer f;
    const auto mover = f.add_client();
    const auto other = f.add_client();
    // Matches the default token of FakeServer.
    f.request(mover, R"({"method":"auth","token":"secret"})");
    auto s = cards(3);
    // Both clients are registered but not yet subscribed, so this publishes the baseline without
    // queuing anything. After the subscriptions it would leave updates in the queues.
    f.push(s);
    for (const auto id : {mover, other}) subscribe(f, id, "/audio/mixers/0/faders");
    const auto t = f.t0 + 10s;
    // Starts the hold for fader 3 at t, for this client alone.
    f.request(mover, R"({"method":"set","path":"/audio/mixers/0/faders/3/fader","payload":-12.0})", t);

    s.players[2].volume = 25;
    s.players[2].on = true;
    s.players[0].volume = 10;
    // Halfway through the hold. The mover misses the three level fields of fader 3 but gets its
    // switch, and the level of fader 1, which it did not move.
    f.push(s, t + 500ms);
    const auto mine = f.drain(mover);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(faders_of(mine[0]),
              json::parse(R"({"1":{"_percent":10.0,"_volume":0.1,"fader":-20.0},"3":{"on":true}})"));
    const auto theirs = f.drain(other);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(faders_of(theirs[0])["3"],
              json::parse(R"({"_percent":25.0,"_volume":0.25,"fader":-12.0,"on":true})"));

    // The held change is not sent later; from exactly 0.9 s on, new changes reach the mover again.
    s.players[2].volume = 24;
    // One nanosecond short of 0.9 s, so the level is still held. It is published all the same,
    // which is why 24 never reaches the mover.
    f.push(s, t + 899999999ns);
    EXPECT_TRUE(f.drain(mover).empty());
    s.players[2].volume = 23;
    f.push(s, t + 900ms);
    const auto after = f.drain(mover);
    ASSERT_EQ(after.size(), 1u);
    // 23 percent is 0.23, and 20·log10(0.23) = -12.77, shown as -12.8.
    EXPECT_EQ(faders_of(after[0]), json::parse(R"({"3":{"_percent":23.0,"_volume":0.23,"fader":-12.8}})"));
}

// Calls the rule directly, without a server. move_hold maps a fader number to the time of the
// client's last write to it; here only fader 3 has an entry.
TEST(WsApiUpdates, HoldAppliesToLevelFieldsOfTheWrittenFaderOnly) {
    ws::WsClient client;
    const auto t = ws::Clock::now();
    client.move_hold[3] = t;
    const struct {
        const char* path;
        // Offset from the time of the write to the time of the check.
        std::chrono::nanoseconds after;
        bool allowed;
    } rows[] = {
        {"/audio/mixers/0/faders/3/fader", 0ms, false},
        {"/audio/mixers/0/faders/3/_volume", 899ms, false},
        {"/audio/mixers/0/faders/3/_percent", 900ms, true},
        {"/audio/mixers/0/faders/3/on", 0ms, true},
        {"/audio/mixers/0/faders/3/_take", 0ms, true},
        {"/audio/mixers/0/faders/4/fader", 0ms, true},
        {"/audio/mixers/0/faders/3/fader", -1s, false},  // a clock that went back counts as no time
        {"/general/_uptime", 0ms, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // The value is 1 in every row, so the rows differ only in path and time.
        EXPECT_EQ(ws::hold_allows(client, ws::FaderChange{row.path, json(1)}, t + row.after), row.allowed);
    }
}
