// Speakers that misbehave: garbage, cut or trickling answers, oversized or badly chunked bodies, invalid
// UTF-8 and hostile DIDL-Lite. The poll never crashes, never waits beyond the read time-outs, and always
// gives the neutral value of the field that could not be read.
#include <nlohmann/json.hpp>

#include "pellax_sonos/soap.hpp"
#include "zone_support.hpp"

namespace pellax_sonos::device {
namespace {

using namespace test;
using pellax_testing::Answer;
using pellax_testing::ANY_REQUEST;
using pellax_testing::soap_answer_body;
namespace scenario = pellax_testing::scenario;

constexpr std::string_view AV_URN = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr std::uint64_t OVER_THE_CAP = 128ull * 1024 * 1024 + 1;

Answer metadata_answer(std::string_view metadata) {
    return {.body = soap_answer_body(
                AV_URN, "GetPositionInfo",
                "<TrackDuration>0:03:25</TrackDuration><TrackMetaData>" +
                    pellax_testing::sim_xml_escape(metadata) +
                    "</TrackMetaData><TrackURI>x-file://t</TrackURI><RelTime>0:01:00</RelTime>")};
}

void no_track(ZoneStatus& s) {
    s.title = s.artist = s.album = s.artKey = "";
    s.durationMs = s.positionMs = 0;
}

void no_metadata(ZoneStatus& s) {
    s.title = s.artist = s.album = s.artKey = "";
}

TEST_F(ZoneTest, BrokenAnswersGiveNeutralFields) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<x>";
    std::string laughs =
        R"(<!DOCTYPE d [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
        R"(<DIDL-Lite><item><dc:title>&b;</dc:title></item></DIDL-Lite>)";
    struct Case {
        std::string what;
        std::string key;
        Answer answer;
        std::function<void(ZoneStatus&)> expect;
    };
    const Case cases[] = {
        {"garbage bodies everywhere",
         std::string(ANY_REQUEST),
         {.raw = "HTTP/1.1 200 OK\r\n\r\n\x01\xFF<<garbage>>&&"},
         [](ZoneStatus& s) {
             s = ZoneStatus{};
             s.online = true;
         }},
        {"no head at all",
         std::string(ANY_REQUEST),
         {.raw = "garbage without an empty line"},
         [](ZoneStatus& s) { s = offline(); }},
        {"a status line without a number",
         std::string(ANY_REQUEST),
         {.raw = "HTTP/1.1 OK\r\n\r\n<a/>"},
         [](ZoneStatus& s) { s = offline(); }},
        {"cut inside the head",
         std::string(ANY_REQUEST),
         {.drop_after = 20},
         [](ZoneStatus& s) { s = offline(); }},
        {"a redirect is no answer",
         std::string(ANY_REQUEST),
         {.status = 302},
         [](ZoneStatus& s) { s = offline(); }},
        {"cut inside the body", "GetPositionInfo", {.drop_after = 300}, no_track},
        {"an empty body", "GetPositionInfo", {.body = ""}, no_track},
        {"trickled a few bytes at a time",
         std::string(ANY_REQUEST),
         {.trickle = std::chrono::milliseconds(1), .trickle_bytes = 97},
         [](ZoneStatus&) {}},
        {"slow but within the time-out",
         std::string(ANY_REQUEST),
         {.delay = std::chrono::milliseconds(100)},
         [](ZoneStatus&) {}},
        {"chunked transfer coding", std::string(ANY_REQUEST), {.chunk_size = 13}, [](ZoneStatus&) {}},
        {"a chunk size that is not hex",
         "GetPositionInfo",
         {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n<s:Envelope/>\r\n0\r\n\r\n"},
         no_track},
        {"a chunk longer than the data",
         "GetPositionInfo",
         {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                 "chunked\r\n\r\nffffffffffffffff\r\n<s:Envelope><RelTime>"},
         no_track},
        {"a chunk size beyond 64 bits",
         "GetTransportInfo",
         {.raw =
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n<a/>\r\n0\r\n\r\n"},
         [](ZoneStatus& s) { s.state = ""; }},
        {"a body over the 128 MiB cap", "GetPositionInfo", {.oversize = OVER_THE_CAP}, no_track},
        {"metadata with a DOCTYPE and entities", "GetPositionInfo", metadata_answer(laughs),
         [](ZoneStatus& s) {
             no_metadata(s);
             s.positionMs = 60000;
         }},
        {"metadata nested 100,000 deep", "GetPositionInfo", metadata_answer("<DIDL-Lite><item>" + deep),
         [](ZoneStatus& s) {
             no_metadata(s);
             s.positionMs = 60000;
         }},
        {"metadata with a lone surrogate reference", "GetPositionInfo",
         metadata_answer("<DIDL-Lite><item><dc:title>&#xD800;</dc:title></item></DIDL-Lite>"),
         [](ZoneStatus& s) {
             no_metadata(s);
             s.positionMs = 60000;
         }},
        {"metadata with a huge attribute", "GetPositionInfo",
         metadata_answer("<DIDL-Lite><item id=\"" + std::string(8 << 20, 'i') +
                         "\"><dc:title>Big</dc:title>"
                         "</item></DIDL-Lite>"),
         [](ZoneStatus& s) {
             s.title = "Big";
             s.artist = s.album = "";
             s.artKey = "x-file://t";
         }},
        {"an answer that is not SOAP",
         "GetMediaInfo",
         {.body = "<html><body>busy</body></html>"},
         [](ZoneStatus&) {}},
        {"volume text that is not a number",
         "GetVolume",
         {.body = soap_answer_body("urn:schemas-upnp-org:service:RenderingControl:1", "GetVolume",
                                   "<CurrentVolume>loud</CurrentVolume>")},
         [](ZoneStatus& s) { s.volume = -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& s = add_speaker();
        scenario::playing(s);
        s.answer(c.key, c.answer);
        ZoneStatus expected = sample_playing(s);
        c.expect(expected);
        EXPECT_EQ(js(zone_status(s.address())), js(expected));
    }
}

TEST_F(ZoneTest, InvalidUtf8FromASpeakerStaysValidJson) {
    scenario::playing(*speaker);
    speaker->answer(
        "GetPositionInfo",
        metadata_answer("<DIDL-Lite><item><dc:title>Caf\xE9 \xFF</dc:title><dc:creator>\xC3</dc:creator>"
                        "</item></DIDL-Lite>"));
    speaker->answer(
        "GetTransportInfo",
        {.body = soap_answer_body(AV_URN, "GetTransportInfo",
                                  "<CurrentTransportState>PLAY\xED\xA0\x80ING</CurrentTransportState>")});
    auto status = zone_status(ip);
    EXPECT_TRUE(status.online);
    auto text = status_event_to_json({"p", ip, status});
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed["title"], "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(parsed["artist"], "\xEF\xBF\xBD");
}

// Each of these costs one full read time-out (5 s): the client gives up waiting, never the poll as a whole.
TEST_F(ZoneTest, SilentSpeakersCostTheReadTimeOutOnly) {
    scenario::playing(*speaker);
    speaker->answer("GetPositionInfo", {.hang = true});
    ZoneStatus expected = sample_playing(*speaker);
    no_track(expected);
    EXPECT_EQ(js(zone_status(ip)), js(expected));

    // A complete answer on a connection the speaker keeps open is read once the time-out ends the wait.
    auto& open = add_speaker();
    scenario::playing(open);
    open.answer("GetVolume", {.keep_open = true});
    EXPECT_EQ(rc_get_volume(open.address()), 25);
}

}  // namespace
}  // namespace pellax_sonos::device
