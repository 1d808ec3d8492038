// The speaker simulator checked with plain sockets, independently of the product's HTTP client.
#include "pellax_testing/speaker_sim.hpp"

#include "pellax_testing/speaker_sim_household.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace pellax_testing {
namespace {

// Checks the simulator over real TCP connections, comparing what arrives on the wire with what the
// simulator's own accessors report. Each test builds its own simulator and adds speakers; most
// then send complete HTTP requests through round_trip, with post writing the SOAP ones. Steps
// within a test build on each other: state, recorded requests and answers set for a speaker carry
// over to the next request, so their order matters. The test of a hanging connection opens its own
// socket, because its client end must outlive the simulator.
struct Exchange {
    std::string response;
    bool closed_by_peer = false;  // false: the read timed out instead
};

// Sends `request` to address:1400 and reads until the peer closes or 3 s pass without data.
Exchange round_trip(const std::string& address, const std::string& request) {
    // A failed connect returns this untouched: empty response, closed_by_peer false. The offline
    // check in FaultsShapeTheAnswer relies on the empty text.
    Exchange out;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(SPEAKER_PORT);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // The limit holds for each recv, not for the whole exchange, so a slow answer may take longer
    // than 3 s as long as no single gap does.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return out;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it SIGPIPE
    // would end the whole test program.
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close. A negative result, such as the timeout, leaves the flag false,
        // and the bytes read so far are kept in both cases.
        if (n == 0) out.closed_by_peer = true;
        if (n <= 0) break;
        out.response.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// The arguments go into the envelope as they are, so callers pass well-formed, already escaped
// XML. The action is named twice, in the body element and after the # of the SOAPACTION header.
std::string post(std::string_view path, std::string_view urn, std::string_view action,
                 std::string_view args) {
    std::string body =
        R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:)" +
        std::string(action) + " xmlns:u=\"" + std::string(urn) + "\">" + std::string(args) +
        "</u:" + std::string(action) + "></s:Body></s:Envelope>";
    // Content-Length counts the finished body's bytes, which is why the body is built first. No
    // header asks for the connection to be closed: round_trip ends early only because the
    // simulator closes it.
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nSOAPACTION: \"" + std::string(urn) + "#" +
           std::string(action) + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr std::string_view RC = "/MediaRenderer/RenderingControl/Control";
constexpr std::string_view RC_URN = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr std::string_view AV_URN = "urn:schemas-upnp-org:service:AVTransport:1";

TEST(SpeakerSim, AutomaticAddressesAreDistinctAndAFixedAddressInUseIsRefused) {
    SpeakerSim sim;
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        auto* s = sim.add();
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->address().starts_with("127.1.")) << s->address();
        // insert reports false in `second` for a value already in the set, which is how a repeated
        // address shows up.
        EXPECT_TRUE(seen.insert(s->address()).second) << "address handed out twice: " << s->address();
    }
    SpeakerSim other;
    // The first simulator is still alive here and holds the address, so the second one must get
    // null instead of a speaker.
    EXPECT_EQ(other.add({.address = *seen.begin()}), nullptr);
}

TEST(SpeakerSim, AnswersTheDescriptionAndClosesTheConnection) {
    SpeakerSim sim;
    auto* s = sim.add({.room_name = "Studio A"});
    ASSERT_NE(s, nullptr);
    auto got = round_trip(s->address(), "GET /xml/device_description.xml HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(got.closed_by_peer);
    EXPECT_TRUE(got.response.starts_with("HTTP/1.1 200 OK\r\n")) << got.response;
    EXPECT_NE(got.response.find("<UDN>uuid:" + s->uuid() + "</UDN>"), std::string::npos);
    EXPECT_NE(got.response.find("<roomName>Studio A</roomName>"), std::string::npos);
    // No uuid was given to add, so the speaker has the one derived from its address.
    EXPECT_EQ(s->uuid(), default_uuid(s->address()));

    auto missing = round_trip(s->address(), "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(missing.response.starts_with("HTTP/1.1 404")) << missing.response;
    // The path answered with 404 is recorded too. The size is asserted before the element access
    // below, which would be undefined on an empty list.
    ASSERT_EQ(s->requests().size(), 2u);
    EXPECT_EQ(s->requests()[0].method, "GET");
    // For a GET the recorded action is the path itself, and the list keeps the order of arrival.
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"/xml/device_description.xml", "/nothing"}));
}

TEST(SpeakerSim, ActionsChangeStateAndAreRecorded) {
    SpeakerSim sim;
    auto* s = sim.add();
    ASSERT_NE(s, nullptr);
    auto set = round_trip(s->address(), post(RC, RC_URN, "SetVolume",
                                             "<InstanceID>0</InstanceID><Channel>Master</Channel>"
                                             "<DesiredVolume>37</DesiredVolume>"));
    EXPECT_TRUE(set.response.starts_with("HTTP/1.1 200")) << set.response;
    // The change is checked twice: here in the simulator's state, then through GetVolume as a
    // client would see it.
    EXPECT_EQ(s->state().volume, 37);
    auto get = round_trip(
        s->address(), post(RC, RC_URN, "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>"));
    EXPECT_NE(get.response.find("<CurrentVolume>37</CurrentVolume>"), std::string::npos) << get.response;

    // The URN must belong to the path, and a refused action changes nothing.
    auto wrong = round_trip(s->address(), post(RC, AV_URN, "SetVolume",
                                               "<InstanceID>0</InstanceID><Channel>Master</Channel>"
                                               "<DesiredVolume>5</DesiredVolume>"));
    EXPECT_TRUE(wrong.response.starts_with("HTTP/1.1 500")) << wrong.response;
    EXPECT_EQ(s->state().volume, 37);

    auto requests = s->requests();
    // Two accepted calls and the refused one: a request is recorded whatever its answer is.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].action, "SetVolume");
    EXPECT_EQ(requests[0].soap_action, std::string(RC_URN) + "#SetVolume");
    EXPECT_NE(requests[0].body.find("<DesiredVolume>37</DesiredVolume>"), std::string::npos);
    // The simulator's own list covers its speakers; with a single speaker it has the same three
    // entries.
    EXPECT_EQ(sim.requests().size(), 3u);

    // The observer sees every request, also when the simulator keeps none.
    std::atomic<int> seen{0};
    // The comparison adds 1 for GetVolume and 0 for anything else. The counter is atomic because
    // the observer may run on a thread other than the test's.
    sim.set_request_observer([&](const Request& r) { seen += r.action == "GetVolume"; });
    sim.keep_requests(false);
    round_trip(s->address(),
               post(RC, RC_URN, "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>"));
    EXPECT_EQ(seen, 1);
    // Three requests were on record before, so this also shows that switching the record off drops
    // the old ones.
    EXPECT_TRUE(sim.requests().empty());
    // `seen` is declared after `sim` and is destroyed before it, so the observer that refers to it
    // has to go first.
    sim.set_request_observer(nullptr);
}

TEST(SpeakerSim, FaultsShapeTheAnswer) {
    SpeakerSim sim;
    auto* s = sim.add();
    ASSERT_NE(s, nullptr);
    const std::string get = "GET /xml/device_description.xml HTTP/1.1\r\nHost: x\r\n\r\n";

    // Limited to one use, so the second request below gets the normal answer again without
    // clear_answers.
    s->answer("/xml/device_description.xml", {.status = 503, .times = 1});
    EXPECT_TRUE(round_trip(s->address(), get).response.starts_with("HTTP/1.1 503"));
    EXPECT_TRUE(round_trip(s->address(), get).response.starts_with("HTTP/1.1 200"))
        << "times = 1 applies once";

    // No `times` here, so the answer stays in force until the next one set for the same key takes
    // its place.
    s->answer(ANY_REQUEST, {.raw = "not http at all"});
    EXPECT_EQ(round_trip(s->address(), get).response, "not http at all");

    s->answer(ANY_REQUEST, {.drop_after = 10});
    auto dropped = round_trip(s->address(), get);
    // The cut counts from the start of the response, status line included: ten bytes of a normal
    // answer are just "HTTP/1.1 2".
    EXPECT_EQ(dropped.response.size(), 10u);
    EXPECT_TRUE(dropped.closed_by_peer);

    s->answer(ANY_REQUEST, {.chunk_size = 16});
    auto chunked = round_trip(s->address(), get);
    EXPECT_NE(chunked.response.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // The CRLF that ends the last data chunk, then the zero-length chunk and the blank line that
    // finish a chunked body.
    EXPECT_TRUE(chunked.response.ends_with("\r\n0\r\n\r\n"));

    s->answer(ANY_REQUEST, {.trickle = std::chrono::milliseconds(1), .trickle_bytes = 50});
    auto trickled = round_trip(s->address(), get);
    // The closing root tag is at the document's end, so finding it means the slow answer arrived
    // whole.
    EXPECT_NE(trickled.response.find("</root>"), std::string::npos);

    s->answer(ANY_REQUEST, {.oversize = 3 * 1024 * 1024 + 7});
    auto big = round_trip(s->address(), get);
    auto head_end = big.response.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Subtracting the head and its four-byte blank line leaves the body: 3 * 1048576 + 7 = 3145735
    // bytes.
    EXPECT_EQ(big.response.size() - head_end - 4, 3u * 1024 * 1024 + 7);

    // Otherwise the oversize answer would still be in force when the speaker comes back online.
    s->clear_answers();
    ASSERT_TRUE(s->set_online(false));
    EXPECT_TRUE(round_trip(s->address(), get).response.empty()) << "an offline speaker refuses connections";
    ASSERT_TRUE(s->set_online(true));
    EXPECT_TRUE(round_trip(s->address(), get).response.starts_with("HTTP/1.1 200"));
}

TEST(SpeakerSim, StopsWhileAConnectionHangs) {
    std::string address;
    // Opened outside the block so that it survives the simulator and can observe the close
    // afterwards.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        SpeakerSim sim;
        auto* s = sim.add();
        ASSERT_NE(s, nullptr);
        address = s->address();
        s->answer(ANY_REQUEST, {.hang = true});
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(SPEAKER_PORT);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        std::string req = "GET / HTTP/1.1\r\n\r\n";
        // The loop below waits until the request is on record, so the destructor meets a
        // connection that is already hanging, not one still unread.
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        while (s->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }  // the client still holds its end: the destructor must end the hanging connection itself
    char c;
    // Zero means an orderly close with no answer sent. This socket has no receive timeout, so a
    // connection left open would block here instead of failing.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "the simulator closed the connection";
    close(fd);
}

// The text of the first <name> element of an answer, "" when there is none.
std::string element_text(const std::string& answer, const std::string& name) {
    // The closing bracket is part of the search, so "Track" does not match <TrackURI>. An opening
    // tag with attributes is not found either.
    auto open = answer.find("<" + name + ">");
    if (open == std::string::npos) return "";
    // Skips the name and its two brackets: 7 characters for <Track>. If the closing tag is
    // missing, the count below becomes huge and substr returns the rest of the answer.
    open += name.size() + 2;
    return answer.substr(open, answer.find("</" + name + ">", open) - open);
}

TEST(SpeakerSim, LivePlayAnswersAtRealSizesAndPlaysOnAtATracksEnd) {
    SpeakerSim sim;
    std::vector<Speaker*> speakers;
    for (int i = 0; i < 4; ++i) speakers.push_back(sim.add());
    ASSERT_EQ(std::count(speakers.begin(), speakers.end(), nullptr), 0);
    play_live(sim, 3, 7);

    const std::string_view av = "/MediaRenderer/AVTransport/Control";
    const struct {
        std::string_view path, urn, action, args;
    } poll[] = {{av, AV_URN, "GetTransportInfo", "<InstanceID>0</InstanceID>"},
                {av, AV_URN, "GetPositionInfo", "<InstanceID>0</InstanceID>"},
                {RC, RC_URN, "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
                {RC, RC_URN, "GetMute", "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
                {av, AV_URN, "GetMediaInfo", "<InstanceID>0</InstanceID>"}};
    std::set<std::string> titles;
    for (auto* s : speakers) {
        for (const auto& c : poll) {
            auto got = round_trip(s->address(), post(c.path, c.urn, c.action, c.args));
            EXPECT_NE(got.response.find(" 200 OK"), std::string::npos) << c.action;
            // The body's size alone, without the head and the four bytes of the blank line; the
            // bounds below apply to that.
            const auto body = got.response.size() - got.response.find("\r\n\r\n") - 4;
            EXPECT_GE(body, 280u) << c.action;
            EXPECT_LE(body, 1600u) << c.action;
        }
        const auto st = s->state();
        EXPECT_EQ(st.transport_state, "PLAYING");
        EXPECT_TRUE(st.position_advances);
        EXPECT_EQ(st.queue.size(), 3u);
        // Equal metadata collapses in the set, so its final size equals the number of speakers
        // only if they all differ.
        titles.insert(st.track_metadata);
    }
    EXPECT_EQ(titles.size(), speakers.size()) << "every speaker plays tracks of its own";

    // 100 ms before its track's end; 300 ms later the next track (the first after the last) plays from its start.
    auto& s = *speakers[0];
    // A copy from before the jump: the expected next track is worked out from its number and
    // queue, which later changes do not touch.
    const auto before = s.state();
    const auto duration = before.track_duration;
    // Reads the duration as H:MM:SS and ignores the hour. "0:03:25" gives 3 and 25, so the
    // position below becomes 205000 - 100 = 204900 ms.
    const int minutes = std::stoi(duration.substr(2, 2)), seconds = std::stoi(duration.substr(5, 2));
    s.update([&](SpeakerState& st) { st.position_ms = (minutes * 60 + seconds) * 1000 - 100; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto got = round_trip(s.address(), post(av, AV_URN, "GetPositionInfo", "<InstanceID>0</InstanceID>"));
    // Track numbers start at 1 and wrap within the queue of three: 1 gives 2, 2 gives 3, 3 gives
    // 1. The queue index is one less.
    const auto next = before.track_number % 3 + 1;
    EXPECT_EQ(element_text(got.response, "Track"), std::to_string(next));
    // element_text returns the raw XML text, so the expected URI is escaped before the comparison.
    EXPECT_EQ(element_text(got.response, "TrackURI"), sim_xml_escape(before.queue[next - 1].uri));
    // From the new track's start: under the shortest duration (2 minutes), where the last one stood at its end.
    EXPECT_TRUE(element_text(got.response, "RelTime").starts_with("0:00:") ||
                element_text(got.response, "RelTime").starts_with("0:01:"))
        << got.response;

    // Each cover its own image.
    auto cover = [&](const std::string& path) {
        return round_trip(s.address(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").response;
    };
    // The two paths differ only in `u`, so a different answer must come from that parameter.
    const auto one = cover("/getaa?s=1&u=a"), two = cover("/getaa?s=1&u=b");
    EXPECT_NE(one.find("image/png"), std::string::npos);
    EXPECT_GT(one.size(), 100'000u);
    EXPECT_NE(one, two);
}

}  // namespace
}  // namespace pellax_testing
