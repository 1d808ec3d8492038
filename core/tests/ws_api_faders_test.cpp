/*
 * Checks how percentages become decibels, how pushed snapshots are read, and which fader levels
 * the server reports, mostly by comparing the exact text a client receives. The conversion and
 * reading tests call the functions directly. The others push snapshots into a server and read the
 * result back through client requests or queued updates. There a write emits an event with a whole
 * percent and holds the written level, and the following snapshots keep or drop that hold. The
 * order of steps matters: a client authenticates before it writes, and queued updates are drained
 * before the push under test.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "pellax_core/ws_api_json.hpp"
#include "ws_api_test_support.hpp"

using namespace ws_test;

namespace {

// fader at top 0 dB for 1..100 %.
constexpr double TOP0_DB[100] = {
    -40.0, -34.0, -30.5, -28.0, -26.0, -24.4, -23.1, -21.9, -20.9, -20.0, -19.2, -18.4, -17.7, -17.1, -16.5,
    -15.9, -15.4, -14.9, -14.4, -14.0, -13.6, -13.2, -12.8, -12.4, -12.0, -11.7, -11.4, -11.1, -10.8, -10.5,
    -10.2, -9.9,  -9.6,  -9.4,  -9.1,  -8.9,  -8.6,  -8.4,  -8.2,  -8.0,  -7.7,  -7.5,  -7.3,  -7.1,  -6.9,
    -6.7,  -6.6,  -6.4,  -6.2,  -6.0,  -5.8,  -5.7,  -5.5,  -5.4,  -5.2,  -5.0,  -4.9,  -4.7,  -4.6,  -4.4,
    -4.3,  -4.2,  -4.0,  -3.9,  -3.7,  -3.6,  -3.5,  -3.3,  -3.2,  -3.1,  -3.0,  -2.9,  -2.7,  -2.6,  -2.5,
    -2.4,  -2.3,  -2.2,  -2.0,  -1.9,  -1.8,  -1.7,  -1.6,  -1.5,  -1.4,  -1.3,  -1.2,  -1.1,  -1.0,  -0.9,
    -0.8,  -0.7,  -0.6,  -0.5,  -0.4,  -0.4,  -0.3,  -0.2,  -0.1,  0.0,
};

// Uses the server's own number writer, so a test compares the digits that are sent and not two
// nearly equal doubles.
std::string text_of(double v) {
    std::string out;
    ws::append_double(out, v);
    return out;
}

// Rounds the shifted table value back to one decimal, because adding 10.0 to a binary fraction
// need not give the double nearest to the expected tenth.
std::string one_decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

// Every whole percent at both tops, compared as the text a surface receives.
TEST(WsApiFaders, PercentToDbAtBothTopsOfScale) {
    for (int v = 1; v <= 100; ++v) {
        SCOPED_TRACE(v);
        const auto top0 = ws::percent_to_db(v, 0.0);
        // The table starts at 1 %, so percent v is at index v - 1. Zero has no entry and is
        // covered by the cases below.
        EXPECT_EQ(text_of(top0.db), text_of(TOP0_DB[v - 1]));
        EXPECT_EQ(text_of(top0.volume_factor), text_of(v / 100.0));
        const auto top10 = ws::percent_to_db(v, 10.0);
        // Raising the top by 10 dB shifts every level from 1 % up by the same 10 dB: 1 % goes from
        // -40.0 to -30.0.
        EXPECT_EQ(text_of(top10.db), one_decimal(TOP0_DB[v - 1] + 10.0));
    }
    // At top 10 the factor is the percent over 100 times 10^(10/20), about 3.1623: 25 % gives
    // 0.7906, which is -2.04 dB and is reported as -2.0. Percentages are limited to 0..100 first,
    // so 150 equals 100. Silence is -160.0 at either top and does not shift. 99.5 % is -0.04 dB
    // and keeps its sign as "-0.0".
    const struct {
        double volume, top;
        const char* factor;
        const char* db;
    } cases[] = {
        {0, 0, "0.0", "-160.0"},
        {0, 10, "0.0", "-160.0"},
        {-5, 0, "0.0", "-160.0"},
        {150, 0, "1.0", "0.0"},
        {150, 10, "3.1622776601683795", "10.0"},
        {1, 10, "0.0316227766016838", "-30.0"},
        {25, 10, "0.7905694150420949", "-2.0"},
        {50, 10, "1.5811388300841898", "4.0"},
        {71, 10, "2.2452171387195494", "7.0"},
        {0.001, 0, "0.00001", "-160.0"},  // the silence threshold is inclusive
        {0.0010000001, 0, "0.000010000001", "-100.0"},
        {12.5, 0, "0.125", "-18.1"},
        {12.5, 10, "0.39528470752104744", "-8.1"},
        {33.3, 0, "0.33299999999999996", "-9.6"},
        {99.5, 0, "0.995", "-0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volume << " at top " << c.top);
        const auto level = ws::percent_to_db(c.volume, c.top);
        EXPECT_EQ(text_of(level.volume_factor), c.factor);
        EXPECT_EQ(text_of(level.db), c.db);
    }
}

// Compares the whole object as text, so a renamed key, a changed order or a number without its
// ".0" fails. Keys come out sorted, with the underscore names ahead of the letters.
TEST(WsApiFaders, FaderObjectTextIsExact) {
    ws::PushPlayer p = card("Player 3", 50, true);
    p.sel = 2;
    p.favorites = 12;
    p.zone = "Studio A";
    p.take = ws::PushTake{"Song", "Band", ws::read_millis(1234.5), 240000};
    // nullopt means that no level is held, so the fader is computed: a factor of 0.5 is -6.02 dB,
    // written as -6.0.
    EXPECT_EQ(ws::dump_compact(ws::build_fader_object(3, p, std::nullopt, 0.0)),
              R"({"_favorites":12,"_percent":50.0,"_take":{"artist":"Band","duration":240000,"elapsed":1235,)"
              R"("label":"Song"},"_volume":0.5,"_zone":"Studio A","fader":-6.0,"id":3,"label":"Player 3",)"
              R"("meter":{"_input":[-160.0,-160.0]},"on":true,"sel":2})");
    p.take.reset();
    // Out of range on purpose: "_percent" repeats the card's value as it is, while "_volume" is
    // limited to 1.0.
    p.volume = 150;
    const json object = ws::build_fader_object(7, p, -45.0, 0.0);
    EXPECT_EQ(ws::dump_compact(object["_take"]), "null");
    EXPECT_EQ(ws::dump_compact(object["_percent"]), "150.0");
    EXPECT_EQ(ws::dump_compact(object["_volume"]), "1.0");
    EXPECT_EQ(ws::dump_compact(object["fader"]), "-45.0");  // a held level wins over the computed one
}

// Halves round up, negative values become 0, and values too large for 64 bits become the largest
// one.
TEST(WsApiFaders, ReadMillisRoundsAndSaturates) {
    EXPECT_EQ(ws::read_millis(1234.5), 1235u);
    EXPECT_EQ(ws::read_millis(1234.4), 1234u);
    EXPECT_EQ(ws::read_millis(-20), 0u);
    EXPECT_EQ(ws::read_millis(0), 0u);
    EXPECT_EQ(ws::read_millis(0.5), 1u);
    EXPECT_EQ(ws::read_millis(1e30), 18446744073709551615u);
    // This is 2^64, one more than the largest 64-bit value. Converting it directly would be
    // undefined in C++, so the limit has to be applied before the cast.
    EXPECT_EQ(ws::read_millis(18446744073709551616.0), 18446744073709551615u);
}

TEST(WsApiFaders, SnapshotReaderAcceptsBothFormsAndNamesTheFirstFault) {
    // Returns an empty snapshot when the text is refused, so the failure is recorded with its
    // error and the caller goes on with a valid object.
    const auto ok = [](const char* text) {
        const auto r = ws::read_push_snapshot(json::parse(text));
        EXPECT_TRUE(r.snapshot) << text << ": " << r.error;
        return r.snapshot.value_or(ws::PushSnapshot{});
    };
    // The first player is an object with an unknown field, which is ignored; the second is an
    // array whose eight values are read by position, with its take as an array of four. Its
    // favorites value is the largest 32-bit number.
    const auto s = ok(R"({"players":[{"name":"A","volume":33.5,"on":true,"sel":2,"favorites":4,"zone":"Z",)"
                      R"("justConnected":true,"extra":1,"take":{"label":"L","artist":"R","elapsedMs":1234.5,)"
                      R"("durationMs":-20}},["B",-5,false,false,0,4294967295,"",["l","a",1,2]]]})");
    ASSERT_EQ(s.players.size(), 2u);
    EXPECT_EQ(s.players[0].volume, 33.5);
    EXPECT_TRUE(s.players[0].justConnected);
    EXPECT_EQ(s.players[0].take->elapsedMs, 1235u);
    EXPECT_EQ(s.players[0].take->durationMs, 0u);
    EXPECT_EQ(s.players[1].favorites, 4294967295u);
    EXPECT_EQ(s.players[1].take->durationMs, 2u);
    // The outer array stands for the snapshot and its single element is the player list.
    // "justConnected" may be absent, and "take" may be null.
    const auto minimal =
        ok(R"([[{"name":"A","volume":1,"on":false,"sel":0,"favorites":0,"zone":"","take":null}]])");
    EXPECT_FALSE(minimal.players[0].justConnected);
    EXPECT_FALSE(minimal.players[0].take);
    EXPECT_TRUE(ok(R"({"players":[]})").players.empty());

    // A valid player without its braces, so each row can append one faulty field. When a key
    // appears twice, the parser keeps the later value, so an appended "sel" replaces the good one.
    const std::string good = R"("name":"A","volume":1,"on":false,"sel":0,"favorites":0,"zone":"")";
    // Reading stops at the first fault and gives no partial snapshot: a player with only name and
    // volume reports "on" and not the other missing fields. Types are strict too: 2.0 is refused
    // where a 32-bit integer is expected, although it is whole.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"{}", "missing field `players`"},
        {"[]", "invalid length 0, expected struct PushSnapshot with 1 element"},
        {"[[],1]", "invalid length 2, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct PushSnapshot"},
        {R"({"players":{}})", "invalid type: map, expected a sequence"},
        {R"({"players":[{"name":"A","volume":1}]})", "missing field `on`"},
        {R"({"players":[{"volume":1}]})", "missing field `name`"},
        {R"({"players":[["A",1,false,false,0,0,""]]})",
         "invalid length 7, expected struct PushPlayer with 8 elements"},
        {R"({"players":[["A",1,false,false,0,0,"",null,9]]})",
         "invalid length 9, expected fewer elements in array"},
        {R"({"players":["A"]})", "invalid type: string \"A\", expected struct PushPlayer"},
        {"{\"players\":[{" + good + R"(,"sel":2.0}]})", "invalid type: floating point `2.0`, expected u32"},
        {"{\"players\":[{" + good + R"(,"sel":-1}]})", "invalid value: integer `-1`, expected u32"},
        {"{\"players\":[{" + good + R"(,"favorites":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {"{\"players\":[{" + good + R"(,"justConnected":null}]})", "invalid type: null, expected a boolean"},
        {"{\"players\":[{" + good + R"(,"volume":"50"}]})", "invalid type: string \"50\", expected f64"},
        {"{\"players\":[{" + good + R"(,"on":null}]})", "invalid type: null, expected a boolean"},
        {"{\"players\":[{" + good + R"(,"take":{"label":"L","artist":"A","elapsedMs":1}}]})",
         "missing field `durationMs`"},
        {"{\"players\":[{" + good + R"(,"take":["L","A",1]}]})",
         "invalid length 3, expected struct PushTake with 4 elements"},
        {"{\"players\":[{" + good + R"(,"take":true}]})",
         "invalid type: boolean `true`, expected struct PushTake"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const auto r = ws::read_push_snapshot(json::parse(c.text));
        EXPECT_FALSE(r.snapshot);
        EXPECT_EQ(r.error, c.error);
    }
    // A value built in memory (not parsed) may hold a non-finite number; it never becomes a fader level.
    json inf =
        json::parse(R"({"players":[{"name":"A","volume":1,"on":false,"sel":0,"favorites":0,"zone":""}]})");
    // The other fields are valid, so the refusal can only come from the volume.
    inf["players"][0]["volume"] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(ws::read_push_snapshot(inf).snapshot);
}

// Card numbers are text keys in the reply, so they sort as text: 10, 11 and 12 come between 1 and
// 2.
TEST(WsApiFaders, TwelveCardsListInTextOrderOfTheirNumbers) {
    FakeServer f;
    const auto id = f.add_client();
    f.push(cards(12));
    const std::string reply = f.request(id, R"({"method":"get","path":"/audio/mixers/0/faders"})");
    std::vector<std::size_t> at;
    // The quotes and the colon belong to the search text; without them the search for 1 would also
    // find 10, 11 and 12.
    for (const char* key : {"\"1\":", "\"10\":", "\"11\":", "\"12\":", "\"2\":", "\"3\":", "\"9\":"}) {
        at.push_back(reply.find(key));
        ASSERT_NE(at.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << reply;
    EXPECT_NE(reply.find(R"("_percent":50.0,"_take":null,"_volume":0.5,"_zone":"Zone Card 3","fader":-6.0)"),
              std::string::npos);

    // Each snapshot replaces the whole state: cards that left are gone.
    f.push(cards(3));
    EXPECT_EQ(
        json::parse(f.request(id, R"({"method":"get","path":"/audio/mixers/0/faders"})"))["payload"].size(),
        3u);
    // An empty snapshot is valid and clears the list: the answer is a successful empty object, not
    // an error.
    f.push(ws::PushSnapshot{});
    EXPECT_EQ(f.request(id, R"({"method":"get","path":"/audio/mixers/0/faders"})"),
              R"({"method":"get","msgID":null,"path":"/audio/mixers/0/faders","payload":{},"success":true})");
}

// A level a surface wrote is reported back as written while the card stays at the percent it became.
TEST(WsApiFaders, WriteHoldReportsTheWrittenLevelUntilTheCardMoves) {
    // Returns the level, the percent and the factor as one text, so a single comparison shows
    // whether the level is held or computed.
    const auto fader_of = [](FakeServer& f, std::uint32_t id, int n) {
        const auto reply = json::parse(
            f.request(id, R"({"method":"get","path":"/audio/mixers/0/faders/)" + std::to_string(n) + "\"}"));
        return ws::dump_compact(reply["payload"]["fader"]) + " " +
               ws::dump_compact(reply["payload"]["_percent"]) + " " +
               ws::dump_compact(reply["payload"]["_volume"]);
    };
    {
        SCOPED_TRACE("top 0 dB");
        FakeServer f(0.0);
        const auto id = f.add_client();
        f.request(id, R"({"method":"auth","token":"secret"})");
        f.push(cards(3, 50));
        // -45 dB is a factor of 0.0056, or 0.56 %, and the event carries it as 1 %. Computed back,
        // 1 % would read -40.0, so the written level survives only through the hold.
        f.request(id, R"({"method":"set","path":"/audio/mixers/0/faders/2/fader","payload":-45.0})");
        ASSERT_EQ(f.events.take().at(0).second["value"], json(1.0));
        // The test plays the page here: it carries out the write by pushing card 2, at index 1,
        // with the percent from the event.
        auto s = cards(3, 50);
        s.players[1].volume = 1;
        f.push(s);
        EXPECT_EQ(fader_of(f, id, 2), "-45.0 1.0 0.01");
        // Pushing the same snapshot again does not use the hold up; only a change of percent ends
        // it.
        f.push(s);
        EXPECT_EQ(fader_of(f, id, 2), "-45.0 1.0 0.01");
        s.players[1].volume = 2;
        f.push(s);
        EXPECT_EQ(fader_of(f, id, 2), "-34.0 2.0 0.02");
        s.players[1].volume = 1;
        f.push(s);
        EXPECT_EQ(fader_of(f, id, 2), "-40.0 1.0 0.01");  // the hold went with the move to 2 %
    }
    {
        SCOPED_TRACE("top +10 dB");
        FakeServer f(10.0);
        const auto id = f.add_client();
        f.request(id, R"({"method":"auth","token":"secret"})");
        f.push(cards(1, 50));
        // -3.04 dB is 13.04 dB below the top, a factor of 0.2228, so the event carries 22 %.
        // Computed back, 22 % gives -3.15 dB, reported as -3.2.
        f.request(id, R"({"method":"set","path":"/audio/mixers/0/faders/1/fader","payload":-3.04})");
        ASSERT_EQ(f.events.take().at(0).second["value"], json(22.0));
        f.push(cards(1, 22));
        EXPECT_EQ(fader_of(f, id, 1).substr(0, 4), "-3.0");  // held to 0.1 dB; computed would be -3.2
    }
}

TEST(WsApiFaders, JustConnectedCardsRestateTheirLevelToEveryClient) {
    LogCapture log;
    FakeServer f;
    const auto writer = f.add_client();
    const auto other = f.add_client();
    for (const auto id : {writer, other}) {
        f.request(id, R"({"method":"auth","token":"secret"})");
    }
    f.push(cards(3, 50));
    f.request(writer, R"({"method":"subscribe","path":"/audio/mixers/0/faders"})");
    // The second client follows card 1 alone, so it can later show that the restated levels still
    // respect each client's subscription.
    f.request(other, R"({"method":"subscribe","path":"/audio/mixers/0/faders/1"})");
    // -6.34 dB is 48.2 %, which the page carries out as 48 %.
    f.request(writer, R"({"method":"set","path":"/audio/mixers/0/faders/3/fader","payload":-6.34})");
    auto s = cards(3, 50);
    s.players[2].volume = 48;  // the page carried the write out
    f.push(s, f.t0 + 100ms);
    // Makes sure the hold is in force first. Held and computed levels differ by a tenth, so the
    // later check can tell which one was sent.
    ASSERT_EQ(ws::dump_compact(f.server->current["3"]["fader"]), "-6.3");  // held, not the computed -6.4
    // Empties the queue, so the next drain holds only what the push with the connected cards
    // causes.
    f.drain(writer);

    s.players[0].justConnected = true;
    s.players[2].justConnected = true;
    f.push(s, f.t0 + 200ms);  // within the writer's move hold
    const auto updates = f.drain(writer);
    ASSERT_EQ(updates.size(), 1u);
    const json faders = json::parse(updates[0])["payload"]["audio"]["mixers"]["0"]["faders"];
    // Eleven is the number of fields in a complete fader object. Neither card's volume changed in
    // this push, so only the restating can bring the full object.
    EXPECT_EQ(faders["3"].size(), 11u) << updates[0];           // every field, the level included
    EXPECT_EQ(ws::dump_compact(faders["3"]["fader"]), "-6.4");  // computed: the hold is gone
    EXPECT_EQ(faders["1"].size(), 11u);
    // Card 2 neither changed nor connected, so it is left out of the update.
    EXPECT_FALSE(faders.contains("2"));
    {
        // write_hold belongs to the server and is read only under its mutex. The block releases
        // the lock before the test uses the server again.
        std::lock_guard lock(f.server->write_hold_mutex);
        EXPECT_TRUE(f.server->write_hold.empty());
    }
    EXPECT_TRUE(f.client_copy(writer).move_hold.empty());
    const auto other_updates = f.drain(other);
    ASSERT_EQ(other_updates.size(), 1u);
    EXPECT_EQ(json::parse(other_updates[0])["payload"]["audio"]["mixers"]["0"]["faders"].size(), 1u);

    std::vector<std::string> restated;
    for (const auto& line : log.lines()) {
        if (line.find("connected") != std::string::npos) restated.push_back(line);
    }
    // Both cards share one log line, and comparing the whole list shows that the earlier pushes
    // logged none.
    EXPECT_EQ(restated, std::vector<std::string>{
                            "ws-api: zone(s) [1, 3] connected \u2014 Sonos level restated to every client"});
}

TEST(WsApiFaders, PushWithoutRunningServerIsDropped) {
    Events events;
    ws::AppWsApi app;
    ws::apply_snapshot(app, cards(2));  // nothing runs: kept nowhere
    EXPECT_FALSE(ws::read_ws_api_status(app).running);

    // A server started afterwards shows no fader until the next push.
    const auto port = free_port();
    // nullopt means the server started. Reading faders needs no "auth", so the client below asks
    // straight away.
    ASSERT_EQ(ws::start_ws_api(events.emitter(), app, port, 0.0, "t"), std::nullopt);
    RawClient c;
    ASSERT_TRUE(c.open(port));
    EXPECT_EQ((*c.call({{"method", "get"}, {"path", "/audio/mixers/0/faders"}}))["payload"], json::object());
    // The same call that was dropped before the start now reaches the running server, and both
    // cards appear.
    ws::apply_snapshot(app, cards(2));
    EXPECT_EQ((*c.call({{"method", "get"}, {"path", "/audio/mixers/0/faders"}}))["payload"].size(), 2u);
    ws::stop_ws_api(app);
}
