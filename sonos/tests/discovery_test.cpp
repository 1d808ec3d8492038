// Zone discovery: reading topologies and SSDP answers, the search over loopback with an injected target, and
// the real multicast search inside a network namespace the test makes.
#include "pellax_sonos/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "pellax_testing/log_capture.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"
#include "pellax_testing/time_scale.hpp"

namespace pellax_sonos::discovery {
namespace {

using pellax_testing::Answer;
using pellax_testing::LogCapture;
using pellax_testing::SsdpResponder;
using namespace std::chrono_literals;

// Nothing is escaped here, so every argument has to be valid attribute text already, and extra
// must bring its own leading space because it lands directly behind the closing quote of ZoneName.
// An empty name still writes ZoneName="", which is why the member that lacks the attribute
// altogether is spelled out by hand in the table below.
std::string member(std::string_view uuid, std::string_view location, std::string_view name,
                   std::string_view extra = "") {
    return "<ZoneGroupMember UUID=\"" + std::string(uuid) + "\" Location=\"" + std::string(location) +
           "\" ZoneName=\"" + std::string(name) + "\"" + std::string(extra) + "/>";
}
// The host is pasted in unchecked. DeeplyNestedGroupsReadInOnePass relies on that with hosts such
// as "10.1.7", which keep addresses distinct without being four-part.
std::string loc(std::string_view host) {
    return "http://" + std::string(host) + ":1400/xml/device_description.xml";
}

TEST(ZoneGroupStateTest, VisibleMembersSortedAndDeduplicated) {
    struct Case {
        const char* what;
        std::string doc;
        // Each row reads room name, address, uuid, coordinator uuid, in the order the parser must
        // return them.
        std::vector<ZoneInfo> zones;
    };
    const std::vector<Case> cases = {
        {"coordinator given",
         "<ZoneGroupState><ZoneGroups><ZoneGroup Coordinator=\"L\">" + member("L", loc("10.0.0.5"), "Lead") +
             member("F", loc("10.0.0.6"), "Follow") + "</ZoneGroup></ZoneGroups></ZoneGroupState>",
         {{"Follow", "10.0.0.6", "F", "L"}, {"Lead", "10.0.0.5", "L", "L"}}},
        {"empty coordinator: each its own",
         "<ZoneGroups><ZoneGroup Coordinator=\"\">" + member("A", loc("10.0.0.5"), "a") +
             member("B", loc("10.0.0.6"), "b") + "</ZoneGroup><ZoneGroup>" +
             member("C", loc("10.0.0.7"), "c") + "</ZoneGroup></ZoneGroups>",
         {{"a", "10.0.0.5", "A", "A"}, {"b", "10.0.0.6", "B", "B"}, {"c", "10.0.0.7", "C", "C"}}},
        {"invisible 1 left out, invisible true kept",
         "<ZoneGroup Coordinator=\"A\">" + member("A", loc("10.0.0.5"), "a", " Invisible=\"1\"") +
             member("B", loc("10.0.0.6"), "b", " Invisible=\"true\"") + "</ZoneGroup>",
         {{"b", "10.0.0.6", "B", "A"}}},
        {"unusable members",
         "<ZoneGroup Coordinator=\"A\">" + member("A", "http://:1400/x", "a") +
             member("B", loc("10.0.0.6"), "") + "<ZoneGroupMember UUID=\"C\" Location=\"" + loc("10.0.0.7") +
             "\"/>" + member("D", "https://10.0.0.8:1443/x", "d") + member("E", "HTTP://10.0.0.9/x", "e") +
             member("F", "ftp://10.0.0.10/", "f") + member("G", "http://10.0.0.11", "g") + "</ZoneGroup>",
         {{"g", "10.0.0.11", "G", "A"}}},
        {"case-blind order, same address dropped after the first",
         "<ZoneGroup Coordinator=\"X\">" + member("1", loc("10.0.0.2"), "bath") +
             member("2", loc("10.0.0.3"), "Attic") + member("3", loc("10.0.0.3"), "attic") +
             member("4", loc("10.0.0.4"), "\xc3\x84rger") + "</ZoneGroup>",
         {{"Attic", "10.0.0.3", "2", "X"},
          {"bath", "10.0.0.2", "1", "X"},
          {"\xc3\x84rger", "10.0.0.4", "4", "X"}}},
        {"members nested deeper, satellites ignored",
         "<ZoneGroup Coordinator=\"A\"><Wrap>" + member("A", loc("10.0.0.5"), "a") +
             "</Wrap><ZoneGroupMember UUID=\"B\" Location=\"" + loc("10.0.0.6") +
             "\" ZoneName=\"b\"><Satellite UUID=\"S\" "
             "Location=\"" +
             loc("10.0.0.9") + "\" ZoneName=\"b\" Invisible=\"1\"/></ZoneGroupMember></ZoneGroup>",
         {{"a", "10.0.0.5", "A", "A"}, {"b", "10.0.0.6", "B", "A"}}},
        {"prefixed attributes are not the attributes",
         "<ZoneGroup x:Coordinator=\"Q\" xmlns:x=\"u\">" + member("A", loc("10.0.0.5"), "a") + "</ZoneGroup>",
         {{"a", "10.0.0.5", "A", "A"}}},
        {"nested groups: each member once, under its nearest group",
         "<ZoneGroups><ZoneGroup Coordinator=\"O\">" + member("A", loc("10.0.0.5"), "a") +
             "<ZoneGroup Coordinator=\"I\">" + member("B", loc("10.0.0.6"), "b") + "<ZoneGroup>" +
             member("C", loc("10.0.0.7"), "c") + "</ZoneGroup></ZoneGroup>" +
             member("D", loc("10.0.0.8"), "d") + "</ZoneGroup>" +
             member("E", loc("10.0.0.9"), "outside every group") + "</ZoneGroups>",
         {{"a", "10.0.0.5", "A", "O"},
          {"b", "10.0.0.6", "B", "I"},
          {"c", "10.0.0.7", "C", "C"},
          {"d", "10.0.0.8", "D", "O"}}},
        {"not XML", "<ZoneGroup><ZoneGroupMember", {}},
        {"doctype", "<!DOCTYPE x []><ZoneGroup>" + member("A", loc("10.0.0.5"), "a") + "</ZoneGroup>", {}},
        {"empty", "", {}},
    };
    // Whole vectors are compared, so a wrong order, an extra zone or a wrong coordinator each fail
    // the case, and the three unreadable documents must give an empty list.
    for (auto& c : cases) EXPECT_EQ(parse_zone_group_state(c.doc), c.zones) << c.what;
}

// Groups nested thousands deep, a member in each: one pass, each member with the coordinator of its own
// group (a walk of every group's subtree would list each member once per enclosing group).
TEST(ZoneGroupStateTest, DeeplyNestedGroupsReadInOnePass) {
    // Walking every group's subtree would visit 16000 * 16001 / 2 members, about 128 million,
    // where one pass visits 16000.
    constexpr int DEPTH = 16000;
    std::string doc;
    // The groups stay open in this loop and are closed together by the later one, so member i sits
    // inside i + 1 groups and its nearest group is G followed by i.
    for (int i = 0; i < DEPTH; ++i) {
        const std::string n = std::to_string(i);
        doc += "<ZoneGroup Coordinator=\"G" + n + "\">" + member("M" + n, loc("10.1." + n), "z" + n);
    }
    for (int i = 0; i < DEPTH; ++i) doc += "</ZoneGroup>";
    const auto zones = parse_zone_group_state(doc);
    ASSERT_EQ(zones.size(), static_cast<std::size_t>(DEPTH));
    // The check pairs each zone by its own uuid instead of its index, because the result is sorted
    // by name and "z10" comes before "z2". For uuid "M12", substr(1) is "12" and the coordinator
    // has to be "G12".
    for (const auto& z : zones) EXPECT_EQ(z.coordinator, "G" + z.uuid.substr(1)) << z.name;
}

TEST(SsdpAnswerTest, HostOfTheFirstUsableLocation) {
    struct Case {
        std::string datagram;
        std::optional<std::string> host;
    };
    // The header name matches in any letter case and with blanks or tabs around it, but it must be
    // the whole name with a colon, so X-LOCATION, LOCATIONS and a colonless LOCATION yield
    // nothing. Unlike the topology reader, https is accepted here, while a capitalised HTTP scheme
    // is still refused. A location without a host is passed over for the next one, and no status
    // line is required. Bytes that are not UTF-8 become one replacement character each, so two bad
    // bytes give two of them.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.7:1400/xml/device_description.xml\r\n\r\n", "10.0.0.7"},
        {"HTTP/1.1 200 OK\nlocation:http://10.0.0.8/x\n", "10.0.0.8"},
        {"HTTP/1.1 200 OK\r\n  Location \t:  https://10.0.0.9:1443/d  \r\n", "10.0.0.9"},
        {"HTTP/1.1 200 OK\r\nLocation: http://speaker.local\r\n", "speaker.local"},
        {"HTTP/1.1 200 OK\r\nLOCATION: ftp://10.0.0.6/\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION: HTTP://10.0.0.6/\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION: http:///x\r\nLOCATION: http://10.0.0.2:1400/\r\n", "10.0.0.2"},
        {"LOCATION: http://10.0.0.3/\r\nLOCATION: http://10.0.0.4/\r\n", "10.0.0.3"},
        {"X-LOCATION: http://10.0.0.3/\r\nLOCATIONS: http://10.0.0.4/\r\nLOCATION http://10.0.0.5/\r\n",
         std::nullopt},
        {"LOCATION: http://\xff\xfe/x", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"LOCATION: http:/", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(location_host(c.datagram), c.host) << c.datagram;
}

// The total is split evenly over the addresses, but no address listens for less than 800 ms: 3000
// / 3 stays at 1000, while 3000 / 4 would be 750 and is raised to 800. With many addresses the
// whole search can therefore outlast the requested time.
TEST(SsdpAnswerTest, ListeningBudgetPerAddress) {
    EXPECT_EQ(listen_budget(3000, 1), 3000ms);
    EXPECT_EQ(listen_budget(3000, 2), 1500ms);
    EXPECT_EQ(listen_budget(3000, 3), 1000ms);
    EXPECT_EQ(listen_budget(3000, 4), 800ms);
    EXPECT_EQ(listen_budget(3000, 5), 800ms);
    EXPECT_EQ(listen_budget(0, 1), 800ms);
    // The upper cap matters because this value does not fit in a signed 64-bit millisecond count,
    // so converting it unclamped could turn into a negative wait.
    EXPECT_EQ(listen_budget(UINT64_MAX, 1), std::chrono::hours(24));
}

// The search tests compare the received bytes with this same constant and would not notice a
// change to it. The length and the ending, with the blank line that closes the header block, are
// pinned here instead.
TEST(SsdpAnswerTest, SearchMessageIsExact) {
    EXPECT_EQ(M_SEARCH.size(), 126u);
    EXPECT_TRUE(M_SEARCH.ends_with("ST: urn:schemas-upnp-org:device:ZonePlayer:1\r\n\r\n"));
}

// Each test gets its own simulated speakers and an SSDP responder on loopback, and env points the
// search at that responder. Speakers do not answer a search by themselves: a test has to hand
// their answers to the responder with set_answers. Members are destroyed in reverse order, so the
// log capture outlives both the simulator and the responder.
class FindZonesTest : public ::testing::Test {
  protected:
    // The target port is whatever the responder holds, so these tests do not need the real SSDP
    // port. A failed ASSERT here keeps the test body from running. Tests replace env.interfaces
    // before calling find_zones to simulate other machines.
    void SetUp() override {
        ASSERT_TRUE(responder.ok());
        env.interfaces = [] { return std::vector<std::string>{"127.0.0.1"}; };
        env.target_host = "127.0.0.1";
        env.target_port = responder.port();
    }
    pellax_testing::Speaker& add(std::string room) {
        auto* s = sim.add({.room_name = std::move(room)});
        EXPECT_NE(s, nullptr);
        return *s;
    }
    LogCapture log{"pellax_sonos::discovery"};
    pellax_testing::SpeakerSim sim;
    SsdpResponder responder;
    SsdpEnv env;
};

TEST_F(FindZonesTest, SeedTopologyAnswersWithoutASearch) {
    auto& a = add("Studio A");
    auto& b = add("Studio B");
    pellax_testing::scenario::follow(b, a);
    auto zones = find_zones(a.address(), 3000, env);
    EXPECT_EQ(zones, (std::vector<ZoneInfo>{{"Studio A", a.address(), a.uuid(), a.uuid()},
                                            {"Studio B", b.address(), b.uuid(), a.uuid()}}));
    // A seed that gives a topology settles the matter: no datagram may leave, and the 3000 ms of
    // listening are not spent.
    EXPECT_TRUE(responder.received().empty());
    EXPECT_TRUE(log.lines().empty());
    // Without an address there is nobody to ask, and the result is an empty list, not an error.
    EXPECT_TRUE(zone_group_state("").empty());
}

TEST_F(FindZonesTest, HouseholdWithGroupsAnInvisibleMemberAndASatellite) {
    auto& lead = add("Living Room");
    auto& follower = add("kitchen");
    auto& hidden = add("Living Room (R)");
    auto& satellite = add("Living Room");
    auto& alone = add("Bath");
    pellax_testing::scenario::follow(follower, lead);
    pellax_testing::scenario::follow(hidden, lead);
    pellax_testing::set_member_role(sim, hidden, pellax_testing::MemberRole::Invisible);
    pellax_testing::set_member_role(sim, satellite, pellax_testing::MemberRole::Satellite, &lead);
    // The speaker asked is in a group of its own, yet its answer covers the other group too. The
    // hidden follower and the satellite are both missing from the result. "kitchen" stands before
    // "Living Room" because the order ignores case; by bytes a capital L would come first.
    EXPECT_EQ(zone_group_state(alone.address()),
              (std::vector<ZoneInfo>{{"Bath", alone.address(), alone.uuid(), alone.uuid()},
                                     {"kitchen", follower.address(), follower.uuid(), lead.uuid()},
                                     {"Living Room", lead.address(), lead.uuid(), lead.uuid()}}));
}

TEST_F(FindZonesTest, SilentSeedFallsThroughToTheSearch) {
    auto& a = add("Studio A");
    auto& silent = add("Gone");
    silent.set_online(false);
    // Three datagrams arrive, but two name the same speaker and the third has no location, so the
    // log below must count one address.
    responder.set_answers(
        {SsdpResponder::answer_for(a), SsdpResponder::answer_for(a), "NOTIFY junk\r\n\r\n"});
    auto zones = find_zones(silent.address(), 800, env);
    ASSERT_EQ(zones.size(), 2u);  // the silent one is still in the household's topology
    ASSERT_EQ(responder.received().size(), 1u);
    EXPECT_EQ(responder.received()[0].bytes, M_SEARCH);
    EXPECT_EQ(log.infos(), (std::vector<std::string>{"SSDP: 1 ZonePlayer address(es) answered",
                                                     "zone 'Gone' @ " + silent.address(),
                                                     "zone 'Studio A' @ " + a.address()}));
    responder.set_answers({SsdpResponder::answer_for(a)});
    // The responder's record is not cleared between the two calls, so the second search brings the
    // total to 2.
    EXPECT_EQ(find_zones(std::string_view(""), 800, env), zones) << "an empty seed is no seed";
    EXPECT_EQ(responder.received().size(), 2u);
}

TEST_F(FindZonesTest, TopologyAskedInAddressByteOrder) {
    auto& first = add("First");
    auto& second = add("Second");
    // Byte order of the address texts, not numeric order.
    auto [low, high] =
        first.address() < second.address() ? std::pair(&first, &second) : std::pair(&second, &first);
    // The higher address answers first on purpose: if speakers were asked in order of arrival, the
    // checks on rs[0] and rs[1] would fail.
    responder.set_answers({SsdpResponder::answer_for(*high), SsdpResponder::answer_for(*low)});
    // The lower speaker answers properly but lists no zones. That must not end the search, so the
    // higher one is asked next, which makes exactly two requests.
    low->answer("GetZoneGroupState", Answer{.body = pellax_testing::soap_answer_body(
                                                "urn:schemas-upnp-org:service:ZoneGroupTopology:1",
                                                "GetZoneGroupState", "<ZoneGroupState></ZoneGroupState>")});
    sim.clear_requests();
    auto zones = find_zones(std::nullopt, 800, env);
    EXPECT_EQ(zones.size(), 2u);
    auto rs = sim.requests();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].address, low->address());
    EXPECT_EQ(rs[1].address, high->address());
    EXPECT_EQ(log.count("zone 'First' @ " + first.address()), 1u);
}

TEST_F(FindZonesTest, RoomNamesWhenNoSpeakerGivesATopology) {
    auto& k1 = add("Kitchen");
    auto& k2 = add("Kitchen");
    auto& bath = add("bath");
    auto& nameless = add("");
    nameless.update([](pellax_testing::SpeakerState& s) { s.room_name.clear(); });
    std::vector<std::string> answers;
    for (auto* s : {&k1, &k2, &bath, &nameless}) {
        // With every topology call failing, the search falls back to asking each address for its
        // room name.
        s->answer("GetZoneGroupState", Answer{.status = 500});
        answers.push_back(SsdpResponder::answer_for(*s));
    }
    responder.set_answers(answers);
    auto zones = find_zones(std::nullopt, 800, env);
    // Two speakers in one room collapse into one zone, and the one that stays is the first in byte
    // order of the address texts.
    auto first_kitchen = std::min(k1.address(), k2.address());
    // A room name tells nothing about groups, so uuid and coordinator stay empty in this fallback.
    // The nameless speaker is left out although it is among the four addresses counted in the log.
    EXPECT_EQ(zones,
              (std::vector<ZoneInfo>{{"bath", bath.address(), "", ""}, {"Kitchen", first_kitchen, "", ""}}));
    EXPECT_EQ(log.infos(), (std::vector<std::string>{"SSDP: 4 ZonePlayer address(es) answered"}));
}

TEST_F(FindZonesTest, NothingAnswersNothingFound) {
    auto start = std::chrono::steady_clock::now();
    // The same address listed twice is searched twice. 1000 ms over two addresses would be 500
    // each, the floor raises that to 800, and 2 * 800 gives the 1600 ms checked below.
    env.interfaces = [] { return std::vector<std::string>{"127.0.0.1", "127.0.0.1"}; };
    EXPECT_TRUE(find_zones(std::nullopt, 1000, env).empty());
    // Two addresses, 800 ms each at least: answers never end the listening early, nothing ends it late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1600ms);
    EXPECT_EQ(responder.received().size(), 2u);
    // An address that cannot be bound is skipped.
    env.interfaces = [] { return std::vector<std::string>{"192.0.2.200"}; };
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(find_zones(std::nullopt, 1000, env).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, pellax_testing::scaled(800ms));
}

// One device naming hundreds of hosts: the search keeps a bounded number of them.
TEST_F(FindZonesTest, DistinctHostsAreBounded) {
    std::vector<std::string> answers;
    for (int i = 0; i < 300; ++i)
        answers.push_back("HTTP/1.1 200 OK\r\nLOCATION: http://127.9." + std::to_string(i / 200) + "." +
                          std::to_string(i % 200) + ":1400/xml/device_description.xml\r\n\r\n");
    responder.set_answers(answers, 100us);
    // Calling ssdp_search directly stops after the listening, so none of these made-up hosts is
    // asked for a topology. The warning must appear once, not once per host dropped.
    const auto hosts = ssdp_search({"127.0.0.1"}, 800, env);
    EXPECT_EQ(hosts.size(), SSDP_MAX_HOSTS);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"SSDP: more than 256 hosts answered; the others are ignored"});
}

// Hosts that are slow to refuse, and more interfaces than the time allows: past the deadline nothing new is
// started (without it: 5 topology calls and 5 room-name requests of a second each, or 10 searches of 800 ms).
TEST_F(FindZonesTest, AWholeDiscoveryEndsAtItsDeadline) {
    std::vector<std::string> answers;
    for (int i = 0; i < 5; ++i) {
        auto& s = add("Slow " + std::to_string(i));
        s.answer(pellax_testing::ANY_REQUEST, Answer{.status = 500, .delay = 1s});
        answers.push_back(SsdpResponder::answer_for(s));
    }
    responder.set_answers(answers);
    // Listening takes 800 ms and leaves 700 for the speakers. The first topology call needs a
    // second to be answered, so the deadline passes while it is pending and none of the other four
    // speakers may be contacted.
    env.deadline = 1500ms;
    EXPECT_TRUE(find_zones(std::nullopt, 800, env).empty());
    EXPECT_LE(sim.requests().size(), 1u);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].starts_with("discovery ran out of time; ")) << log.warnings()[0];

    responder.set_answers({});
    env.deadline = 1000ms;
    env.interfaces = [] { return std::vector<std::string>(10, "127.0.0.1"); };
    // received() still holds the search from the first half, so the second half counts from this
    // baseline.
    const auto searches = responder.received().size();
    // A time of 0 is raised to 800 ms per address. Searches can begin at 0 and at 800 ms, and the
    // third would begin at 1600 ms, past the 1000 ms deadline, hence at most two of the ten.
    EXPECT_TRUE(find_zones(std::nullopt, 0, env).empty());
    EXPECT_LE(responder.received().size() - searches, 2u);
}

// A machine with nothing but loopback gives an empty list, and that passes too. The colon check
// works because the text of an IPv6 address contains one.
TEST(InterfacesTest, NoLoopbackNoIpv6) {
    for (auto& a : ipv4_interfaces()) {
        EXPECT_FALSE(a.starts_with("127.")) << a;
        EXPECT_EQ(a.find(':'), std::string::npos) << a;
    }
}

// --- The real search, inside a network namespace of our own: this process runs itself again under
// `unshare -n`, where lo is the only interface and carries a multicast route.

constexpr const char* NETNS_MARK = "PELLAX_DISCOVERY_NETNS";

// Runs the current test again inside a new network namespace; false (and a skip) when that is not possible.
bool run_in_own_netns(const std::string& setup) {
    // Making a network namespace needs privileges that many build machines do not grant. Trying it
    // with a command that does nothing separates "not possible here", which skips, from a real
    // failure in the child run, which must fail.
    if (std::system("unshare -n true 2>/dev/null") != 0) return false;
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    // The link is resolved in this process because inside the shell /proc/self would mean the
    // shell, and exec would start the wrong program.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The script sits between single quotes, so setup must not contain any. The && lets the test
    // start only after the setup succeeded. The mark in the environment is what stops the child
    // from opening another namespace and running itself again without end.
    std::string cmd = "unshare -n sh -c '" + setup + " && " + NETNS_MARK + "=1 exec \"" + self +
                      "\" --gtest_filter=" + filter + "'";
    int rc = std::system(cmd.c_str());
    // system() returns a wait status, not an exit code, so a child killed by a signal also counts
    // as a failure. The caller still gets true, because the failure is already recorded and a skip
    // would be wrong.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    return true;
}

// In a new namespace lo is down and not flagged for multicast. It has to be brought up before the
// route is added, since a route through a device that is down is refused. The route sends the
// whole multicast range, the SSDP group included, through lo.
constexpr const char* LO_MULTICAST =
    "ip link set lo up && ip link set lo multicast on && "
    "ip route add 224.0.0.0/4 dev lo";

TEST(NetnsDiscoveryTest, RealSearchFindsTheHousehold) {
    // The test body runs in the child alone. The parent starts it, takes over its outcome and
    // returns, because the address checks below hold only inside the namespace.
    if (!std::getenv(NETNS_MARK)) {
        if (!run_in_own_netns(std::string(LO_MULTICAST) + " && ip addr add 192.0.2.1/32 dev lo"))
            GTEST_SKIP() << "cannot make a network namespace here";
        return;
    }
    // Inside the namespace: addresses of our own, nothing else sees them.
    ASSERT_EQ(ipv4_interfaces(), std::vector<std::string>{"192.0.2.1"});
    pellax_testing::SpeakerSim sim;
    auto* a = sim.add({.address = "127.0.0.2", .room_name = "Studio A"});
    auto* b = sim.add({.address = "127.0.0.3", .room_name = "Studio B"});
    ASSERT_TRUE(a && b);
    // This test uses the real SSDP port and the default environment of find_zones. The namespace
    // keeps the port free of any SSDP service on the host, and the responder joins on the address
    // the search goes out from.
    SsdpResponder responder({.address = "0.0.0.0", .port = SSDP_PORT, .multicast_interface = "192.0.2.1"});
    ASSERT_TRUE(responder.ok());
    responder.set_answers({SsdpResponder::answer_for(*a), SsdpResponder::answer_for(*b)});

    auto zones = find_zones(std::nullopt, 1000);
    EXPECT_EQ(zones, (std::vector<ZoneInfo>{{"Studio A", "127.0.0.2", a->uuid(), a->uuid()},
                                            {"Studio B", "127.0.0.3", b->uuid(), b->uuid()}}));
    auto got = responder.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, M_SEARCH);
    EXPECT_EQ(got[0].from, "192.0.2.1");
    EXPECT_EQ(a->actions(), std::vector<std::string>{"GetZoneGroupState"}) << "asked once, in address order";
    // The topology from the first speaker already lists both, so the second is never contacted.
    EXPECT_TRUE(b->actions().empty());
}

TEST(NetnsDiscoveryTest, OnlyLoopbackSearchesFromAnyAddressForTheWholeTime) {
    if (!std::getenv(NETNS_MARK)) {
        if (!run_in_own_netns(LO_MULTICAST)) GTEST_SKIP() << "cannot make a network namespace here";
        return;
    }
    // The setup here adds no address beyond loopback, so there is no interface to search from, and
    // find_zones must still send one search instead of giving up.
    ASSERT_TRUE(ipv4_interfaces().empty());
    pellax_testing::SpeakerSim sim;
    auto* a = sim.add({.address = "127.0.0.2", .room_name = "Studio A"});
    ASSERT_TRUE(a);
    SsdpResponder responder({.address = "0.0.0.0", .port = SSDP_PORT, .multicast_interface = "127.0.0.1"});
    ASSERT_TRUE(responder.ok());
    responder.set_answers({SsdpResponder::answer_for(*a)});
    auto start = std::chrono::steady_clock::now();
    auto zones = find_zones(std::nullopt, 1200);
    // The speaker's answer is available early, but one address gets the full 1200 ms, since more
    // speakers could still answer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].ip, "127.0.0.2");
    EXPECT_EQ(responder.received().size(), 1u);
}

}  // namespace
}  // namespace pellax_sonos::discovery
