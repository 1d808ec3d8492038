/*
 * Sends JSON requests to a server fixture as a numbered client and compares the reply text, the
 * events passed on, the log lines and the state left behind. A set request needs an authenticated
 * client and a value that can be translated before it is emitted as "ws-api:set"; a level write to
 * a pushed card also leaves a hold on the server and one on the client. Single faders can be read
 * or subscribed to only after a snapshot is pushed, so the tests push cards first. The path
 * parsers and the level translation are also called directly with tables of edge values.
 */
#include <gtest/gtest.h>

#include <regex>

#include "pellax_core/ws_api_json.hpp"
#include "ws_api_test_support.hpp"

using namespace ws_test;

namespace {

std::vector<std::string> lines_with(LogCapture& log, std::string_view part) {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Seven cards at 50 %, card 2 holding a take.
ws::PushSnapshot seven_cards() {
    // Faders count from 1 and players from 0, so players[1] is what a client reads as fader 2.
    // Fader 1 keeps no take, which lets the rows check the null payload as well.
    auto s = cards(7);
    s.players[1].take = ws::PushTake{"Song", "Band", 1000, 2000};
    return s;
}

}  // namespace

// Each row: a request, whether the client authenticated first, the exact reply, the event it emits (or none)
// and a log line it must write (or none of the "unknown" kind).
TEST(WsApiRequests, RepliesEventsAndLogLines) {
    // Reply keys come out sorted, so "error" leads and each prefix ends in a comma for the row to
    // continue. 1280 answers a set without authentication, 1281 a failed auth, 1203 an unknown
    // method or path and -32602 a set whose path or value is refused.
    const std::string E1203 = R"({"error":{"code":1203,"message":"invalid path"},)";
    const std::string E1280 = R"({"error":{"code":1280,"message":"authentication required"},)";
    const std::string E1281 = R"({"error":{"code":1281,"message":"authentication failed"},)";
    const std::string E32602 = R"({"error":{"code":-32602,"message":"invalid params"},)";
    const std::string F = "/audio/mixers/0/faders/";
    // One client runs through the rows in order, and its authentication carries over from row to
    // row, so a row cannot be moved freely. Set rows that expect 1280 must stay above the accepted
    // auth, and the other set rows below it. The set to /nowhere shows that authentication is
    // checked before the path.
    const struct {
        // What the table claims about the client at this point. It is compared with the real
        // course of the rows only for set requests.
        bool authenticated;
        std::string request;
        // Compared as exact text. The msgID is echoed whatever JSON it holds and is null when
        // absent; a path is echoed only when it is a string, and a method that is not a string
        // reads as "". An accepted payload comes back as sent, so -6.0 keeps its fraction and -120
        // gains none.
        std::string reply;
        // The event carries the translated value and not the one sent: -6.0 on fader 3 is passed
        // on as volume 50.0 and -120 as 0.0, while sel and on keep their integer and boolean.
        std::string event;  // compact payload of "ws-api:set", empty for none
        // Matched as part of a line. In the row with a newline in its path the log must show a
        // backslash and an n, so that one request cannot spread over two log lines.
        std::string log;    // a line that must appear, empty for no "unknown" line
    } rows[] = {
        {false, R"({"msgID":7,"method":"get","path":"/general/_maxwebsockets"})",
         R"({"method":"get","msgID":7,"path":"/general/_maxwebsockets","payload":10,"success":true})", "",
         ""},
        {false, R"({"method":"get","path":"/general/_api_version","msgID":"a"})",
         R"({"method":"get","msgID":"a","path":"/general/_api_version","payload":"1.0.0","success":true})",
         "", ""},
        {false, R"({"method":"get","path":"/general/_firmware_version"})",
         R"({"method":"get","msgID":null,"path":"/general/_firmware_version","payload":"35.0924","success":true})",
         "", ""},
        {false, R"({"method":"get","path":"/general/_systemfrequency"})",
         R"({"method":"get","msgID":null,"path":"/general/_systemfrequency","payload":48000,"success":true})",
         "", ""},
        {false, R"({"method":"fly"})", E1203 + R"("method":"fly","msgID":null,"success":false})", "", ""},
        {false, R"({"method":"GET","path":"/general"})",
         E1203 + R"("method":"GET","msgID":null,"path":"/general","success":false})", "", ""},
        {false, R"({})", E1203 + R"("method":"","msgID":null,"success":false})", "", ""},
        {false, R"({"method":5,"path":7,"msgID":{"b":1,"a":[1.0,null]}})",
         E1203 + R"("method":"","msgID":{"a":[1.0,null],"b":1},"success":false})", "", ""},
        {false, R"([1,2])", E1203 + R"("method":"","msgID":null,"success":false})", "", ""},
        {false, R"({"method":"set","path":"/audio/mixers/0/faders/1/on","payload":true})",
         E1280 + R"("method":"set","msgID":null,"path":"/audio/mixers/0/faders/1/on","success":false})", "",
         "ws control api: set refused, client 1 not authenticated"},
        {false, R"({"method":"set","path":"/nowhere","payload":1})",
         E1280 + R"("method":"set","msgID":null,"path":"/nowhere","success":false})", "", ""},
        {false, R"({"method":"auth","token":"wrong"})",
         E1281 + R"("method":"auth","msgID":null,"success":false})", "",
         "ws control api: auth refused from client 1"},
        {false, R"({"method":"auth","token":"secret","msgID":1})",
         R"({"method":"auth","msgID":1,"success":true})", "", "ws control api: auth accepted from client 1"},
        {true, R"({"method":"set","path":"/audio/mixers/0/faders/3/fader","payload":-6.0})",
         R"({"method":"set","msgID":null,"path":"/audio/mixers/0/faders/3/fader","payload":-6.0,"success":true})",
         R"({"key":"volume","player":3,"value":50.0})", "ws-api: client 1 set fader 3 volume = 50.0"},
        {true, R"({"method":"set","path":")" + F + R"(3/fader","payload":0.06})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/fader","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/fader","payload":0.05})",
         R"({"method":"set","msgID":null,"path":")" + F + R"(3/fader","payload":0.05,"success":true})",
         R"({"key":"volume","player":3,"value":100.0})", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/fader","payload":-120})",
         R"({"method":"set","msgID":null,"path":")" + F + R"(3/fader","payload":-120,"success":true})",
         R"({"key":"volume","player":3,"value":0.0})", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/fader","payload":"-6"})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/fader","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/sel","payload":2})",
         R"({"method":"set","msgID":null,"path":")" + F + R"(3/sel","payload":2,"success":true})",
         R"({"key":"sel","player":3,"value":2})", "ws-api: client 1 set fader 3 sel = 2"},
        {true, R"({"method":"set","path":")" + F + R"(3/sel","payload":2.0})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/sel","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/sel","payload":-1})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/sel","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/sel","payload":1e2})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/sel","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/on","payload":1})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/on","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/volume","payload":50})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/volume","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3","payload":true})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/","payload":true})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(3/fader/x","payload":-6})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(3/fader/x","success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(4294967296/on","payload":true})",
         E32602 + R"("method":"set","msgID":null,"path":")" + F + R"(4294967296/on","success":false})", "",
         ""},
        {true, R"({"method":"set","path":")" + F + R"(+03/on","payload":true})",
         R"({"method":"set","msgID":null,"path":")" + F + R"(+03/on","payload":true,"success":true})",
         R"({"key":"on","player":3,"value":true})", "ws-api: client 1 set fader 3 on = true"},
        {true, R"({"method":"set","path":")" + F + R"(0/on","payload":false})",
         R"({"method":"set","msgID":null,"path":")" + F + R"(0/on","payload":false,"success":true})",
         R"({"key":"on","player":0,"value":false})", ""},
        {true, R"({"method":"set","path":")" + F + R"(42/on","payload":true})",
         R"({"method":"set","msgID":null,"path":")" + F + R"(42/on","payload":true,"success":true})",
         R"({"key":"on","player":42,"value":true})", ""},
        {true, R"({"method":"auth","token":"nope"})",
         E1281 + R"("method":"auth","msgID":null,"success":false})", "", ""},
        {true, R"({"method":"set","path":")" + F + R"(1/on","payload":true})",  // still authenticated
         R"({"method":"set","msgID":null,"path":")" + F + R"(1/on","payload":true,"success":true})",
         R"({"key":"on","player":1,"value":true})", ""},
        {false, R"({"method":"get","path":")" + F + R"(7/meter"})",
         R"({"method":"get","msgID":null,"path":")" + F +
             R"(7/meter","payload":{"_input":[-160.0,-160.0]},)"
             R"("success":true})",
         "", ""},
        {false, R"({"method":"get","path":")" + F + R"(1/_take"})",
         R"({"method":"get","msgID":null,"path":")" + F + R"(1/_take","payload":null,"success":true})", "",
         ""},
        {false, R"({"method":"get","path":")" + F + R"(002/_take"})",
         R"({"method":"get","msgID":null,"path":")" + F +
             R"(002/_take","payload":{"artist":"Band","duration":2000,"elapsed":1000,"label":"Song"},"success":true})",
         "", ""},
        {false, R"({"method":"get","path":")" + F + R"(7/meter/_input"})",
         E1203 + R"("method":"get","msgID":null,"path":")" + F + R"(7/meter/_input","success":false})", "",
         ""},
        {false, R"({"method":"get","path":")" + F + R"(8"})",
         E1203 + R"("method":"get","msgID":null,"path":")" + F + R"(8","success":false})", "", ""},
        {false, R"({"method":"get","path":")" + F + R"(x"})",
         E1203 + R"("method":"get","msgID":null,"path":")" + F + R"(x","success":false})", "",
         "ws-api: client 1 asked for an unknown path /audio/mixers/0/faders/x"},
        {false, R"({"method":"get","path":")" + F + R"(4294967296"})",
         E1203 + R"("method":"get","msgID":null,"path":")" + F + R"(4294967296","success":false})", "",
         "ws-api: client 1 asked for an unknown path /audio/mixers/0/faders/4294967296"},
        {false, R"({"method":"get"})", E1203 + R"("method":"get","msgID":null,"success":false})", "",
         "ws-api: client 1 asked for an unknown path "},
        {false, R"({"method":"get","path":"/general/"})",
         E1203 + R"("method":"get","msgID":null,"path":"/general/","success":false})", "", ""},
        {false, R"({"method":"get","path":"/general/_uptime/"})",
         E1203 + R"("method":"get","msgID":null,"path":"/general/_uptime/","success":false})", "", ""},
        {false, R"({"method":"get","path":"/x\n[fake] line"})",
         E1203 + R"("method":"get","msgID":null,"path":"/x\n[fake] line","success":false})", "",
         "ws-api: client 1 asked for an unknown path /x\\n[fake] line"},
        {false, R"({"method":"subscribe","path":")" + F + R"(03"})",
         E1203 + R"("method":"subscribe","msgID":null,"path":")" + F + R"(03","success":false})", "",
         "ws-api: client 1 tried to subscribe to unknown /audio/mixers/0/faders/03"},
        {false, R"({"method":"unsubscribe","path":"/general/nothing/"})",
         E1203 + R"("method":"unsubscribe","msgID":null,"path":"/general/nothing/","success":false})", "",
         "ws-api: client 1 tried to subscribe to unknown /general/nothing"},
        {false, R"({"method":"subscribe","path":")" + F + R"(3"})",
         R"({"method":"subscribe","msgID":null,"path":")" + F + R"(3","success":true})", "", ""},
    };
    LogCapture log;
    FakeServer f;
    // Pushed before the client joins, so the get rows find faders 1 to 7, and 8 is the first
    // unknown one.
    f.push(seven_cards());
    bool authenticated = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        if (row.request.find(R"("set")") != std::string::npos) {
            // Guards the table itself: a set row placed on the wrong side of the accepted auth
            // stops the test here instead of failing later with a puzzling reply.
            ASSERT_EQ(row.authenticated, authenticated);
        }
        const std::uint32_t id = 1;
        // Adds the client on the first pass only. The expected log lines name client 1, so the id
        // is fixed and no second client may join.
        if (f.outboxes.empty()) f.add_client();
        // Cleared for each row, because the check below wants exactly one matching line and
        // earlier rows write similar ones.
        log.sink->clear();
        EXPECT_EQ(f.request(id, row.request), row.reply);
        // Taken on each row, also where none is expected, so that a stray event is blamed on the
        // request that caused it.
        const auto events = f.events.take();
        if (row.event.empty()) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].first, "ws-api:set");
            EXPECT_EQ(ws::dump_compact(events[0].second), row.event);
        }
        if (!row.log.empty()) {
            EXPECT_EQ(lines_with(log, row.log).size(), 1u) << "missing log line: " << row.log;
        } else {
            EXPECT_TRUE(lines_with(log, "unknown").empty());
        }
        // A later failed auth does not take the authentication away, hence the "or". The accepted
        // row is recognised by its whole reply, msgID 1 included; with another msgID this flag
        // would stay false and the next set row would stop at the ASSERT above.
        authenticated = authenticated || row.reply == R"({"method":"auth","msgID":1,"success":true})";
    }
}

// Such a text has no msgID or method that could be echoed, so the client gets silence and not an
// error reply. A text that parses but makes no sense, such as [1,2], is answered with 1203.
TEST(WsApiRequests, TextThatIsNotJsonOrNestsTooDeepGetsNoReply) {
    FakeServer f;
    const auto id = f.add_client();
    for (const std::string& text : {std::string("hello"), std::string(""), std::string("{\"method\":\"get\""),
                                    "{\"msgID\":" + std::string(129, '[') + std::string(129, ']') + "}",
                                    std::string(600000, '[') + std::string(600000, ']')}) {
        // Handed straight to handle_message, after which an empty outbox proves that nothing was
        // queued for the client.
        ws::handle_message(f.emitter, *f.server, id, text, f.t0);
        // Only the start of the text is shown on failure, since the longest one has 1200000
        // characters.
        EXPECT_TRUE(f.drain(id).empty()) << text.substr(0, 40);
    }
    // The enclosing object counts as one level: 127 arrays inside it make 128, which is still
    // answered and echoed in full. The 129 arrays above make 130 and are dropped.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(f.request(id, R"({"method":"fly","msgID":)" + deep + "}"),
              R"({"error":{"code":1203,"message":"invalid path"},"method":"fly","msgID":)" + deep +
                  R"(,"success":false})");
}

TEST(WsApiRequests, AuthNeedsAConfiguredTokenAndNeverLogsIt) {
    LogCapture log;
    {
        FakeServer f(0.0, "");
        const auto id = f.add_client();
        for (const char* request : {R"({"method":"auth"})", R"({"method":"auth","token":""})",
                                    R"({"method":"auth","token":null})"}) {
            EXPECT_EQ(json::parse(f.request(id, request))["error"]["code"], 1281) << request;
        }
        // No auth has succeeded in this block, so the write is refused with 1280. That code
        // differs from the 1281 of a failed auth, so a client can tell the two apart.
        EXPECT_EQ(
            json::parse(f.request(
                id,
                R"({"method":"set","path":"/audio/mixers/0/faders/1/on","payload":true})"))["error"]["code"],
            1280);
    }
    {
        FakeServer f(0.0, "Tok-7f3e-Secret");
        const auto id = f.add_client();
        // Three near misses: other letter case, a trailing space and a lost last character. The
        // token must match as a whole, byte for byte, with no trimming.
        for (const char* request : {R"({"method":"auth","token":"tok-7f3e-secret"})",
                                    R"({"method":"auth","token":"Tok-7f3e-Secret "})",
                                    R"({"method":"auth","token":"Tok-7f3e-Secre"})"}) {
            EXPECT_EQ(json::parse(f.request(id, request))["error"]["code"], 1281) << request;
        }
        // Refused attempts leave the flag unset, and they do not stop the right token from being
        // accepted afterwards.
        EXPECT_FALSE(f.client_copy(id).authenticated);
        EXPECT_EQ(f.request(id, R"({"method":"auth","token":"Tok-7f3e-Secret"})"),
                  R"({"method":"auth","msgID":null,"success":true})");
        EXPECT_TRUE(f.client_copy(id).authenticated);
    }
    const auto lines = log.lines();
    // Checked first, because the loop below would also pass if nothing had been captured.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // The fragment looked for occurs in the right token and in the three wrong ones, so a log
        // line that quotes either kind fails. The capture spans both blocks.
        EXPECT_EQ(line.find("7f3e"), std::string::npos) << line;
    }
}

// The server keeps write_hold by fader number, with the level in dB and in percent; each client
// keeps move_hold, the time of its own last write to a fader. Both are filled by a successful
// level write, and neither may be touched by a refused one.
TEST(WsApiRequests, LevelWriteSetsBothHoldsAndAFailedRequestChangesNothing) {
    FakeServer f;
    f.push(cards(3));
    const auto id = f.add_client();
    f.request(id, R"({"method":"auth","token":"secret"})");
    // Two ways to fail: 0.06 lies above the 0.05 margin over the top, and "volume" is the name
    // used in events, not a field that can be set.
    f.request(id, R"({"method":"set","path":"/audio/mixers/0/faders/3/fader","payload":0.06})");
    f.request(id, R"({"method":"set","path":"/audio/mixers/0/faders/3/volume","payload":-6})");
    {
        // The inner block gives the mutex back before the next request, whose handling changes
        // this same map.
        std::lock_guard lock(f.server->write_hold_mutex);
        EXPECT_TRUE(f.server->write_hold.empty());
    }
    EXPECT_TRUE(f.client_copy(id).move_hold.empty());
    EXPECT_TRUE(f.events.take().empty());

    // A time other than t0, so that the check on move_hold shows the time of the request being
    // stored and not the start of the server.
    const auto now = f.t0 + 3s;
    f.request(id, R"({"method":"set","path":"/audio/mixers/0/faders/3/fader","payload":-6.04})", now);
    {
        std::lock_guard lock(f.server->write_hold_mutex);
        ASSERT_EQ(f.server->write_hold.count(3), 1u);
        // The held level is rounded to tenths: -6.04 is held as -6.0. The percent is a whole
        // number as well, 49.9 rounded to 50.
        EXPECT_EQ(f.server->write_hold[3].db, -6.0);
        EXPECT_EQ(f.server->write_hold[3].percent, 50.0);
    }
    EXPECT_EQ(f.client_copy(id).move_hold.at(3), now);

    // A level so large that ten times it overflows is held as silence, never as a non-finite number.
    f.request(id, R"({"method":"set","path":"/audio/mixers/0/faders/2/fader","payload":-1.7e308})");
    // Two events are waiting, one for fader 3 and one for fader 2, so the last one is read. The
    // huge negative level ends as volume 0.0.
    EXPECT_EQ(ws::dump_compact(f.events.take().back().second), R"({"key":"volume","player":2,"value":0.0})");
    // Plays the page's answer to that event, a snapshot in which card 2 stands at volume 0.
    auto s = cards(3);
    s.players[1].volume = 0;
    f.push(s);
    // The published value must be a finite level; an infinite one would come out as null. The
    // state is keyed by the fader number as text, hence "2".
    EXPECT_EQ(ws::dump_compact(f.server->current["2"]["fader"]), "-160.0");
}

// A level write to a fader the page has not pushed is answered and passed on like any other, but holds
// nothing: no card stands behind it for a hold to keep.
TEST(WsApiRequests, LevelWriteBeyondThePushedCardsLeavesNoHold) {
    FakeServer f;
    f.push(cards(3));
    const auto id = f.add_client();
    f.request(id, R"({"method":"auth","token":"secret"})");
    // With three cards pushed, only faders 1 to 3 can be held. The rows take both edges of that
    // range, the number just outside each of them and the largest 32-bit number.
    const struct {
        std::uint32_t fader;
        bool held;
    } rows[] = {{0, false}, {1, true}, {3, true}, {4, false}, {42, false}, {4294967295u, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fader);
        const std::string path = "/audio/mixers/0/faders/" + std::to_string(row.fader) + "/fader";
        // The reply is the same for held and unheld faders, so a client cannot learn from it
        // whether a card exists.
        EXPECT_EQ(f.request(id, R"({"method":"set","path":")" + path + R"(","payload":-6.0})"),
                  R"({"method":"set","msgID":null,"path":")" + path + R"(","payload":-6.0,"success":true})");
        const auto events = f.events.take();
        ASSERT_EQ(events.size(), 1u);
        // The number goes out unchanged, even 0 and 4294967295; it is up to the receiver of the
        // event to match it to a card.
        EXPECT_EQ(events[0].second["player"], row.fader);
        {
            std::lock_guard lock(f.server->write_hold_mutex);
            // Only the row's own number is counted, since the holds of earlier rows are still in
            // the map. The fader numbers must therefore stay distinct.
            EXPECT_EQ(f.server->write_hold.count(row.fader), row.held ? 1u : 0u);
        }
        EXPECT_EQ(f.client_copy(id).move_hold.count(row.fader), row.held ? 1u : 0u);
    }
}

TEST(WsApiRequests, DbToPercentAtBothTops) {
    // The percent is 100 * 10^((db - top) / 20), rounded to a whole number. For -6 that is 50.1
    // and so 50 with the top at 0, but 15.8 and so 16 with the top at 10. Silence begins where the
    // result falls below a half: -46.02 still gives 1, -46.03 gives 0. From the top down to 0.1
    // below it the result is 100, although -0.1 alone would compute to 98.9.
    const struct {
        double db;
        double top0;  // -1: refused
        double top10;
    } rows[] = {
        {0.06, -1, 32},       {0.05, 100, 32}, {-0.1, 100, 31}, {-0.100000001, 100, 31},
        {-0.1000001, 99, 31}, {-0.11, 99, 31}, {-0.2, 98, 31},  {4, -1, 50},
        {0, 100, 32},         {-2, 79, 25},    {-3, 71, 22},    {-6, 50, 16},
        {-12, 25, 8},         {-20, 10, 3},    {-40, 1, 0},     {-45, 1, 0},
        {-46.02, 1, 0},       {-46.03, 0, 0},  {-99.99, 0, 0},  {-100, 0, 0},
        {-1e300, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.db);
        // The third argument is the top of the fader scale in dB, the level that stands for 100
        // percent.
        const auto at0 = ws::translate_write("fader", json(row.db), 0.0);
        if (row.top0 < 0) {
            EXPECT_FALSE(at0);
        } else {
            ASSERT_TRUE(at0);
            // Compared as text to pin the type too: the value must be a double, so 100.0 passes
            // and an integer 100 would not.
            EXPECT_EQ(ws::dump_compact(at0->value), ws::dump_compact(json(row.top0)));
        }
        const auto at10 = ws::translate_write("fader", json(row.db), 10.0);
        // The highest row is 4, well below a top of 10, so no row is refused here.
        ASSERT_TRUE(at10);
        EXPECT_EQ(at10->value.get<double>(), row.top10);
    }
    // Relative to the top of +10 dB: the same band and margin.
    const struct {
        double db;
        double percent;  // -1: refused
    } top10_edges[] = {{10.06, -1},        {10.05, 100},    {9.9, 100},
                       {9.899999999, 100}, {9.8999999, 99}, {9.89, 99}};
    // Subtracting the top leaves rounding errors: 10.05 - 10 is slightly more than 0.05 in a
    // double. The limits therefore need a small tolerance, wide enough for 9.899999999 to count as
    // 9.9 but too narrow for 9.8999999.
    for (const auto& row : top10_edges) {
        SCOPED_TRACE(row.db);
        const auto w = ws::translate_write("fader", json(row.db), 10.0);
        if (row.percent < 0) {
            EXPECT_FALSE(w);
        } else {
            ASSERT_TRUE(w);
            EXPECT_EQ(w->value.get<double>(), row.percent);
        }
    }
}

TEST(WsApiRequests, FaderPathsReadUnsignedNumbers) {
    // The whole rest of the path must be one number that fits 32 bits. One plus sign, leading
    // zeros and a trailing slash are accepted; a minus, a space, a second plus, a character
    // outside ASCII or a further path part are not.
    const struct {
        const char* path;
        // The number in plain decimal text, so "+007/" and "7" lead to the same key, the form in
        // which the server's state is indexed. Without a value the path names no fader.
        std::optional<std::string> key;
    } faders[] = {
        {"/audio/mixers/0/faders/3", "3"},         {"/audio/mixers/0/faders/+007/", "7"},
        {"/audio/mixers/0/faders/0", "0"},         {"/audio/mixers/0/faders/4294967295", "4294967295"},
        {"/audio/mixers/0/faders/4294967296", {}}, {"/audio/mixers/0/faders/-1", {}},
        {"/audio/mixers/0/faders/+", {}},          {"/audio/mixers/0/faders/++3", {}},
        {"/audio/mixers/0/faders/ 3", {}},         {"/audio/mixers/0/faders/3/on", {}},
        {"/audio/mixers/0/faders/", {}},           {"/audio/mixers/0/faders", {}},
        {"/audio/mixers/1/faders/3", {}},          {"/audio/mixers/0/faders/\xd9\xa3", {}},
    };
    for (const auto& c : faders) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ws::parse_fader_path(c.path), c.key);
    }
    using Field = std::optional<std::pair<std::uint32_t, std::string>>;
    // Here a slash after the number is required, and what follows is returned as it stands, even
    // when empty or holding more slashes. Whether such a field exists is not decided here: a set
    // to "3/" or "3/fader/x" parses and is refused afterwards.
    const struct {
        const char* path;
        Field field;
    } fields[] = {
        {"/audio/mixers/0/faders/+03/fader", std::make_pair(3u, std::string("fader"))},
        {"/audio/mixers/0/faders/3/", std::make_pair(3u, std::string())},
        {"/audio/mixers/0/faders/3/meter/_input", std::make_pair(3u, std::string("meter/_input"))},
        {"/audio/mixers/0/faders/3", std::nullopt},
        {"/audio/mixers/0/faders//on", std::nullopt},
        {"/audio/mixers/0/faders/x/on", std::nullopt},
    };
    for (const auto& c : fields) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ws::parse_fader_field_path(c.path), c.field);
    }
}

TEST(WsApiRequests, SubscriptionsNeedAnExistingPathAndHoldItOnce) {
    FakeServer f;
    const auto id = f.add_client();
    // Sends the request and reduces the reply to its success flag. The path is pasted into the
    // JSON unescaped, so it must hold no quotes or backslashes.
    const auto ok = [&](const std::string& method, const std::string& path) {
        return json::parse(
                   f.request(id, R"({"method":")" + method + R"(","path":")" + path + "\"}"))["success"]
            .get<bool>();
    };
    EXPECT_FALSE(ok("subscribe", "/audio/mixers/0/faders/1"));  // nothing pushed yet
    // The list of faders exists even while it is empty, and trailing slashes are trimmed before
    // the lookup.
    EXPECT_TRUE(ok("subscribe", "/audio/mixers/0/faders//"));
    f.push(cards(3));
    f.drain(id);  // the update of the faders subscribed to
    EXPECT_TRUE(ok("subscribe", "/general/"));
    EXPECT_TRUE(ok("subscribe", "/general/_uptime"));
    EXPECT_FALSE(ok("subscribe", "/general/_nothing"));
    // Trimming leaves nothing of this path, and nothing cannot be subscribed to.
    EXPECT_FALSE(ok("subscribe", "////"));
    // Subscription paths are looked up as text, so the fader must be written as its key, "3". A
    // get is more lenient and reads 002 as fader 2.
    EXPECT_FALSE(ok("subscribe", "/audio/mixers/0/faders/03"));
    EXPECT_FALSE(ok("subscribe", "/audio/mixers/0/faders/+3"));
    // A subscription reaches a field of a fader but nothing inside that field.
    EXPECT_FALSE(ok("subscribe", "/audio/mixers/0/faders/3/_take/label"));
    EXPECT_FALSE(ok("subscribe", "/audio/mixers/0/faders/3/nothing"));
    EXPECT_TRUE(ok("subscribe", "/audio/mixers/0/faders/3"));
    // With the slash trimmed this is the path of the line before. Asking twice succeeds, but the
    // list below holds it once.
    EXPECT_TRUE(ok("subscribe", "/audio/mixers/0/faders/3/"));
    EXPECT_TRUE(ok("subscribe", "/audio/mixers/0/faders/2/fader"));
    // The list keeps the trimmed paths in the order in which they were first requested; refused
    // ones leave no trace.
    EXPECT_EQ(f.client_copy(id).subscriptions,
              (std::vector<std::string>{"/audio/mixers/0/faders", "/general", "/general/_uptime",
                                        "/audio/mixers/0/faders/3", "/audio/mixers/0/faders/2/fader"}));
    EXPECT_TRUE(ok("unsubscribe", "/audio/mixers/0/faders/3"));
    EXPECT_TRUE(ok("unsubscribe", "/audio/mixers/0/faders/1"));  // subscribable, never subscribed
    // Removes the exact path only: "/general/_uptime" lies below it and stays subscribed.
    EXPECT_TRUE(ok("unsubscribe", "/general"));
    // A fader that left the cards cannot be unsubscribed until it is back.
    f.push(cards(1));
    EXPECT_FALSE(ok("unsubscribe", "/audio/mixers/0/faders/2/fader"));
    // The subscription to fader 2 outlives its card, since neither the smaller snapshot nor the
    // refused request removes it.
    EXPECT_EQ(f.client_copy(id).subscriptions,
              (std::vector<std::string>{"/audio/mixers/0/faders", "/general/_uptime",
                                        "/audio/mixers/0/faders/2/fader"}));
}

TEST(WsApiRequests, GeneralValues) {
    FakeServer f;
    const auto first = f.add_client();
    // The time is passed in with each request, so uptime can be tested without waiting.
    const auto general = [&](std::uint32_t id, ws::Clock::time_point now) {
        return json::parse(f.request(id, R"({"method":"get","path":"/general"})", now))["payload"];
    };
    auto g = general(first, f.t0 + 90700ms);
    EXPECT_EQ(g["_activewebsockets"], 1);
    // Uptime counts whole seconds since t0 and drops the rest: 90.7 seconds read as 90, not 91.
    EXPECT_EQ(g["_uptime"], 90);
    EXPECT_EQ(g["_maxwebsockets"], 10);
    // regex_match must cover the whole string, so the serial is exactly the prefix and 24
    // lower-case hex digits.
    EXPECT_TRUE(std::regex_match(g["_hardwareserial"].get<std::string>(), std::regex("TAMX[0-9a-f]{24}")));
    std::vector<std::string> keys;
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    // The complete list, so a value added to or dropped from /general fails here until the list is
    // changed with it. It is in alphabetical order because json sorts its keys.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"_activewebsockets", "_api_version", "_firmware_version",
                                        "_hardwareserial", "_maxwebsockets", "_systemfrequency", "_uptime"}));
    const auto second = f.add_client();
    // The count belongs to the server and covers both clients, whichever of them asks.
    EXPECT_EQ(general(second, f.t0 - 5s)["_activewebsockets"], 2);
    EXPECT_EQ(general(second, f.t0 - 5s)["_uptime"], 0);  // a clock that went back reads 0
}
