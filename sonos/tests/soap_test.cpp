// SOAP calls and the control actions, on the wire against a simulated speaker.
#include "pellax_sonos/soap.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pellax_testing/speaker_sim.hpp"

namespace pellax_sonos::device {
namespace {

using pellax_testing::Answer;
using pellax_testing::ANY_REQUEST;
using pellax_testing::Speaker;
using pellax_testing::SpeakerSim;

constexpr std::string_view RC_URN = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr std::string_view AV_URN = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr std::string_view CD_URN = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr std::string_view ZGT_URN = "urn:schemas-upnp-org:service:ZoneGroupTopology:1";

// The body soap_call must send, spelled out by hand.
std::string expected_body(std::string_view urn, std::string_view action, std::string_view args) {
    return R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
           R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
           std::string(action) + R"( xmlns:u=")" + std::string(urn) + R"(">)" + std::string(args) +
           "</u:" + std::string(action) + "></s:Body></s:Envelope>";
}

class SoapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        speaker = sim.add();
        ASSERT_NE(speaker, nullptr);
        ip = speaker->address();
    }
    SpeakerSim sim;
    Speaker* speaker = nullptr;
    std::string ip;
};

TEST_F(SoapTest, SetVolumeGoesOutByteForByte) {
    ASSERT_TRUE(rc_set_volume(ip, 37));
    auto requests = speaker->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    std::string body = expected_body(RC_URN, "SetVolume",
                                     "<InstanceID>0</InstanceID><Channel>Master</Channel>"
                                     "<DesiredVolume>37</DesiredVolume>");
    EXPECT_EQ(r.head,
              "POST /MediaRenderer/RenderingControl/Control HTTP/1.1\r\n"
              "Host: " +
                  ip +
                  "\r\n"
                  "User-Agent: Vannodore-Pellax\r\n"
                  "Connection: close\r\n"
                  "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                  "SOAPACTION: \"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()));
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(speaker->state().volume, 37);
}

// Every action zone control sends: the SOAPACTION and argument text that reach the speaker.
TEST_F(SoapTest, EveryActionCarriesItsArgumentText) {
    struct Case {
        std::string what;
        std::function<void(const std::string&)> call;
        std::string_view urn;
        std::string action;
        std::string args;
    };
    const std::string MASTER = "<InstanceID>0</InstanceID><Channel>Master</Channel>";
    const std::string I0 = "<InstanceID>0</InstanceID>";
    const Case cases[] = {
        {"volume -5 clamps to 0", [](auto& a) { rc_set_volume(a, -5); }, RC_URN, "SetVolume",
         MASTER + "<DesiredVolume>0</DesiredVolume>"},
        {"volume 250 clamps to 100", [](auto& a) { rc_set_volume(a, 250); }, RC_URN, "SetVolume",
         MASTER + "<DesiredVolume>100</DesiredVolume>"},
        {"get volume", [](auto& a) { rc_get_volume(a); }, RC_URN, "GetVolume", MASTER},
        {"mute", [](auto& a) { rc_set_mute(a, true); }, RC_URN, "SetMute",
         MASTER + "<DesiredMute>1</DesiredMute>"},
        {"unmute", [](auto& a) { rc_set_mute(a, false); }, RC_URN, "SetMute",
         MASTER + "<DesiredMute>0</DesiredMute>"},
        {"get mute", [](auto& a) { rc_get_mute(a); }, RC_URN, "GetMute", MASTER},
        {"play", [](auto& a) { av_transport(a, "play"); }, AV_URN, "Play", I0 + "<Speed>1</Speed>"},
        {"pause", [](auto& a) { av_transport(a, "pause"); }, AV_URN, "Pause", I0},
        {"stop", [](auto& a) { av_transport(a, "stop"); }, AV_URN, "Stop", I0},
        {"next", [](auto& a) { av_transport(a, "next"); }, AV_URN, "Next", I0},
        {"previous", [](auto& a) { av_transport(a, "previous"); }, AV_URN, "Previous", I0},
        {"seek 3,723,000 ms", [](auto& a) { av_seek(a, 3723000); }, AV_URN, "Seek",
         I0 + "<Unit>REL_TIME</Unit><Target>1:02:03</Target>"},
        {"seek 0", [](auto& a) { av_seek(a, 0); }, AV_URN, "Seek",
         I0 + "<Unit>REL_TIME</Unit><Target>0:00:00</Target>"},
        {"seek -1", [](auto& a) { av_seek(a, -1); }, AV_URN, "Seek",
         I0 + "<Unit>REL_TIME</Unit><Target>0:00:00</Target>"},
        {"seek 59,999 drops the ms", [](auto& a) { av_seek(a, 59999); }, AV_URN, "Seek",
         I0 + "<Unit>REL_TIME</Unit><Target>0:00:59</Target>"},
        {"seek 100 hours", [](auto& a) { av_seek(a, 360000000); }, AV_URN, "Seek",
         I0 + "<Unit>REL_TIME</Unit><Target>100:00:00</Target>"},
        {"seek to track 5", [](auto& a) { send(a, action::seek_track(5)); }, AV_URN, "Seek",
         I0 + "<Unit>TRACK_NR</Unit><Target>5</Target>"},
        {"set uri escapes uri and metadata",
         [](auto& a) { av_set_uri(a, "x-file:a&b<c>\"d'", "<DIDL-Lite>&amp;</DIDL-Lite>"); }, AV_URN,
         "SetAVTransportURI",
         I0 + "<CurrentURI>x-file:a&amp;b&lt;c&gt;&quot;d&apos;</"
              "CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite&gt;"
              "&amp;amp;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>"},
        {"join", [](auto& a) { av_join(a, "RINCON_LEAD01400"); }, AV_URN, "SetAVTransportURI",
         I0 + "<CurrentURI>x-rincon:RINCON_LEAD01400</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"},
        {"leave group", [](auto& a) { av_become_standalone(a); }, AV_URN,
         "BecomeCoordinatorOfStandaloneGroup", I0},
        {"clear queue", [](auto& a) { send(a, action::remove_all_tracks_from_queue()); }, AV_URN,
         "RemoveAllTracksFromQueue", I0},
        {"enqueue", [](auto& a) { send(a, action::add_uri_to_queue("x-sonos:a&b", "<m/>")); }, AV_URN,
         "AddURIToQueue",
         I0 +
             "<EnqueuedURI>x-sonos:a&amp;b</EnqueuedURI><EnqueuedURIMetaData>&lt;m/&gt;</EnqueuedURIMetaData>"
             "<DesiredFirstTrackNumberEnqueued>0</DesiredFirstTrackNumberEnqueued><EnqueueAsNext>0</"
             "EnqueueAsNext>"},
        {"play mode normal", [](auto& a) { send(a, action::set_play_mode(QueuePlayMode::Normal)); }, AV_URN,
         "SetPlayMode", I0 + "<NewPlayMode>NORMAL</NewPlayMode>"},
        {"play mode repeat all", [](auto& a) { send(a, action::set_play_mode(QueuePlayMode::RepeatAll)); },
         AV_URN, "SetPlayMode", I0 + "<NewPlayMode>REPEAT_ALL</NewPlayMode>"},
        {"play mode shuffle", [](auto& a) { send(a, action::set_play_mode(QueuePlayMode::Shuffle)); }, AV_URN,
         "SetPlayMode", I0 + "<NewPlayMode>SHUFFLE</NewPlayMode>"},
        {"crossfade on", [](auto& a) { send(a, action::set_crossfade_mode(true)); }, AV_URN,
         "SetCrossfadeMode", I0 + "<CrossfadeMode>1</CrossfadeMode>"},
        {"crossfade off", [](auto& a) { send(a, action::set_crossfade_mode(false)); }, AV_URN,
         "SetCrossfadeMode", I0 + "<CrossfadeMode>0</CrossfadeMode>"},
        {"transport info", [](auto& a) { send(a, action::get_transport_info()); }, AV_URN, "GetTransportInfo",
         I0},
        {"position info", [](auto& a) { send(a, action::get_position_info()); }, AV_URN, "GetPositionInfo",
         I0},
        {"media info", [](auto& a) { send(a, action::get_media_info()); }, AV_URN, "GetMediaInfo", I0},
        {"browse escapes the object id", [](auto& a) { send(a, action::browse("SQ:<1>", 200, 100)); }, CD_URN,
         "Browse",
         "<ObjectID>SQ:&lt;1&gt;</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
         "<StartingIndex>200</StartingIndex><RequestedCount>100</RequestedCount><SortCriteria></"
         "SortCriteria>"},
        {"zone group state has an empty, not self-closing, element",
         [](auto& a) { send(a, action::get_zone_group_state()); }, ZGT_URN, "GetZoneGroupState", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        speaker->clear_requests();
        c.call(ip);
        auto requests = speaker->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].soap_action, std::string(c.urn) + "#" + c.action);
        EXPECT_EQ(requests[0].body, expected_body(c.urn, c.action, c.args));
    }
}

TEST_F(SoapTest, RefusedWordsAndAddressesSendNothing) {
    EXPECT_FALSE(av_transport(ip, "Pause"));
    EXPECT_FALSE(av_transport(ip, "PLAY"));
    EXPECT_FALSE(av_transport(ip, "play "));
    EXPECT_FALSE(av_transport(ip, ""));
    EXPECT_FALSE(av_join(ip, ""));
    // Texts that are not a plain address would otherwise reach this very speaker through another path
    // ("A:1400/" makes the URL http://A:1400/:1400/...), or another host or port.
    for (const std::string& bad : {std::string(), ip + ":1400/", ip + ":1400/?", ip + "/x#", " " + ip,
                                   ip + " ", ip + "\r\nX-Injected: 1", "user@" + ip, "[" + ip + "]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(soap_call(bad, AV_TRANSPORT.control_path, AV_TRANSPORT.urn, "Stop",
                               "<InstanceID>0</InstanceID>"));
        EXPECT_FALSE(rc_set_volume(bad, 10));
        EXPECT_EQ(rc_get_volume(bad), -1);
        EXPECT_FALSE(rc_get_mute(bad));
    }
    EXPECT_TRUE(speaker->requests().empty());
}

// Leading zeros in a dotted quad are decimal, as the user meant them: 127.003.000.010 is 127.3.0.10, not the
// octal 127.3.0.8.
TEST(SpeakerAddress, LeadingZerosReachTheDecimalAddress) {
    SpeakerSim sim;
    auto* s = sim.add({.address = "127.3.0.10"});
    if (!s) GTEST_SKIP() << "127.3.0.10:1400 is taken";
    EXPECT_TRUE(rc_set_volume("127.003.000.010", 40));
    EXPECT_EQ(rc_get_volume("127.003.000.010"), 40);
    EXPECT_EQ(s->requests().size(), 2u);
}

TEST(SpeakerAddress, PlainAddressesAndHostNamesOnly) {
    for (std::string_view good : {"127.0.0.2", "10.0.0.5", "::1", "fe80::1:2", "2001:db8::7",
                                  "Sonos-Kitchen.local", "living-room", "a_b.example.", "studio1"}) {
        EXPECT_TRUE(is_speaker_address(good)) << good;
    }
    for (std::string_view bad : {"", " ", "127.0.0.1:1400", "127.0.0.1/", "[::1]", "fe80::1%eth0", "a@b",
                                 "a..b", ".a", "-a", "a-", "a\n", "a\tb",
                                 "k\xC3\xBC"
                                 "che",
                                 "a/b", "a?b", "a#b", "::1/64"}) {
        EXPECT_FALSE(is_speaker_address(bad)) << bad;
    }
    // Any control character, a NUL included, makes a text no address.
    for (const std::string& bad : {std::string("::\0", 3), std::string("127.0.0.2\0", 10),
                                   std::string("a\0b", 3), std::string("::1\x7f"), std::string("\x1b::1")}) {
        EXPECT_FALSE(is_speaker_address(bad)) << bad;
    }
    EXPECT_TRUE(is_speaker_address(std::string(63, 'a') + "." + std::string(63, 'b')));
    EXPECT_FALSE(is_speaker_address(std::string(64, 'a')));
    EXPECT_FALSE(is_speaker_address(std::string(254, 'a')));
    EXPECT_EQ(speaker_url("::1", "/x"), "http://::1:1400/x");
    EXPECT_EQ(speaker_url("a b", "/x"), std::nullopt);
}

TEST_F(SoapTest, GettersReadStrictlyAndFallBackToNeutral) {
    auto volume_answer = [](std::string_view text) {
        return Answer{.body = pellax_testing::soap_answer_body(
                          RC_URN, "GetVolume", "<CurrentVolume>" + std::string(text) + "</CurrentVolume>")};
    };
    const std::pair<std::string_view, std::int32_t> volumes[] = {
        {"+25", 25},
        {"25", 25},
        {" 25", -1},
        {"25 ", -1},
        {"25.5", -1},
        {"", -1},
        {"130", 130},
        {"-3", -3},
        {"2147483647", 2147483647},
        {"2147483648", -1},
        {"-2147483648", INT32_MIN},
        {"+-1", -1},
        {"0x10", -1},
        {"+", -1},
    };
    for (auto [text, expected] : volumes) {
        SCOPED_TRACE(text);
        speaker->answer("GetVolume", volume_answer(text));
        EXPECT_EQ(rc_get_volume(ip), expected);
    }
    const std::pair<std::string_view, bool> mutes[] = {
        {"1", true}, {"0", false}, {" 1", false}, {"true", false}};
    for (auto [text, expected] : mutes) {
        SCOPED_TRACE(text);
        speaker->answer("GetMute",
                        {.body = pellax_testing::soap_answer_body(
                             RC_URN, "GetMute", "<CurrentMute>" + std::string(text) + "</CurrentMute>")});
        EXPECT_EQ(rc_get_mute(ip), expected);
    }

    // A 2xx without a readable body: getters neutral, setters answered.
    speaker->answer(ANY_REQUEST, {.body = ""});
    speaker->answer("GetVolume", {.body = ""});
    speaker->answer("GetMute", {.body = "not xml"});
    EXPECT_EQ(rc_get_volume(ip), -1);
    EXPECT_FALSE(rc_get_mute(ip));
    EXPECT_TRUE(rc_set_mute(ip, true));
    EXPECT_TRUE(av_transport(ip, "stop"));

    // A UPnP fault (500) or any other non-2xx status is no answer.
    speaker->clear_answers();
    speaker->update([](auto& s) {
        s.muted = true;
        s.volume = 40;
    });
    for (int status : {500, 404, 302, 199}) {
        SCOPED_TRACE(status);
        speaker->answer(ANY_REQUEST, {.status = status});
        EXPECT_EQ(rc_get_volume(ip), -1);
        EXPECT_FALSE(rc_get_mute(ip));
        EXPECT_FALSE(rc_set_mute(ip, false));
        EXPECT_FALSE(av_seek(ip, 1000));
    }
    speaker->clear_answers();
    EXPECT_EQ(rc_get_volume(ip), 40);
    EXPECT_TRUE(rc_get_mute(ip));

    ASSERT_TRUE(speaker->set_online(false));
    EXPECT_FALSE(rc_set_volume(ip, 10));
    EXPECT_EQ(rc_get_volume(ip), -1);
}

TEST(XmlEscape, FiveCharactersOnly) {
    EXPECT_EQ(xml_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&apos;");
    EXPECT_EQ(xml_escape("Abc 123 \xC3\xA4\xE2\x82\xAC \t\n;#%"), "Abc 123 \xC3\xA4\xE2\x82\xAC \t\n;#%");
    EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(xml_escape(""), "");
}

TEST(XmlText, FirstElementByLocalNameWithAllItsText) {
    struct Case {
        std::string doc;
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"<r><a>1<b>2</b>3</a><a>9</a></r>", "a", "123"},
        {"<r><a>1<b>2</b>3</a><a>9</a></r>", "b", "2"},
        {"<r><a>1</a></r>", "missing", ""},
        {"<r><a>1</a>", "a", ""},  // malformed
        {R"(<s:Envelope xmlns:s="urn:x"><u:R xmlns:u="urn:y"><CurrentVolume>7</CurrentVolume></u:R></s:Envelope>)",
         "CurrentVolume", "7"},
        {R"(<r xmlns:x="urn:x"><x:CurrentVolume>8</x:CurrentVolume></r>)", "CurrentVolume", "8"},
        {"<r><x:a xmlns:x='u'>p</x:a></r>", "x:a", ""},  // matched by local name only
        {"<r><a>x<![CDATA[<&>]]>y</a></r>", "a", "x<&>y"},
        {"<r><a>&lt;&amp;&#233;&#x20AC;</a></r>", "a", "<&\xC3\xA9\xE2\x82\xAC"},
        {"<r><a>&gt;&lt;&apos;&quot;&amp;</a></r>", "a", "><'\"&"},
        {"<r><a b='>' c=\"'>\">1</a></r>", "a", "1"},  // '>' and the other quote inside values
        {"<r><averyveryverylongname0123 x=\"&lt;\" y='2'>1</averyveryverylongname0123></r>", "a", ""},
        {"<r><averyveryverylongname0123 x=\"&lt;\">1</averyveryverylongname0123></r>",
         "averyveryverylongname0123", "1"},
        {"<r><a>  spaced \n </a></r>", "a", "  spaced \n "},
        {"<r><a> </a></r>", "a", " "},
        {"<r><A>1</A><a>2</a></r>", "a", "2"},
        {"<r>a</r>", "r", "a"},
        {"<?xml version=\"1.0\"?><r><a>1</a></r>", "a", "1"},
        {"\xEF\xBB\xBF<r><a>1</a></r>", "a", "1"},
        {"<r><a>1</a><!-- <a>2</a> --></r>", "a", "1"},
        // Not well-formed, or not plain XML: nothing.
        {"<!DOCTYPE r><r><a>1</a></r>", "a", ""},
        {"<r><a>1</a></r><r/>", "a", ""},
        {"junk<r><a>1</a></r>", "a", ""},
        {"<r><a>1</a></r>junk", "a", ""},
        {"<r><a>&nbsp;</a></r>", "a", ""},
        {"<r><a>&#xD800;</a></r>", "a", ""},
        {"<r><a>&#0;</a></r>", "a", ""},
        {"<r><a b='1' b='2'>1</a></r>", "a", ""},
        // A repeated name spaced out, among others, below the root.
        {"<r><c/><a x=\"1\" y = '=' b='2'\n b =\"3\"/></r>", "r", ""},
        {"<r p:b='1' q:b='2' b='3' xmlns:p='u' xmlns:q='v'>1</r>", "r", "1"},  // prefixed names differ
        {"<r><a b='<'>1</a></r>", "a", ""},
        {"<r><a b='1>2</a></r>", "a", ""},           // a value never closed
        {"<r><a b='&lt' c=';'>1</a></r>", "a", ""},  // a reference ends inside its value
        {"<r><a>&lt</a></r>", "a", ""},
        {"<r><a>&am;</a></r>", "a", ""},
        {"<r><a>]]></a></r>", "a", ""},
        {"<r><a>1</b></r>", "a", ""},
        {" <?xml version=\"1.0\"?><r/>", "r", ""},
        {"", "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(xml_text(c.doc, c.name), c.expected);
    }
}

TEST(XmlText, HostileDocumentsEndQuickly) {
    // Entity expansion never happens: a DOCTYPE refuses the whole document.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + std::string(10, '&') + "\">";
    laughs += "]><lolz>&lol9;</lolz>";
    EXPECT_EQ(xml_text(laughs, "lolz"), "");

    // Deep nesting costs memory, not stack.
    constexpr int DEPTH = 200000;
    std::string deep;
    for (int i = 0; i < DEPTH; ++i) deep += "<d>";
    deep += "<a>x</a>";
    for (int i = 0; i < DEPTH; ++i) deep += "</d>";
    EXPECT_EQ(xml_text(deep, "a"), "x");
    EXPECT_EQ(xml_text(deep, "d").size(), 1u);
    EXPECT_EQ(xml_text(deep.substr(0, deep.size() - 4), "a"), "");

    std::string huge = "<r><a v=\"" + std::string(16 * 1024 * 1024, 'v') + "\">ok</a></r>";
    EXPECT_EQ(xml_text(huge, "a"), "ok");
    std::string many = "<r><a";
    for (int i = 0; i < 50000; ++i) many += " k" + std::to_string(i) + "=\"\"";
    EXPECT_EQ(xml_text(many + ">ok</a></r>", "a"), "ok");
    EXPECT_EQ(xml_text(many + " k7=\"\">ok</a></r>", "a"), "") << "a duplicate among many attributes";

    // A flood of tiny elements would cost gigabytes as a tree: past a million nodes the document is refused.
    std::string flood = "<r><a>x</a>";
    for (int i = 0; i < 1'000'000; ++i) flood += "<b/>";
    EXPECT_EQ(xml_text(flood + "</r>", "a"), "");
    EXPECT_EQ(xml_text("<r><a>x</a>" + std::string(10'000, ' ') + std::string(1'000, 'y') + "</r>", "a"),
              "x");
}

}  // namespace
}  // namespace pellax_sonos::device
