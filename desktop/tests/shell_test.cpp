// The GTK-free parts of the shell: asset tables, access rules, window state, the forwarded-launch frame and the
// responder.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "program_util.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"

// Both declarations stand outside the anonymous namespace. Inside it they would name different
// functions with internal linkage, and the link would fail.
const pellax_shell::AssetTable& pellax_fixture_assets();
const pellax_shell::AssetTable& pellax_placeholder_assets();

using namespace pellax_test;
using pellax_shell::AssetTable;

namespace {

// Every file of `dir` is an entry with exactly its bytes, and nothing else is.
void expect_table_mirrors(const AssetTable& table, const fs::path& dir) {
    // The keys are kept for the count at the end: if every file is found and the numbers are
    // equal, the table has no room for an extra entry.
    std::set<std::string> keys;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        // A key is the path below the directory with forward slashes and one in front, so
        // data/empty.txt becomes "/data/empty.txt".
        const std::string key = "/" + e.path().lexically_relative(dir).generic_string();
        keys.insert(key);
        SCOPED_TRACE(key);
        const auto bytes = table.lookup(key);
        // A failed assertion leaves only this helper, before the empty optional is read; the
        // calling test goes on with its next table.
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, read_file(e.path()));
    }
    EXPECT_EQ(table.count, keys.size());
}

TEST(Assets, TablesHoldEveryFileByteForByte) {
    expect_table_mirrors(pellax_fixture_assets(), source_dir() / "desktop/tests/fixture");
    expect_table_mirrors(pellax_placeholder_assets(), source_dir() / "desktop/placeholder");
}

TEST(Assets, KeysAreExactAndTheRootServesTheDocument) {
    const AssetTable& t = pellax_placeholder_assets();
    EXPECT_EQ(pellax_shell::asset_key_for_path("/"), "/index.html");
    EXPECT_EQ(t.lookup(pellax_shell::asset_key_for_path("/")), t.lookup("/index.html"));
    // Lookup neither folds case, resolves "..", merges slashes nor adds a missing one. Even the
    // empty path is a miss: only "/" is mapped to the document, and that happens in
    // asset_key_for_path, not in the table.
    for (const char* miss : {"/index.htm", "/INDEX.HTML", "index.html", "/assets/../index.html", "//index.html", ""})
        EXPECT_FALSE(t.lookup(miss).has_value()) << miss;
    // An empty file is present with no bytes, which differs from a miss: value() would throw on an
    // absent entry.
    EXPECT_TRUE(pellax_fixture_assets().lookup("/data/empty.txt").value().empty());
    EXPECT_EQ(pellax_fixture_assets().lookup("/data/grüße.bin").value().size(), 3000u);
}

TEST(Assets, ContentTypesAreThoseThePageNeeds) {
    // The last three rows fix the fallback. A name without an extension is plain bytes, a dot in a
    // directory name doesn't count, and the extension is matched with its case.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-x.js", "text/javascript"},
        {"/assets/index-x.css", "text/css"},
        {"/favicon.svg", "image/svg+xml"},
        {"/assets/inter.woff2", "font/woff2"},
        {"/manual/user_manual_en.html", "text/html"},
        {"/data/file", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/x.JS", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(pellax_shell::content_type_for(path), type) << path;
}

// A key without the plugin prefix passes here with no grant, as sonos_set_volume shows. A plugin
// key needs an entry of exactly its name, a matching window label and a local origin; a trailing
// space is enough to miss.
TEST(AccessRules, OnlyGrantedPluginCommandsFromMainOnTheAppOriginPass) {
    pellax_shell::AccessRules rules;
    rules.grants["plugin:event|listen"].push_back({"main", true});
    rules.grants["plugin:event|unlisten"].push_back({"main", true});
    struct Case {
        const char* key;
        const char* label;
        bool local;
        bool admitted;
    };
    const Case cases[] = {
        {"sonos_set_volume", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:window|show", "main", true, false},
        {"plugin:window|set_size", "main", true, false},
        {"plugin:event|listen", "other", true, false},
        {"plugin:event|listen", "main", false, false},
        {"plugin:event|listen ", "main", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules.admit(c.key, c.label, c.local), c.admitted) << c.key << " " << c.label << " " << c.local;
    // A denial outranks a grant: the same call was admitted in the loop above and its grant is
    // still in the table.
    rules.denied.push_back("plugin:event|listen");
    EXPECT_FALSE(rules.admit("plugin:event|listen", "main", true));
}

// A pattern has to cover the whole label. The star also stands for nothing at all, while the
// question mark needs exactly one character, so "m?in" fails on "min".
TEST(AccessRules, WindowPatternsAreGlobs) {
    EXPECT_TRUE(pellax_shell::glob_match("main", "main"));
    EXPECT_FALSE(pellax_shell::glob_match("main", "main2"));
    EXPECT_TRUE(pellax_shell::glob_match("ma*", "main"));
    EXPECT_TRUE(pellax_shell::glob_match("*", ""));
    EXPECT_TRUE(pellax_shell::glob_match("m?in", "main"));
    EXPECT_FALSE(pellax_shell::glob_match("m?in", "min"));
}

TEST(FrameOrigins, OnlyTheSameSchemeHostAndPortPass) {
    const std::vector<std::string> origins = {"https://news.example", "http://127.0.0.1:8765"};
    // Scheme and host compare without regard to case, and a missing port counts as the default of
    // the scheme, so an explicit 443 equals none for https. The path, query and fragment play no
    // part. A string that isn't a URL matches nothing.
    const std::pair<const char*, bool> cases[] = {
        {"https://news.example/news/index.html", true},
        {"https://NEWS.example:443/", true},
        {"HTTPS://news.example", true},
        {"http://127.0.0.1:8765/foreign.html?x#y", true},
        {"http://news.example/", false},              // another scheme
        {"https://news.example:8443/", false},        // another port
        {"https://news.example.evil.test/", false},   // another host that begins alike
        {"https://evil.test/news.example", false},
        {"https://news.example@evil.test/", false},   // the user part is no host
        {"https://sub.news.example/", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:8766/", false},
        {"ftp://news.example/", false},
        {"pellax://localhost/index.html", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, passes] : cases) EXPECT_EQ(pellax_shell::on_origin_list(url, origins), passes) << url;
    EXPECT_FALSE(pellax_shell::on_origin_list("https://news.example/", {})) << "no origins: no web pages";
}

// A version is exactly three numbers without leading zeros, so "35.09.24" fails on its middle
// part. Pre-release and build suffixes are refused too, although the full SemVer grammar has them.
TEST(SemVer, ParsesOnlyPlainVersions) {
    EXPECT_EQ(pellax_shell::parse_semver("35.9.24"), (pellax_shell::SemVer{35, 9, 24}));
    for (const char* bad : {"35.09.24", "35.9", "35.9.24-rc1", "35.9.24+b", "v35.9.24", "", "35..24"})
        EXPECT_FALSE(pellax_shell::parse_semver(bad)) << bad;
}

TEST(WindowState, SavedGeometryReadsBackAndBadEntriesAreDropped) {
    TempDir tmp;
    const fs::path file = tmp / ".window-state.json";
    namespace ws = pellax_shell::window_state;
    ws::Table table;
    // The two entries differ in both flags and in having a position, so the comparison after
    // loading covers a stored position as well as an absent one.
    table["main"] = {1400, 900, 30, 40, true, false};
    table["other"] = {1280, 800, std::nullopt, std::nullopt, false, true};
    ASSERT_TRUE(ws::save(file, table));
    EXPECT_EQ(ws::load(file), table);
    // The file must be readable and writable by its owner and closed to group and others, that is
    // mode 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Text that can't be parsed yields an empty table and no exception, just as the absent file at
    // the end does.
    write_file(file, "not json");
    EXPECT_TRUE(ws::load(file).empty());
    // One faulty entry doesn't spoil the others. "bad" goes because its width is a string, and
    // "huge" because 99999999999 exceeds a 32-bit integer. "main" stays but loses its lone x,
    // which leaves a table of one.
    write_file(file, R"({"main":{"width":1300,"height":900,"x":5,"maximized":false,"fullscreen":false},)"
                     R"("bad":{"width":"1300","height":900,"maximized":false,"fullscreen":false},)"
                     R"("huge":{"width":99999999999,"height":900,"maximized":false,"fullscreen":false}})");
    const auto t = ws::load(file);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at("main").width, 1300);
    EXPECT_FALSE(t.at("main").x.has_value());  // a position needs both coordinates
    EXPECT_TRUE(ws::load(tmp / "absent.json").empty());
}

namespace si = pellax_shell::single_instance;

TEST(Forwarding, TheFrameCarriesFolderArgumentsAndOneNul) {
    EXPECT_EQ(si::forward_text("D", {"A0", "A1"}), "D|A0|A1");
    EXPECT_EQ(si::forward_text("", {"A0"}), "|A0");
    EXPECT_EQ(si::forward_text("/x|y", {"a|b"}), "/x|y|a|b");  // no escaping
    const std::string frame = si::encode_frame("D|A0|A1");
    // The header is two little-endian 32-bit numbers: the tag 0x0606 and the body length 8, which
    // is seven characters plus the NUL. With the body that makes 16 bytes, given explicitly
    // because the text contains NULs. The literal is split before the D, which would otherwise be
    // read as a digit of the hex escape.
    EXPECT_EQ(frame, std::string("\x06\x06\x00\x00\x08\x00\x00\x00" "D|A0|A1\0", 16));

    // Decoding ends at the first NUL, so the eight bytes after it are ignored. Text without a NUL
    // is taken to its end.
    const auto f = si::decode_text(std::string("D|A0|A1\0trailing", 16));
    EXPECT_EQ(f.cwd, "D");
    EXPECT_EQ(f.args, (std::vector<std::string>{"A0", "A1"}));
    const auto no_nul = si::decode_text("dir|x");
    EXPECT_EQ(no_nul.cwd, "dir");
    EXPECT_EQ(no_nul.args, std::vector<std::string>{"x"});
}

TEST(Forwarding, TheReaderTakesAFrameInPiecesAndRefusesOversizeOrTrailingBytes) {
    const std::string frame = si::encode_frame("cwd|prog");
    si::FrameReader r;
    // The body is "cwd|prog" and its NUL, 9 bytes, so with the header the frame has 17. The first
    // 16 must each ask for more, and only the last one completes it.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        ASSERT_EQ(r.feed(frame.substr(i, 1)), si::FrameReader::ReadState::need_more) << i;
    EXPECT_EQ(r.feed(frame.substr(frame.size() - 1)), si::FrameReader::ReadState::complete);
    // The tag 1542 is 0x0606, the two bytes 6 at the front of the frame.
    EXPECT_EQ(r.tag(), 1542u);
    EXPECT_EQ(si::decode_text(r.body()).args, std::vector<std::string>{"prog"});

    si::FrameReader big;
    // The length field reads 0x7fffffff, about two billion. It is refused from the 8 header bytes
    // alone, before any of the body has arrived.
    EXPECT_EQ(big.feed(std::string("\x06\x06\x00\x00\xff\xff\xff\x7f", 8)), si::FrameReader::ReadState::invalid);
    si::FrameReader extra;
    EXPECT_EQ(extra.feed(frame + "x"), si::FrameReader::ReadState::invalid);
}

// A launch that finds the lock held connects to the running instance. One stuck in its start-up never accepts:
// once its queue is full the connect must give up within the forward's bound instead of holding the launch for ever.
TEST(Forwarding, ConnectingToAnInstanceThatNeverAcceptsGivesUp) {
    TempDir tmp;
    const std::string path = (tmp / "x-siw.sock").string();
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte takes along the NUL that ends the path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 0), 0);  // a queue that fills at once; nobody ever accepts

    std::vector<int> queued;
    bool gave_up = false;
    // Even a backlog of 0 lets a first connect through on Linux, so several tries are needed
    // before one finds the queue full. The bound of eight ends the loop if none ever does.
    for (int i = 0; i < 8 && !gave_up; ++i) {
        // The connect runs on its own thread so that the test can put a time limit on it; a direct
        // call that hung would hang the test as well.
        auto attempt = std::async(std::launch::async, [&] { return si::connect_socket(path); });
        if (attempt.wait_for(si::FORWARD_TIMEOUT + pellax_testing::scaled(5s)) ==
            std::future_status::timeout) {
            // The listener must go before the test returns: the destructor of a future from
            // std::async waits for its thread, so a connect still stuck would block the way out.
            shutdown(server, SHUT_RDWR);  // closing the listener lets the stuck connect return
            close(server);
            attempt.wait();
            FAIL() << "connect " << i + 1 << " still waiting after the forward's bound";
        }
        // A negative result is the connect giving up, which is what the test wants. Descriptors
        // that did connect are kept and closed after the loop.
        const int fd = attempt.get();
        if (fd >= 0) queued.push_back(fd);
        else gave_up = true;
    }
    EXPECT_TRUE(gave_up) << "the queue never filled";
    for (int fd : queued) close(fd);
    close(server);
}

TEST(Responder, TheFirstAnswerWinsAndADroppedRequestIsRejected) {
    // Declared outside both blocks, as the callbacks hold a reference to it and the second one
    // fires while its block is being left.
    std::vector<std::pair<bool, std::string>> got;
    {
        auto r = pellax_shell::Responder::make([&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); });
        // The byte 0xff is not valid UTF-8 and must come out as U+FFFD, the bytes ef bf bd, not as
        // an exception. The expected text has "a" first because the JSON object sorts its keys.
        r.resolve(nlohmann::json{{"b", 1}, {"a", "\xff"}});
        r.reject("late");
        EXPECT_TRUE(r.answered());
    }
    {
        auto r = pellax_shell::Responder::make([&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); });
        // Both handles go away unanswered, yet only one rejection may arrive. Together with the
        // first block's answer that makes the two entries expected below.
        auto copy = r;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(true, std::string("{\"a\":\"\xef\xbf\xbd\",\"b\":1}")));
    EXPECT_FALSE(got[1].first);
}

TEST(Responder, ConcurrentAnswersDeliverExactlyOnce) {
    std::atomic<int> deliveries{0};
    auto r = pellax_shell::Responder::make([&](bool, std::string) { ++deliveries; });
    std::vector<std::jthread> threads;
    // Eight threads make 100 calls each, half of the threads resolving and half rejecting, so 800
    // answers compete for one delivery. Each thread holds its own copy of the responder.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([r, i] {
            for (int j = 0; j < 100; ++j) (i % 2) ? r.resolve(j) : r.reject("x");
        });
    // Clearing the vector destroys the jthreads, which joins them, so the counter is read when no
    // thread can still change it.
    threads.clear();
    EXPECT_EQ(deliveries.load(), 1);
}

}  // namespace

TEST(Events, HeldEventsWaitForTheirWindowAndImmediateOnesLeaveWithoutThem) {
    using namespace std::chrono_literals;
    namespace ev = pellax_shell::events;
    // One step: push `event` (payload `arg`) and expect its wake-up, or take (`arg` "timer" or "idle") and expect
    // the events taken, or set the window of `event` to `after`.
    struct Step {
        enum { push, take, window } op;
        std::string event;
        std::string arg;
        // For a push, this and the next field are the wake-up it must return. Both unset means
        // that no new one is needed, since an earlier wake-up will already take the event.
        bool now = false;
        // A window step reads its new window from here without a check, so each such step has to
        // set it.
        std::optional<std::chrono::milliseconds> after{};
        // Each event taken is written as name=payload and a space, in order; an empty text means
        // that the take found nothing.
        std::string taken{};
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the first case the idle take removes udp 3 and 5 and leaves status 1, 2 and 4 for the
    // timer. In the second, the idle take finds nothing but still ends the pending drain, so udp 4
    // asks for a new one at once.
    const std::vector<Case> cases = {
        {"an immediate event leaves alone, the held ones wait for their window in their order",
         {{Step::push, "status", "1", false, 100ms},
          {Step::push, "status", "2"},  // the window already runs
          {Step::push, "udp", "3", true},
          {Step::push, "status", "4"},
          {Step::push, "udp", "5"},  // its drain is already due
          {Step::take, "", "idle", false, {}, "udp=3 udp=5 "},
          {Step::push, "udp", "6", true},
          {Step::take, "", "idle", false, {}, "udp=6 "},
          {Step::take, "", "timer", false, {}, "status=1 status=2 status=4 "}}},
        {"the window's end takes everything queued, in emission order",
         {{Step::push, "status", "1", false, 100ms},
          {Step::push, "udp", "2", true},
          {Step::push, "status", "3"},
          {Step::take, "", "timer", false, {}, "status=1 udp=2 status=3 "},
          {Step::take, "", "idle", false, {}, ""},  // the immediate drain set for udp=2 finds nothing
          {Step::push, "udp", "4", true}}},
        {"a held event sets its window even with an immediate drain due, and again after the window's end",
         {{Step::push, "udp", "1", true},
          {Step::push, "status", "2", false, 100ms},
          {Step::take, "", "idle", false, {}, "udp=1 "},
          {Step::push, "status", "3"},
          {Step::take, "", "timer", false, {}, "status=2 status=3 "},
          {Step::push, "status", "4", false, 100ms}}},
        {"a window of 0 sends the event at once again",
         {{Step::window, "status", "", false, 0ms},
          {Step::push, "status", "1", true},
          {Step::take, "", "idle", false, {}, "status=1 "}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with a fresh queue where only "status" has a window; "udp" has none
        // and so counts as immediate.
        ev::Queue q;
        q.batch("status", 100ms);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (s.op == Step::window) {
                q.batch(s.event, *s.after);
            } else if (s.op == Step::push) {
                const auto wake = q.push(s.event, s.arg);
                EXPECT_EQ(wake.now, s.now);
                EXPECT_EQ(wake.after, s.after);
            } else {
                std::string taken;
                // Taking with true stands for the end of the window and empties the queue; with
                // false it takes the immediate events only.
                for (const auto& [e, p] : q.take(s.arg == "timer")) taken += e + "=" + p + " ";
                EXPECT_EQ(taken, s.taken);
            }
        }
    }
}

TEST(Events, TheBatchCarriesEachPayloadAsItIsToEveryListenerInOrder) {
    namespace ev = pellax_shell::events;
    // One event name holds a quote, so the text parses only if names are escaped. Two listeners
    // share "a", which shows the order among them.
    const std::vector<ev::Listener> listeners = {{1, "a", 10}, {2, "b\"x", 20}, {3, "a", 30}};
    const ev::Batch batch = {{"a", R"({"k":[1,"\u00e9"]})"}, {"nobody", "1"}, {"b\"x", R"("t")"}, {"a", "null"}};
    const auto text = ev::batch_text(batch, listeners);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    const nlohmann::json payload = {{"k", {1, "\u00e9"}}};
    // Rows follow the events first and the listeners second: two for "a", one for the quoted name
    // and two for "a" again. Each holds the listener's third field, the event, the listener's
    // first field and the payload as JSON, not as a quoted string. "nobody" adds no row.
    EXPECT_EQ(parsed, (nlohmann::json{{10, "a", 1, payload},
                                      {30, "a", 3, payload},
                                      {20, "b\"x", 2, "t"},
                                      {10, "a", 1, nullptr},
                                      {30, "a", 3, nullptr}}));
    // With no row to send, the text is empty and not an empty JSON array, whether the batch lacks
    // listeners or events.
    EXPECT_EQ(ev::batch_text({{"nobody", "1"}}, listeners), "");
    EXPECT_EQ(ev::batch_text({}, listeners), "");
}
