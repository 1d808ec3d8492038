// The command table over fake services: routing, argument rejections before any body runs, the synchronous bodies'
// rules, and the zone commands' runtime (values unchanged, neutral answers, failures, parallelism).
#include "commands.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "pellax_core/log.hpp"
#include "pellax_testing/time_scale.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using pellax_desktop::CommandTable;
using pellax_desktop::Services;
namespace sonos = pellax_desktop::sonos;

namespace {

struct Answer {
    bool ok = false;
    std::string text;  // JSON text when ok, the rejection otherwise
    // Parses the answer as JSON, so it needs ok to be true: a rejection such as "main window not
    // found" is not JSON and json::parse would throw on it.
    json value() const { return json::parse(text); }
};

// Fakes for every service; each call is recorded by name.
struct Fixture {
    // Guards calls and zone_args, because zone operations can record from a thread other than the
    // test's. The other fields have no lock: a test sets them before it sends a command and reads
    // them once the answer is in.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Grows in step with calls: entry i holds the arguments of calls[i], for every recorded
    // service and not just the zone ones, with null where none were given. A test that indexes it
    // must clear both vectors together.
    std::vector<json> zone_args;
    bool window_exists = true;
    // Each one makes its service fail with that text; an empty optional means success.
    std::optional<std::string> show_error, focus_error, open_error, merge_error;
    bool marked = false;
    std::vector<int> exits;
    std::vector<std::string> opened;
    Services::Download download{};
    // Replaceable, so that a test can make a zone job block or echo its arguments.
    std::function<std::string(const std::string&, const std::string&)> artwork = [](const std::string&,
                                                                                    const std::string&) {
        return std::string("data:image/png;base64,AA==");
    };
    // Zone operations that record their arguments.
    struct FakeZones final : pellax_players::ZoneOperations {
        // A reference back to the owning Fixture. The Fixture's mutex makes it non-copyable, so
        // the reference cannot end up pointing at the source of a copy.
        Fixture& f;
        explicit FakeZones(Fixture& fixture) : f(fixture) {}

        std::vector<pellax_players::ZoneInfo> discover_zones(bool deep) override {
            // A single value is recorded as a bare JSON scalar, while a braced list becomes an
            // array. That is why the expected text for this call is false and not [false].
            f.record("discover", deep);
            return {};
        }
        std::vector<pellax_players::ZoneInfo> add_zone(std::string_view ip) override {
            f.record("add_zone", ip);
            return {};
        }
        void set_players(const sonos::SonosSink& sk, const std::vector<sonos::PlayerCfg>& players) override {
            json list = json::array();
            for (const auto& p : players) list.push_back({p.id, p.name, p.ip});
            // The last element is true when the call runs on a thread other than the test's, which
            // lets the case table check that set_players does not run on the caller's thread.
            f.record("set_players", {f.sink_tag(sk), list, std::this_thread::get_id() != f.test_thread});
        }
        bool transport(const sonos::SonosSink& sk, std::string_view id, std::string_view action) override {
            f.record("transport", {f.sink_tag(sk), id, action});
            // True for the exact lower-case word only, so "PLAY" gives false. The answer therefore
            // shows both that the action was not normalised and that the result is passed back.
            return action == "play";
        }
        bool set_volume(const sonos::SonosSink& sk, std::string_view id, std::int32_t v) override {
            f.record("set_volume", {f.sink_tag(sk), id, v});
            // Thrown after the call is recorded. The id "boom" is the way for a test to make a
            // zone operation fail.
            if (id == "boom") throw std::runtime_error("speaker table corrupt");
            return id == "a";
        }
        bool set_mute(const sonos::SonosSink& sk, std::string_view id, bool m) override {
            f.record("set_mute", {f.sink_tag(sk), id, m});
            return true;
        }
        bool seek(const sonos::SonosSink& sk, std::string_view id, std::int64_t p) override {
            f.record("seek", {f.sink_tag(sk), id, p});
            return true;
        }
        bool leave_group(const sonos::SonosSink& sk, std::string_view id) override {
            f.record("leave_group", {f.sink_tag(sk), id});
            return true;
        }
        bool group_join(std::string_view u, std::string_view t) override {
            f.record("group_join", {u, t});
            return true;
        }
        pellax_players::BrowseResult browse(std::string_view id, std::string_view kind, std::string_view arg,
                                            bool refresh) override {
            f.record("browse", {id, kind, arg, refresh});
            return {};
        }
        bool play_item(const sonos::SonosSink& sk, std::string_view id, std::string_view uri,
                       std::string_view meta, std::uint32_t track, bool automation, bool randomize) override {
            f.record("play_item", {f.sink_tag(sk), id, uri, meta, track, automation, randomize});
            return true;
        }
        std::string artwork(std::string_view id, std::string_view key) override {
            f.record("artwork", {id, key});
            // record() has released the mutex by now, so an artwork function that blocks does not
            // keep other jobs from recording.
            return f.artwork(std::string(id), std::string(key));
        }
    };
    FakeZones zones{*this};
    sonos::ZoneRuntime runtime;
    sonos::SonosSink sink = std::make_shared<const sonos::SinkFn>([](pellax_sonos::device::PlayerStatusEvent) {});

    // Appends to both vectors under one lock, so parallel calls cannot mix up their names and
    // arguments.
    void record(std::string name, json args = json()) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(name));
        zone_args.push_back(std::move(args));
    }
    bool called(const std::string& name) {
        std::lock_guard lock(mutex);
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }
    // Compares the shared pointers, not what the functions do: another sink with the same empty
    // body would be tagged "other sink". The tag gives the case tables something printable to
    // compare.
    json sink_tag(const sonos::SonosSink& s) { return s == sink ? "sink" : (s ? "other sink" : "no sink"); }

    // The lambdas capture this, and zones and runtime are passed as plain pointers, so the Fixture
    // must outlive any table built from the result. run_sync is left as Services sets it up; the
    // CommandOrder tests assign their own before they build the table.
    Services services() {
        Services s;
        s.main_window_exists = [this] { return window_exists; };
        s.show_main = [this] { record("show"); return show_error; };
        s.focus_main = [this] { record("focus"); return focus_error; };
        s.request_exit = [this](int code) { exits.push_back(code); };
        s.open_uri = [this](const std::string& uri) { opened.push_back(uri); return open_error; };
        s.open_file = [this](const std::filesystem::path& p) { opened.push_back(p.string()); return open_error; };
        s.mark_window_shown = [this] { marked = true; };
        s.machine_serial = [] { return std::string("TAMX0123456789abcdef01234567"); };
        s.probe_url = [this](const std::string& url) { record("probe", url); return url == "http://up/"; };
        s.check_update = [] { return nlohmann::ordered_json{{"available", false}, {"current", "35.0924"}}; };
        s.download_update = [this](const std::string& url, const std::string& sha) {
            record("download", {url, sha});
            return download;
        };
        s.read_settings = [] { return pellax_core::config::JsonOrError{json{{"theme", "red"}}, ""}; };
        s.merge_settings = [this](const json& patch) { record("merge", patch); return merge_error; };
        s.send_feedback = [this](const pellax_core::feedback::FeedbackPayload& p) -> std::optional<std::string> {
            record("feedback", {p.displayName, p.fromEmail, p.subject, p.htmlBody, p.attachments.size()});
            // Records the number of attachments, not their contents.
            return std::nullopt;
        };
        s.ws_api_status = [] { return nlohmann::ordered_json{{"running", false}, {"error", ""}}; };
        s.udp_settings = [] { return pellax_core::config::UdpSettings{}; };
        s.set_udp_settings = [this](const pellax_core::config::UdpSettings& u) -> std::optional<std::string> {
            record("set_udp", {u.port, u.enabled});
            return std::nullopt;
        };
        s.ws_api_settings = [] { return pellax_core::config::WsApiSettings{}; };
        s.set_ws_api_settings = [this](const pellax_core::config::WsApiSettings& w) -> std::optional<std::string> {
            record("set_ws", {w.port, w.enabled, w.faderMaxPlus10Db, w.token});
            return std::nullopt;
        };
        s.ws_api_push = [this](const pellax_core::ws_api::PushSnapshot& snap) { record("push", snap.players.size()); };

        s.zones.sink = [this] { return sink; };
        s.zones.control = &zones;
        s.zones.runtime = &runtime;
        return s;
    }

    // Taken while the Fixture is being built, so the Fixture has to be created on the thread that
    // sends the commands.
    std::thread::id test_thread = std::this_thread::get_id();
};

// The order of the two members matters: table is built from f's services and is destroyed first,
// while the fakes it points to still exist.
struct Commands : ::testing::Test {
    Fixture f;
    CommandTable table{f.services()};

    // Runs one command and waits for its answer.
    Answer call(const std::string& cmd, const json& args = json::object()) {
        // Shared between this function and the responder, which may answer on another thread. A
        // promise accepts one value, so a second answer to the same request would make set_value
        // throw.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        pellax_shell::Request req{cmd, args, pellax_shell::Responder::make([promise](bool ok, std::string text) {
                                      promise->set_value(Answer{ok, std::move(text)});
                                  })};
        // An unknown name gets no answer from the table, only false, so the rejection text is made
        // up here.
        if (!table.dispatch(req)) return Answer{false, "Command " + cmd + " not found"};
        req = {};  // the table keeps what it needs
        EXPECT_EQ(future.wait_for(pellax_testing::scaled(30s)), std::future_status::ready) << cmd;
        return future.get();
    }
    // Expects success and returns the parsed answer. On a rejection it records the failure and
    // returns null, so the test goes on without a parse error. Commands that answer null also
    // compare equal to json().
    json ok(const std::string& cmd, const json& args = json::object()) {
        const auto a = call(cmd, args);
        EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
        return a.ok ? a.value() : json();
    }
    std::string rejected(const std::string& cmd, const json& args = json::object()) {
        const auto a = call(cmd, args);
        EXPECT_FALSE(a.ok) << cmd << " answered " << a.text;
        return a.text;
    }
};

TEST_F(Commands, EveryNameIsInTheTableAndNamesMatchExactly) {
    // A fixed count, to be changed on purpose whenever a command is added or removed.
    EXPECT_EQ(CommandTable::names().size(), 28u);
    for (const auto& name : CommandTable::names()) {
        pellax_shell::Request req{name, json::object(), pellax_shell::Responder::make([](bool, std::string) {})};
        // Checks routing only: dispatch returns true for a known name even if the empty arguments
        // are then rejected, as they are for open_url.
        EXPECT_TRUE(table.dispatch(req)) << name;
    }
    // Names are matched byte for byte: a different case, a trailing space and the empty string all
    // miss.
    for (const char* other : {"App_Version", "app_version ", "plugin:event|listen", "sonos_unknown", ""}) {
        pellax_shell::Request req{other, json::object(), pellax_shell::Responder::make([](bool, std::string) {})};
        EXPECT_FALSE(table.dispatch(req)) << other;
    }
}

// The page's bridge names each command in one wrapper, `call<Answer>('name', ...)`. Every call there must have that
// form, so that a wrapper this reading would miss fails here instead of going unchecked.
std::set<std::string> bridge_command_names(std::string& why) {
    const std::string path = PELLAX_TEST_SOURCE_DIR "/web/src/lib/bridge/commands.ts";
    std::ifstream in(path);
    if (!in) {
        why = "cannot read " + path;
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    // Kept in a named string because the regex iterators below point into it.
    const std::string source = text.str();
    // Deliberately loose: it finds any use of the word call followed by < or (, with optional
    // blanks between. The word boundary keeps out names such as recall(.
    static const std::regex any_call(R"(\bcall\s*[<(])");
    // The strict form. For call<Answer[]>('load_settings' group 1 is [] and group 2 is
    // load_settings. A name holding a digit or a capital does not match and is reported as
    // unreadable.
    static const std::regex wrapper(R"(call<[A-Za-z_][A-Za-z0-9_]*(\[\])?>\('([a-z_]+)')");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), any_call); it != std::sregex_iterator(); ++it) {
        std::smatch m;
        const auto at = source.begin() + it->position();
        // match_continuous ties the strict form to the very place the loose one found. Without it
        // the search could skip an odd call and match a later, well-formed one, and the odd one
        // would go unnoticed.
        if (!std::regex_search(at, source.end(), m, wrapper, std::regex_constants::match_continuous)) {
            why = "a call this test cannot read: " + source.substr(static_cast<std::size_t>(it->position()), 60);
            return {};
        }
        names.insert(m[2].str());
    }
    return names;
}

TEST_F(Commands, ThePagesBridgeAndTheTableNameTheSameCommands) {
    std::string why;
    const auto page = bridge_command_names(why);
    ASSERT_TRUE(why.empty()) << why;
    // The range comes from two calls of names(), so both must return the same container. Copying
    // into a set also sorts the names, which set_difference requires of both inputs.
    const std::set<std::string> host(CommandTable::names().begin(), CommandTable::names().end());
    std::vector<std::string> only_page, only_host;
    std::ranges::set_difference(page, host, std::back_inserter(only_page));
    std::ranges::set_difference(host, page, std::back_inserter(only_host));
    EXPECT_TRUE(only_page.empty()) << "sent by the page, not in the table: " << json(only_page).dump();
    EXPECT_TRUE(only_host.empty()) << "in the table, never sent by the page: " << json(only_host).dump();
    // Checks the routing as well as the list, since a name could be listed by names() and still
    // not be dispatched.
    for (const auto& name : page) {
        pellax_shell::Request req{name, json::object(), pellax_shell::Responder::make([](bool, std::string) {})};
        EXPECT_TRUE(table.dispatch(req)) << name;
    }
}

// The extra key x shows that arguments the command does not use are ignored.
TEST_F(Commands, AppVersionIsTheProgramsVersionText) { EXPECT_EQ(ok("app_version", {{"x", 1}}), "35.0924"); }

TEST_F(Commands, ShowMainWindowMarksTheWindowShownOnlyWhenShowAndFocusSucceeded) {
    struct Case {
        bool exists;
        std::optional<std::string> show, focus;
        const char* rejection;  // nullptr: answers null
        bool marked;
    };
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, nullptr, true},
        {false, std::nullopt, std::nullopt, "main window not found", false},
        {true, "cannot map", std::nullopt, "cannot map", false},
        {true, std::nullopt, "focus refused", "focus refused", false},
    };
    // All cases share one fixture, so each of its switches is set again here; a leftover error or
    // mark would leak into the next case.
    for (const auto& c : cases) {
        f.window_exists = c.exists;
        f.show_error = c.show;
        f.focus_error = c.focus;
        f.marked = false;
        const auto a = call("show_main_window");
        EXPECT_EQ(a.ok, c.rejection == nullptr);
        // Success is compared as raw JSON text, hence the word null and not an empty string.
        EXPECT_EQ(a.text, c.rejection ? c.rejection : "null");
        EXPECT_EQ(f.marked, c.marked);
    }
}

TEST_F(Commands, OpenUrlHandsOnlyHttpAddressesToTheBrowser) {
    const std::pair<const char*, bool> cases[] = {
        {"http://example.test/x", true}, {"https://example.test", true}, {"http://", true},
        {"HTTP://example.test", false},  {"ftp://x", false},              {"mailto:a@b", false},
        {"", false},                     {" http://x", false},            {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},  {"http:/x", false},
    };
    for (const auto& [url, allowed] : cases) {
        f.opened.clear();
        const auto a = call("open_url", {{"url", url}});
        EXPECT_EQ(a.ok, allowed) << url;
        if (!allowed) {
            EXPECT_EQ(a.text, "only http(s) URLs are allowed");
        }
        // The fake stores every address it is handed, so an empty list proves that a refused one
        // never reached the opener.
        EXPECT_EQ(f.opened.size(), allowed ? 1u : 0u) << url;
    }
    f.open_error = "no application handles http";
    EXPECT_EQ(rejected("open_url", {{"url", "http://x"}}), "no application handles http");
    EXPECT_EQ(rejected("open_url"),
              "invalid args `url` for command `open_url`: command open_url missing required key url");
    // rfind(text, 0) == 0 means "starts with". Only the start is compared, which leaves the rest
    // of the type error's wording open. A null url counts as a wrong type, not as a missing key.
    EXPECT_EQ(rejected("open_url", {{"url", nullptr}}).rfind("invalid args `url` for command `open_url`: invalid type", 0),
              0u);
}

TEST_F(Commands, RunUpdateStartsTheInstallerAndExitsOnlyAfterAVerifiedDownload) {
    // First stage: no path and an error text. The command must pass the text on and neither open
    // anything nor exit.
    f.download = {std::nullopt, "checksum mismatch: expected ab, got cd"};
    EXPECT_EQ(rejected("run_update", {{"url", "https://u/x.deb"}, {"sha256", "ab"}}),
              "checksum mismatch: expected ab, got cd");
    EXPECT_TRUE(f.opened.empty());
    EXPECT_TRUE(f.exits.empty());

    // Second stage: the download succeeds but opening the file fails, so the program must keep
    // running.
    f.download = {std::filesystem::path("/tmp/p/x.deb"), ""};
    f.open_error = "no handler for application/vnd.debian.binary-package";
    EXPECT_EQ(rejected("run_update", {{"url", "https://u/x.deb"}, {"sha256", "ab"}}), *f.open_error);
    EXPECT_TRUE(f.exits.empty());

    f.open_error.reset();
    // The failed attempt above has already stored the path, because the fake records before it
    // returns its error. Without this the list would hold two entries.
    f.opened.clear();
    EXPECT_EQ(ok("run_update", {{"url", "https://u/x.deb"}, {"sha256", "ab"}}), json());
    EXPECT_EQ(f.opened, std::vector<std::string>{"/tmp/p/x.deb"});
    EXPECT_EQ(f.exits, std::vector<int>{0});
}

TEST_F(Commands, SettingsCommandsPassErrorsThroughUnchanged) {
    EXPECT_EQ(ok("load_settings"), (json{{"theme", "red"}}));
    EXPECT_EQ(ok("save_settings", {{"settings", {{"mode", "dark"}}}}), json());
    // An explicit null counts as present and goes through to the merge; only a missing key is
    // rejected, as the last line of this test shows.
    EXPECT_EQ(ok("save_settings", {{"settings", nullptr}}), json());
    f.merge_error = "write /x/settings.json.12.tmp: No space left on device";
    EXPECT_EQ(rejected("save_settings", {{"settings", json::object()}}), *f.merge_error);
    EXPECT_NE(rejected("save_settings").find("missing required key settings"), std::string::npos);
}

TEST_F(Commands, RecordArgumentsAreReadWholeBeforeAnythingIsSaved) {
    struct Case {
        const char* cmd;
        const char* settings;
        const char* call;  // the service call expected, nullptr: rejected
    };
    // A record can be given as an object or as an array in field order. For the second command the
    // fields after enabled may be left out, but a token that is present must not be null. 65536 is
    // one more than a 16-bit port can hold, and neither the string "9300" nor the number 1 is
    // converted.
    const Case cases[] = {
        {"set_udp_settings", R"({"port":9300,"enabled":false})", "set_udp"},
        {"set_udp_settings", R"([9300,false])", "set_udp"},
        {"set_udp_settings", R"({"port":9300})", nullptr},
        {"set_udp_settings", R"([9300])", nullptr},
        {"set_udp_settings", R"({"port":65536,"enabled":true})", nullptr},
        {"set_udp_settings", R"({"port":"9300","enabled":true})", nullptr},
        {"set_udp_settings", "null", nullptr},
        {"set_ws_api_settings", R"({"port":9258,"enabled":true})", "set_ws"},
        {"set_ws_api_settings", R"([9258,true,true,"t"])", "set_ws"},
        {"set_ws_api_settings", R"({"port":9258,"enabled":true,"token":null})", nullptr},
        {"set_ws_api_settings", R"({"port":9258,"enabled":1})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.settings);
        f.calls.clear();
        const auto a = call(c.cmd, {{"settings", json::parse(c.settings)}});
        EXPECT_EQ(a.ok, c.call != nullptr) << a.text;
        if (c.call) {
            EXPECT_TRUE(f.called(c.call));
        } else {
            EXPECT_TRUE(f.calls.empty());
            // The rejection names the argument, settings, even when the fault lies in a field
            // inside it.
            EXPECT_EQ(a.text.rfind(std::string("invalid args `settings` for command `") + c.cmd + "`: ", 0), 0u)
                << a.text;
        }
    }
}

TEST_F(Commands, FeedbackPayloadNeedsEveryField) {
    const json good = {{"displayName", "Ann"},
                       {"fromEmail", "ann@example.test"},
                       {"subject", "Hi"},
                       {"htmlBody", "<p>x</p>"},
                       {"attachments", json::array({{{"name", "a.txt"}, {"mime", "text/plain"}, {"data", "x"}}})}};
    EXPECT_EQ(ok("send_feedback", {{"payload", good}}), json());
    // The array form works here too, and empty strings are accepted: the fields must be present,
    // but their contents are not judged.
    EXPECT_EQ(ok("send_feedback", {{"payload", json::array({"", "", "s", "b", json::array()})}}), json());
    json no_attachments = good;
    no_attachments.erase("attachments");
    json bad_attachment = good;
    // Damages a field one level down, to show that nested records are checked as strictly as the
    // payload itself.
    bad_attachment["attachments"][0].erase("data");
    f.calls.clear();
    EXPECT_NE(rejected("send_feedback", {{"payload", no_attachments}}).find("`payload`"), std::string::npos);
    EXPECT_NE(rejected("send_feedback", {{"payload", bad_attachment}}).find("`payload`"), std::string::npos);
    EXPECT_FALSE(f.called("feedback"));
}

TEST_F(Commands, PushRejectsOnlyASnapshotThatDoesNotRead) {
    // An empty player list is a valid snapshot, while an object without the players key is not.
    EXPECT_EQ(ok("ws_api_push", {{"snapshot", {{"players", json::array()}}}}), json());
    f.calls.clear();
    EXPECT_EQ(rejected("ws_api_push", {{"snapshot", json::object()}}).rfind("invalid args `snapshot`", 0), 0u);
    EXPECT_FALSE(f.called("push"));
}

TEST_F(Commands, ZoneCommandsPassValuesUnchangedAndTheSinkOnlyWhereARefreshMayFollow) {
    struct Case {
        const char* cmd;
        const char* args;
        // Compared as raw text, so key order and spacing count. op_args is parsed before it is
        // compared, so its layout is free.
        const char* answer;
        const char* op;
        const char* op_args;
    };
    // Odd values must arrive as sent: volumes 150 and -5 are not clamped, the blanks around the
    // address stay, and 4294967295 is the largest 32-bit track. Left-out mode fields become false,
    // so [true] arrives as true,false. A null deep counts as false. Operations that take a sink
    // show "sink" first in their arguments; discover, add_zone, group_join, browse and artwork
    // take none.
    const Case cases[] = {
        {"sonos_discover", "{}", R"({"zones":[]})", "discover", "false"},
        {"sonos_discover", R"({"deep":null})", R"({"zones":[]})", "discover", "false"},
        {"sonos_discover", R"({"deep":true})", R"({"zones":[]})", "discover", "true"},
        {"sonos_add_zone", R"({"ip":" 10.0.0.1 "})", R"({"zones":[]})", "add_zone", R"(" 10.0.0.1 ")"},
        {"sonos_transport", R"({"id":"a","action":"PLAY","more":1})", "false", "transport", R"(["sink","a","PLAY"])"},
        {"sonos_set_volume", R"({"id":"a","volume":150})", "true", "set_volume", R"(["sink","a",150])"},
        {"sonos_set_volume", R"({"id":"x","volume":-5})", "false", "set_volume", R"(["sink","x",-5])"},
        {"sonos_set_mute", R"({"id":"a","mute":true})", "true", "set_mute", R"(["sink","a",true])"},
        {"sonos_seek", R"({"id":"a","positionMs":-1000})", "true", "seek", R"(["sink","a",-1000])"},
        {"sonos_leave_group", R"({"id":"a"})", "true", "leave_group", R"(["sink","a"])"},
        {"sonos_group_join", R"({"uuid":"u1","targetUuid":"u2"})", "true", "group_join", R"(["u1","u2"])"},
        {"sonos_browse", R"({"id":"a","kind":"nope","arg":"","refresh":false})", R"({"ok":false,"items":[]})",
         "browse", R"(["a","nope","",false])"},
        {"sonos_play_item", R"({"id":"a","uri":"x-rincon:1","metadata":"<DIDL/>","track":4294967295,"mode":[true]})",
         "true", "play_item", R"(["sink","a","x-rincon:1","<DIDL/>",4294967295,true,false])"},
        {"sonos_play_item", R"({"id":"a","uri":"u","metadata":"","track":0,"mode":{"randomize":true}})", "true",
         "play_item", R"(["sink","a","u","",0,false,true])"},
        {"sonos_artwork", R"({"id":"a","artKey":"/getaa?u=x"})", R"("data:image/png;base64,AA==")", "artwork",
         R"(["a","/getaa?u=x"])"},
        {"sonos_set_players", R"({"players":[{"id":"a","name":"n","ip":""},["b","m","127.1.0.2"]]})", "null",
         "set_players", R"(["sink",[["a","n",""],["b","m","127.1.0.2"]],true])"},
        {"sonos_set_players", R"({"players":[]})", "null", "set_players", R"(["sink",[],true])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        {
            // The lock must be released before the call below: the operation records under the
            // same mutex from another thread, and call() waits for it.
            std::lock_guard lock(f.mutex);
            f.calls.clear();
            f.zone_args.clear();
        }
        const auto a = call(c.cmd, json::parse(c.args));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, c.answer);
        std::lock_guard lock(f.mutex);
        // Exactly one operation per command. This is an ASSERT because the next line reads
        // zone_args[0], which must exist.
        ASSERT_EQ(f.calls, std::vector<std::string>{c.op});
        EXPECT_EQ(f.zone_args[0], json::parse(c.op_args));
    }
}

TEST_F(Commands, ZoneArgumentErrorsRejectBeforeAnythingRuns) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* key;
    };
    // Numbers are checked by JSON type as well as range: 50.0 is refused although it is whole, and
    // 9223372036854775808 is one above the largest 64-bit signed value. A null refresh is refused,
    // unlike a null deep. A mode array may be shorter than two entries but not longer, and mode
    // itself must be present.
    const Case cases[] = {
        {"sonos_discover", R"({"deep":1})", "deep"},
        {"sonos_discover", R"({"deep":"true"})", "deep"},
        {"sonos_set_volume", R"({"id":"a","volume":50.5})", "volume"},
        {"sonos_set_volume", R"({"id":"a","volume":50.0})", "volume"},
        {"sonos_set_volume", R"({"id":"a","volume":"50"})", "volume"},
        {"sonos_set_volume", R"({"volume":50})", "id"},
        {"sonos_browse", R"({"id":"a","kind":"favorites","arg":""})", "refresh"},
        {"sonos_browse", R"({"id":"a","kind":"favorites","arg":"","refresh":null})", "refresh"},
        {"sonos_play_item", R"({"id":"a","uri":"u","metadata":"","track":-1,"mode":{}})", "track"},
        {"sonos_play_item", R"({"id":"a","uri":"u","metadata":"","track":0,"mode":[true,false,true]})", "mode"},
        {"sonos_play_item", R"({"id":"a","uri":"u","metadata":"","track":0,"mode":{"automation":1}})", "mode"},
        {"sonos_play_item", R"({"id":"a","uri":"u","metadata":"","track":0,"mode":null})", "mode"},
        {"sonos_play_item", R"({"id":"a","uri":"u","metadata":"","track":0})", "mode"},
        {"sonos_set_players", R"({"players":[["a","n"]]})", "players"},
        {"sonos_set_players", R"({"players":[{"id":"a","name":"n"}]})", "players"},
        {"sonos_set_players", R"({"players":[{"id":"a","name":"n","ip":null}]})", "players"},
        {"sonos_set_players", R"({"players":{"id":"a"}})", "players"},
        {"sonos_set_mute", R"({"id":"a","mute":0})", "mute"},
        {"sonos_seek", R"({"id":"a","positionMs":9223372036854775808})", "positionMs"},
        {"sonos_artwork", R"({"id":"a"})", "artKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        f.calls.clear();
        const auto text = rejected(c.cmd, json::parse(c.args));
        EXPECT_EQ(text.rfind(std::string("invalid args `") + c.key + "` for command `" + c.cmd + "`: ", 0), 0u)
            << text;
        // A job started by mistake would record from another thread, so checking at once could
        // come too early to see it. The short pause gives it time to show up.
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(f.mutex);
        EXPECT_TRUE(f.calls.empty());
    }
}

TEST_F(Commands, AZoneOperationThatFailsAnswersItsNeutralValueAndWarnsOnce) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Fetched by name: the test captures lines only if this is the logger the zone code writes to.
    auto logger = pellax_core::log::logger("vannodore_pellax_lib::sonos");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);
    // For an operation that answers a bool the neutral value is false, and the request still
    // counts as answered, not rejected.
    EXPECT_EQ(ok("sonos_set_volume", {{"id", "boom"}, {"volume", 5}}), false);
    EXPECT_EQ(ok("sonos_set_volume", {{"id", "a"}, {"volume", 5}}), true);  // the next one works
    const auto lines = sink->last_formatted();
    // The logger is restored before the first ASSERT, since an ASSERT leaves the test at once and
    // would otherwise keep the changed level and the extra sink for later tests.
    logger->set_level(spdlog::level::off);
    logger->sinks().clear();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("sonos: blocking task did not complete: speaker table corrupt"), std::string::npos)
        << lines[0];
}

TEST_F(Commands, ZoneJobsRunInParallelAndAnswerAsTheyEnd) {
    std::mutex m;
    std::condition_variable cv;
    bool release_slow = false;
    // Echoes the id, but "slow" first waits until the answer to "fast" sets release_slow. The 30 s
    // limit lets a run without parallelism end with the wrong order instead of hanging.
    f.artwork = [&](const std::string& id, const std::string&) {
        if (id == "slow") {
            std::unique_lock lock(m);
            cv.wait_for(lock, 30s, [&] { return release_slow; });
        }
        return id;
    };
    std::vector<std::string> order;
    std::mutex order_mutex;
    std::promise<void> both;
    std::atomic<int> left{2};
    auto send = [&](const std::string& id) {
        // id is copied into the callback because send() has usually returned, and its argument is
        // gone, by the time the answer comes.
        pellax_shell::Request req{"sonos_artwork", {{"id", id}, {"artKey", "k"}},
                                  pellax_shell::Responder::make([&, id](bool, std::string) {
                                      {
                                          std::lock_guard lock(order_mutex);
                                          order.push_back(id);
                                      }
                                      // Runs after "fast" is already in order, so "slow" cannot be
                                      // released, and therefore cannot answer, ahead of it. That
                                      // makes the expected order certain and not a matter of
                                      // timing.
                                      if (id == "fast") {
                                          std::lock_guard lock(m);
                                          release_slow = true;
                                          cv.notify_all();
                                      }
                                      // The two answers may come on different threads; the atomic
                                      // count makes sure that exactly one of them, the last,
                                      // fulfils the promise.
                                      if (--left == 0) both.set_value();
                                  })};
        table.dispatch(req);
    };
    send("slow");
    send("fast");  // would wait forever behind "slow" on a single thread
    ASSERT_EQ(both.get_future().wait_for(pellax_testing::scaled(30s)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(CommandOrder, SynchronousCommandsRunThroughTheOrderedRunnerZoneCommandsDoNot) {
    Fixture f;
    std::vector<std::function<void()>> queued;
    Services services = f.services();
    // Holds the jobs back instead of running them, so the test decides when each body runs. It
    // must be set before the table takes over the services.
    services.run_sync = [&](std::function<void()> job) { queued.push_back(std::move(job)); };
    CommandTable table(std::move(services));
    std::vector<std::string> answers;
    std::mutex m;
    auto send = [&](const std::string& cmd, const json& args) {
        pellax_shell::Request req{cmd, args, pellax_shell::Responder::make([&, cmd](bool, std::string text) {
                                      std::lock_guard lock(m);
                                      answers.push_back(cmd + " " + text);
                                  })};
        table.dispatch(req);
    };
    send("app_version", json::object());
    send("open_url", json::object());  // even a rejection waits its turn
    send("save_settings", {{"settings", {{"a", 1}}}});
    // With the jobs still queued, no body may have run and no answer may have been sent, not even
    // the rejection for the missing url.
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(f.called("merge"));
    ASSERT_EQ(queued.size(), 3u);
    // Runs the jobs here, in the order they were queued, so the answers must come out in the order
    // the commands were sent.
    for (auto& job : queued) job();
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "app_version \"35.0924\"",
                           "open_url invalid args `url` for command `open_url`: command open_url missing required key url",
                           "save_settings null"}));
}

TEST(CommandOrder, ABodyThatThrowsRejectsItsRequestAndTheWorkerGoesOn) {
    Fixture f;
    Services services = f.services();
    // Declared before the table, so the table is destroyed first and the reference held by
    // run_sync stays valid for as long as the table exists.
    pellax_desktop::OrderedWorker worker("test-sync");
    services.run_sync = [&](std::function<void()> job) { worker.post(std::move(job)); };
    // The download must succeed, or run_update would stop before it reaches the open_file that
    // throws.
    f.download = {std::filesystem::path("/tmp/p/x.deb"), ""};
    services.open_file = [](const std::filesystem::path& p) -> std::optional<std::string> {
        throw std::filesystem::filesystem_error("cannot resolve", p, std::make_error_code(std::errc::no_such_file_or_directory));
    };
    services.merge_settings = [](const json&) -> std::optional<std::string> { throw std::bad_alloc(); };
    // An int is not a std::exception, so a handler for that type alone would let it through. It
    // carries no text, which is why the test below only asks for a rejection that is not empty.
    services.machine_serial = []() -> std::string { throw 42; };
    CommandTable table(std::move(services));

    std::mutex m;
    std::vector<Answer> answers;
    std::promise<void> all;
    auto send = [&](const std::string& cmd, const json& args) {
        pellax_shell::Request req{cmd, args, pellax_shell::Responder::make([&](bool ok, std::string text) {
                                      std::lock_guard lock(m);
                                      answers.push_back({ok, std::move(text)});
                                      // Counted under the lock, so the promise is fulfilled once,
                                      // by the fourth answer. The checks below use fixed indexes
                                      // and so rely on the worker answering in the order of
                                      // sending.
                                      if (answers.size() == 4) all.set_value();
                                  })};
        table.dispatch(req);
    };
    send("run_update", {{"url", "https://u/x.deb"}, {"sha256", "ab"}});
    send("save_settings", {{"settings", {{"a", 1}}}});
    send("machine_serial", json::object());
    send("app_version", json::object());
    ASSERT_EQ(all.get_future().wait_for(pellax_testing::scaled(30s)), std::future_status::ready);

    std::lock_guard lock(m);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_NE(answers[0].text.find("cannot resolve"), std::string::npos) << answers[0].text;
    EXPECT_NE(answers[0].text.find("/tmp/p/x.deb"), std::string::npos) << answers[0].text;
    EXPECT_TRUE(f.exits.empty());  // the installer never started: the program runs on
    EXPECT_FALSE(answers[1].ok);
    // The text of bad_alloc depends on the standard library, so it is compared with a fresh one
    // and not with a literal.
    EXPECT_EQ(answers[1].text, std::bad_alloc().what());
    EXPECT_FALSE(answers[2].ok);
    EXPECT_FALSE(answers[2].text.empty());
    EXPECT_TRUE(answers[3].ok);  // the worker is still there
    EXPECT_EQ(answers[3].text, "\"35.0924\"");
}

TEST(BlockingPool, CapsItsThreadsAndRetiresIdleOnes) {
    std::atomic<int> ran{0};
    // At most two threads, each ending after 50 ms without work.
    pellax_desktop::BlockingPool pool({2, 50ms, "test-pool"});
    std::promise<void> gate;
    // A shared future can be copied into each job, so that one set_value releases all of them
    // together.
    auto open = gate.get_future().share();
    for (int i = 0; i < 6; ++i)
        pool.submit({[&, open] {
                         open.wait();
                         ++ran;
                     },
                     nullptr});
    // The closed gate keeps the jobs from finishing, so the count is steady: two jobs hold the two
    // threads and the other four wait in the queue.
    EXPECT_EQ(pool.thread_count(), 2u);  // the rest wait in order
    gate.set_value();
    auto until = std::chrono::steady_clock::now() + pellax_testing::scaled(30s);
    // Waits for two things, all six jobs done and the idle threads gone, and gives up at the
    // deadline so that a failure shows in the checks below instead of as a hang.
    while ((ran < 6 || pool.thread_count() > 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(pool.thread_count(), 0u);
    pool.submit({[&] { ++ran; }, nullptr});  // a retired pool starts again
    until = std::chrono::steady_clock::now() + pellax_testing::scaled(30s);
    while (ran < 7 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), 7);
}

TEST(BlockingPool, AJobStillWaitingAtShutdownIsAnsweredAsDropped) {
    std::atomic<int> second_ran{0}, second_dropped{0};
    std::promise<void> gate;
    // Declared outside the block because it must still be running while the pool shuts down, and
    // after gate so that it is joined before the promise is destroyed.
    std::jthread opener;
    {
        pellax_desktop::BlockingPool pool({1, 10s, "test-pool"});
        auto open = gate.get_future().share();
        pool.submit({[open] { open.wait(); }, nullptr});
        // The single thread is held by the first job, so this one stays in the queue. Its second
        // function is called instead of the first when the pool drops the job.
        pool.submit({[&] { ++second_ran; }, [&](const std::string&) { ++second_dropped; }});
        opener = std::jthread([&] {
            // Gives the pool's destructor time to start while the first job is still blocked. If
            // the gate opened sooner, the thread could finish that job and take the second one.
            std::this_thread::sleep_for(200ms);
            gate.set_value();
        });
    }  // waits for the running job, drops the waiting one
    EXPECT_EQ(second_ran.load(), 0);
    // Exactly once: a job that was accepted either runs or is reported as dropped, so that whoever
    // waits for it gets an answer.
    EXPECT_EQ(second_dropped.load(), 1);
}

}  // namespace
