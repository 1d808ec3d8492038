// The real shell and host under Xvfb with the fixture page: every command from the page, the three events, the
// refusal of a framed page of another origin, a zone command reaching a simulated speaker, a second launch, and the
// close of the window.
#include <gtest/gtest.h>
#include <poll.h>

#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/time_scale.hpp"
#include "desktop_rig.hpp"
#include "x11_util.hpp"

using namespace pellax_test;
using nlohmann::json;

namespace {

constexpr int FRAME_PORT = 8765;  // the fixture host's frame origin; each test has its own network namespace
constexpr int WS_PORT = 9258;
constexpr const char* TOKEN = "studio-token";

const char* const COMMANDS[] = {
    "app_version",       "machine_serial",    "show_main_window",  "probe_url",          "open_url",
    "check_update",      "run_update",        "load_settings",     "save_settings",      "send_feedback",
    "ws_api_status",     "get_udp_settings",  "set_udp_settings",  "get_ws_api_settings", "set_ws_api_settings",
    "ws_api_push",       "sonos_discover",    "sonos_add_zone",    "sonos_set_players",  "sonos_transport",
    "sonos_set_volume",  "sonos_set_mute",    "sonos_seek",        "sonos_leave_group",  "sonos_group_join",
    "sonos_browse",      "sonos_play_item",   "sonos_artwork",     "plugin:event|listen",
};

// A page of another origin that posts to the message handler directly, with no nonce and with a guessed one,
// using arguments that would succeed, and tries to reach the parent's bridge.
std::string foreign_page() {
    json names = json::array();
    for (const char* c : COMMANDS) names.push_back(c);
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const names = )" + names.dump() +
           R"(;
  const args = {
    save_settings: {settings: {hacked: true}},
    open_url: {url: "http://127.0.0.1:)" + std::to_string(FRAME_PORT) +
           R"(/hacked"},
    "plugin:event|listen": {event: "udp-command", target: {kind: "Any"}, handler: 1},
  };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellax;
  const out = {foreign: true, hasHandler: !!h, answers: []};
  try { out.parentBridge = typeof window.parent.__PELLAX__; } catch (e) { out.parentBridge = "blocked"; }
  if (h) {
    for (const c of names) {
      for (const n of [undefined, "0123456789abcdef0123456789abcdef"]) {
        try {
          out.answers.push([c, String(await h.postMessage(JSON.stringify({n, c, a: args[c] || {}})))]);
        } catch (e) {
          out.answers.push([c, "threw " + e]);
        }
      }
    }
  }
  parent.postMessage(out, "*");
})();
</script></body></html>)";
}

struct DesktopProgram : ::testing::Test {
    DesktopRig rig;
    pellax_testing::SpeakerSim sim;
    pellax_testing::Speaker* speaker = nullptr;
    Child frame_server;

    void SetUp() override {
        speaker = sim.add();
        ASSERT_NE(speaker, nullptr);
        pellax_testing::scenario::playing(*speaker);
        rig.write_settings({{"wsApi", {{"port", WS_PORT}, {"enabled", true}, {"token", TOKEN}}}});
        rig.write_maker({{"mailRelay", "127.0.0.1:1"}});
        write_file(rig.tmp / "www/foreign.html", foreign_page());
        frame_server = Child({"/usr/bin/python3", "-m", "http.server", std::to_string(FRAME_PORT), "--bind",
                              "127.0.0.1", "--directory", (rig.tmp / "www").string()},
                             rig.env, rig.tmp / "http.log");
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "--- program output\n" << rig.log() << "---\n";
    }

    json config() const {
        const std::string base = "http://127.0.0.1:" + std::to_string(FRAME_PORT);
        return {{"phase", "commands"},
                {"speaker", {{"ip", speaker->address()}, {"uuid", speaker->uuid()}}},
                {"foreign", base + "/foreign.html"},
                {"probeUp", base + "/foreign.html"},
                {"probeDown", "http://127.0.0.1:1/"},
                {"openUrl", base + "/opened"},
                {"wsPort", WS_PORT},
                {"token", TOKEN}};
    }
};

TEST_F(DesktopProgram, ThePageDrivesEveryCommandHearsEveryEventAndClosingEndsWith0) {
    ASSERT_TRUE(eventually([&] { return read_file(rig.tmp / "http.log").find("Serving") != std::string::npos; }, 30s));
    rig.open_files = 512;
    Child program = rig.start(config());
    const auto listening = rig.wait_report("listening", program);
    ASSERT_TRUE(listening) << rig.log();

    // Every command case the page ran, good and bad arguments alike.
    int cases = 0;
    for (const auto& r : rig.reports()) {
        const std::string name = r["name"];
        if (name.rfind("case ", 0) != 0 && name != "shown" && name != "bridge" && name != "same-origin frame")
            continue;
        ++cases;
        EXPECT_TRUE(r["ok"].get<bool>()) << name << ": " << r["detail"].dump();
    }
    EXPECT_GT(cases, 60);
    rig.screenshot("desktop-fixture.png");

    // The framed page of another origin: every command refused by the shell, nothing carried out.
    const auto foreign = rig.report("foreign frame");
    ASSERT_TRUE(foreign && (*foreign)["ok"].get<bool>()) << (foreign ? foreign->dump() : "no report");
    const json& f = (*foreign)["detail"];
    EXPECT_EQ(f["parentBridge"], "blocked");
    if (f["hasHandler"].get<bool>()) {
        ASSERT_EQ(f["answers"].size(), 2 * std::size(COMMANDS));
        for (const auto& a : f["answers"]) {
            const std::string cmd = a[0];
            const json refused = {{"err", "Command " + cmd + " not allowed by ACL"}};
            EXPECT_EQ(a[1], refused.dump()) << cmd;
        }
    }
    EXPECT_EQ(read_file(rig.settings_dir() / "settings.json").find("hacked"), std::string::npos);

    // open_url reached the desktop's default handler with the address as its one argument.
    EXPECT_EQ(rig.opened(), std::vector<std::string>{config()["openUrl"].get<std::string>()});
    // ... with the open-file limit the program was started with, not the one it raised for itself.
    EXPECT_EQ(rig.opened_limits(), std::vector<std::string>{"512"});

    // The zone command reached the speaker, clamped by zone control; statuses arrive as events.
    bool volume_sent = false;
    for (const auto& req : speaker->requests())
        if (req.action == "SetVolume" && req.body.find("<DesiredVolume>100</DesiredVolume>") != std::string::npos)
            volume_sent = true;
    EXPECT_TRUE(volume_sent);
    std::optional<json> status;
    ASSERT_TRUE(eventually([&] { return (status = rig.report("event sonos://status")).has_value(); }, 30s));
    EXPECT_EQ((*status)["detail"]["keys"],
              json::parse(R"(["id","ip","online","state","title","artist","album","durationMs","positionMs",)"
                          R"("volume","muted","artKey","coordinatorUuid","uuid"])"));
    EXPECT_EQ((*status)["detail"]["payload"]["id"], "card-1");
    EXPECT_EQ((*status)["detail"]["payload"]["ip"], speaker->address());
    EXPECT_EQ((*status)["detail"]["payload"]["uuid"], speaker->uuid());

    // A datagram to the UDP remote arrives as udp-command; the dropped subscription hears nothing.
    std::optional<json> udp;
    ASSERT_TRUE(eventually(
        [&] {
            send_udp("PLAY01");
            return (udp = rig.report("event udp-command")).has_value();
        },
        30s, 500ms));
    EXPECT_EQ((*udp)["detail"]["payload"], (json{{"action", "play"}, {"player", 1}}));
    EXPECT_EQ((*udp)["detail"]["heardAfterUnlisten"], 0);

    // A control-surface write arrives as ws-api:set.
    const std::string client = R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:)" + std::to_string(WS_PORT) +
                               R"(/") as ws:
        await ws.send(json.dumps({"msgID": 1, "method": "auth", "token": ")" + TOKEN + R"("}))
        print(await ws.recv())
        await ws.send(json.dumps({"msgID": 2, "method": "set", "path": "/audio/mixers/0/faders/1/on", "payload": True}))
        print(await ws.recv())
asyncio.run(main())
)";
    write_file(rig.tmp / "ws_client.py", client);
    Child ws({"/usr/bin/python3", (rig.tmp / "ws_client.py").string()}, rig.env, rig.tmp / "ws.log");
    EXPECT_EQ(ws.wait(60s), 0) << read_file(rig.tmp / "ws.log");
    std::optional<json> set;
    ASSERT_TRUE(eventually([&] { return (set = rig.report("event ws-api:set")).has_value(); }, 30s))
        << read_file(rig.tmp / "ws.log");
    EXPECT_EQ((*set)["detail"], (json{{"key", "on"}, {"player", 1}, {"value", true}}));

    // A second launch is handed to this instance and ends with 0; this one runs on.
    XConnection x(rig.x->display());
    ASSERT_TRUE(x.ok());
    const auto window = wait_window(x);
    ASSERT_TRUE(window);
    x.iconify(*window);
    Child second = rig.start(config(), "second.log");
    EXPECT_EQ(second.wait(30s), 0) << rig.log("second.log");
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(eventually([&] { return x.geometry(*window).mapped; }, 30s));  // brought back

    // Closing the window ends the program with 0.
    x.request_close(*window);
    EXPECT_EQ(program.wait(60s), 0) << rig.log();
}

TEST_F(DesktopProgram, TopLevelNavigationsAreRefusedAndShowingLeavesAMinimizedWindowMinimized) {
    ASSERT_TRUE(eventually([&] { return read_file(rig.tmp / "http.log").find("Serving") != std::string::npos; }, 30s));
    // Takes connections into its backlog and never answers: a navigation that got there would stay in flight.
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(8766);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 8), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(FRAME_PORT);
    Child program = rig.start({{"phase", "window-rules"},
                               {"foreign", base + "/foreign.html"},
                               {"unreachable", "http://127.0.0.1:1/"},
                               {"held", "http://127.0.0.1:8766/held"}});
    XConnection x(rig.x->display());
    ASSERT_TRUE(x.ok());
    const auto window = wait_window(x);
    ASSERT_TRUE(window);

    for (const char* name : {"script", "link", "unreachable", "held", "frame elsewhere"}) {
        const auto r = rig.wait_report(std::string("navigation ") + name, program, 60s);
        ASSERT_TRUE(r) << name << ": the page was replaced or started over\n" << rig.log();
        EXPECT_TRUE((*r)["ok"].get<bool>()) << name << ": " << r->dump();
    }
    int shown = 0;
    for (const auto& r : rig.reports()) shown += r["name"] == "shown";
    EXPECT_EQ(shown, 1);  // the page never started over
    // The frames' origin is asked and its answer refused for the top frame; no other origin is even asked.
    EXPECT_NE(read_file(rig.tmp / "http.log").find("GET /foreign.html"), std::string::npos);
    pollfd waiting{held, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a navigation to another origin left the program";

    // show_main_window on a minimized window leaves it minimized.
    ASSERT_TRUE(rig.wait_report("minimize now", program));
    x.iconify(*window);
    ASSERT_TRUE(eventually([&] { return !x.geometry(*window).mapped; }, 10s));
    std::optional<json> again;
    ASSERT_TRUE(eventually(
        [&] {
            send_udp("PLAY03");
            return (again = rig.report("shown again")).has_value() || !program.running();
        },
        30s, 500ms));
    ASSERT_TRUE(again) << rig.log();
    EXPECT_TRUE((*again)["ok"].get<bool>()) << again->dump();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(x.geometry(*window).mapped);

    // A forwarded launch does bring it back.
    Child second = rig.start({{"phase", "idle"}}, "second.log");
    EXPECT_EQ(second.wait(30s), 0) << rig.log("second.log");
    EXPECT_TRUE(eventually([&] { return x.geometry(*window).mapped; }, 30s));
    x.request_close(*window);
    EXPECT_EQ(program.wait(60s), 0) << rig.log();
    close(held);
}

TEST(DesktopProgramPorts, PortsHeldByOthersLeaveTheRemotesOffButTheProgramRuns) {
    DesktopRig rig;
    // Another program holds both ports.
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(9257);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(WS_PORT);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    rig.write_settings({{"wsApi", {{"port", WS_PORT}, {"enabled", true}, {"faderMaxPlus10Db", true}}}});
    Child program = rig.start({{"phase", "remote-status"}});
    const auto status = rig.wait_report("ws_api_status", program);
    ASSERT_TRUE(status) << rig.log();
    EXPECT_TRUE(rig.report("shown").value()["ok"].get<bool>());
    EXPECT_EQ((*status)["detail"]["running"], false);
    EXPECT_FALSE((*status)["detail"]["error"].get<std::string>().empty()) << status->dump();
    EXPECT_TRUE(program.running());
    close(udp);
    close(tcp);
}

// The program as shipped says at start-up, on standard error, why maker.json is not used or which retired keys of
// an older one it skipped.
TEST(DesktopProgramMaker, StartUpSaysWhatOfMakerJsonGoesUnused) {
    struct Case {
        const char* what;
        std::string file;
        std::string line;  // after "pellax: " and the path
    };
    const Case cases[] = {
        {"faulty", R"({"mailUser": 7})", ": mailUser must be a text; the built-in maker settings are used\n"},
        {"older", R"({"mailUser": "fb-user1", "webSiteUrl": "https://w.example/"})",
         ": webSiteUrl no longer used; skipped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DesktopRig rig;
        const fs::path maker = rig.settings_dir() / "maker.json";
        write_file(maker, c.file);
        Child program({(desktop_bin() / "vannodore-pellax").string()}, rig.env, rig.tmp / "program.log");
        XConnection x(rig.x->display());
        ASSERT_TRUE(x.ok());
        // The page shows the window only after the setup, which reads maker.json first.
        const auto window = wait_window(x, pellax_testing::scaled(std::chrono::milliseconds(120s)));
        ASSERT_TRUE(window) << rig.log();
        EXPECT_NE(rig.log().find("pellax: " + maker.string() + c.line), std::string::npos) << rig.log();
        x.request_close(*window);
        EXPECT_EQ(program.wait(pellax_testing::scaled(std::chrono::milliseconds(60s))), 0) << rig.log();
    }
}

}  // namespace
