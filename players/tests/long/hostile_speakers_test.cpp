// Hostile speakers polled alongside a healthy one: answers that never end, trickle, overflow the body cap,
// redirect to themselves, reset mid-answer, or name thousands of zones. Each hostile poll ends within its
// stated bound with at most its two first queries sent, and the healthy zone keeps its rhythm throughout.
// (Here for its label: the trickling cases run into the overall deadline of a call, about half a minute.)
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>

#include "pellax_core/http.hpp"
#include "pellax_players/registry.hpp"
#include "pellax_sonos/discovery.hpp"
#include "pellax_sonos/soap.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "players_support.hpp"

namespace pellax_players::test {
namespace {

using pellax_testing::Answer;
using pellax_testing::ANY_REQUEST;
namespace discovery = pellax_sonos::discovery;

// One speaker call at most: connect, write and two read time-outs.
const auto CALL_BOUND = pellax_core::http::exchange_limits(pellax_sonos::device::SOAP_READ_TIMEOUT).total;
// A poll whose two first queries both fail reports the zone offline at once: two calls at most.
const auto HOSTILE_POLL_BOUND = 2 * CALL_BOUND + pellax_testing::scaled(5s);
constexpr std::uint64_t ENDLESS = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t THOUSANDS = 5000;

std::string redirect_to(const pellax_testing::Speaker& s) {
    return "HTTP/1.1 302 Found\r\nLocation: http://" + s.address() +
           ":1400/MediaRenderer/AVTransport/Control\r\nContent-Length: 0\r\n\r\n";
}

std::string topology_of_thousands() {
    std::string doc = "<ZoneGroupState><ZoneGroups><ZoneGroup Coordinator=\"C0\">";
    for (std::size_t i = 0; i < THOUSANDS; ++i) {
        const std::string n = std::to_string(i);
        doc += "<ZoneGroupMember UUID=\"C" + n + "\" Location=\"http://10.20." + std::to_string(i / 250) +
               "." + std::to_string(i % 250) + ":1400/xml/device_description.xml\" ZoneName=\"Zone " + n +
               "\"/>";
    }
    doc += "</ZoneGroup></ZoneGroups></ZoneGroupState>";
    return pellax_testing::soap_answer_body(
        "urn:schemas-upnp-org:service:ZoneGroupTopology:1", "GetZoneGroupState",
        "<ZoneGroupState>" + pellax_testing::sim_xml_escape(doc) + "</ZoneGroupState>");
}

TEST(HostileSpeakersTest, EachEndsWithinItsBoundAndTheHealthyZoneKeepsPolling) {
    struct Case {
        const char* what;
        std::function<Answer(const pellax_testing::Speaker&)> answer;
        std::string key = std::string(ANY_REQUEST);
        bool offline = true;  // the first poll finds the zone offline
    };
    const std::vector<Case> cases = {
        {"an answer that never ends", [](auto&) { return Answer{.oversize = ENDLESS}; }},
        {"an answer that never ends, a KiB every 100 ms",
         [](auto&) { return Answer{.trickle = 100ms, .trickle_bytes = 1024, .oversize = ENDLESS}; }},
        {"a byte a second", [](auto&) { return Answer{.trickle = 1s, .trickle_bytes = 1}; }},
        {"a 128 MiB body", [](auto&) { return Answer{.oversize = pellax_core::http::BODY_CAP}; }},
        {"a redirect to itself", [](auto& s) { return Answer{.raw = redirect_to(s)}; }},
        {"a reset mid-answer", [](auto&) { return Answer{.drop_after = 60, .reset = true}; }},
        {"a topology naming thousands of zones",
         [](auto&) { return Answer{.body = topology_of_thousands()}; }, "GetZoneGroupState", false},
    };

    pellax_testing::SpeakerSim sim;
    auto* healthy = sim.add();
    ASSERT_NE(healthy, nullptr);
    pellax_testing::scenario::playing(*healthy);
    std::vector<PlayerCfg> players{{"healthy", "Healthy", healthy->address()}};
    std::vector<pellax_testing::Speaker*> hostile;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto* s = sim.add();
        ASSERT_NE(s, nullptr);
        pellax_testing::scenario::playing(*s);
        Answer a = cases[i].answer(*s);
        a.times = 2;  // only the first poll meets it: later polls need not stream 128 MiB again
        s->answer(cases[i].key, a);
        hostile.push_back(s);
        players.push_back({"hostile" + std::to_string(i), cases[i].what, s->address()});
    }

    RecordingSink rec;
    Registry registry;
    const auto start = Clock::now();
    registry.set_players(rec.sink(), players);
    // Discovery through the speaker with the huge topology runs alongside the polls. Should the seed fail,
    // the search goes to a loopback port, never to the network.
    discovery::SsdpEnv loopback{[] { return std::vector<std::string>{"127.0.0.1"}; }, "127.0.0.1", 9};
    auto topology = std::async(std::launch::async, [&] {
        auto zones = discovery::find_zones(hostile.back()->address(), 800, loopback);
        return std::make_pair(zones.size(), Clock::now() - start);
    });

    const bool all_reported = rec.wait_for(
        [&](const std::vector<RecordingSink::Report>& all) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const std::string id = "hostile" + std::to_string(i);
                if (std::none_of(all.begin(), all.end(), [&](auto& r) { return r.event.id == id; }))
                    return false;
            }
            return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(HOSTILE_POLL_BOUND));
    EXPECT_TRUE(all_reported);
    const auto [zones, discovery_took] = topology.get();
    EXPECT_EQ(zones, THOUSANDS);
    EXPECT_LT(discovery_took, pellax_testing::scaled(CALL_BOUND));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto reports = rec.reports_of("hostile" + std::to_string(i));
        ASSERT_FALSE(reports.empty());
        const auto& first = reports.front();
        EXPECT_LT(first.at - start, HOSTILE_POLL_BOUND);
        EXPECT_EQ(first.event.status.online, !cases[i].offline);
        if (cases[i].offline) {
            // Bounded in count: the two first queries, nothing retried or followed.
            std::size_t before = 0;
            for (const auto& r : hostile[i]->requests()) before += r.at <= first.at;
            EXPECT_EQ(before, 2u);
        }
    }

    // The healthy zone was polled about every 1.5 s all along, whatever the others did.
    const auto healthy_reports = rec.reports_of("healthy");
    EXPECT_GE(healthy_reports.size(), 8u);
    auto previous = start;
    for (const auto& r : healthy_reports) {
        EXPECT_TRUE(r.event.status.online);
        EXPECT_LT(r.at - previous, pellax_testing::scaled(4s));
        previous = r.at;
    }
    EXPECT_LT(Clock::now() - previous, pellax_testing::scaled(4s));
}

}  // namespace
}  // namespace pellax_players::test
