// What outlives a run of the program: the page's local storage and the window's geometry; and the end of a run
// through a verified update.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "pellax_testing/tls_fixture.hpp"
#include "desktop_rig.hpp"
#include "x11_util.hpp"

using namespace pellax_test;
using nlohmann::json;

namespace {

// Each byte gives two lowercase digits, high half first, so a byte of 10 becomes "0a" with its
// zero kept and the 32 digest bytes make 64 characters.
std::string sha256_hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// The rig is a member, so it lives until after TearDown and its logs can still be read there. Only
// first.log and second.log are printed on a failure; a test that starts a program under another
// log name would show nothing here.
struct Restart : ::testing::Test {
    DesktopRig rig;
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- first run\n" << rig.log("first.log") << "--- second run\n"
                                    << rig.log("second.log") << "---\n";
    }
};

TEST_F(Restart, StorageAndGeometrySurviveAndAVerifiedUpdateEndsTheProgramWith0) {
    const std::string installer = "#!/bin/sh\necho pellax installer\n";
    const std::string digest = sha256_hex(installer);
    auto pki = pellax_testing::TestPki::create();
    ASSERT_TRUE(pki);
    auto server = pellax_testing::TestHttpServer::start({.tls = pki->localhost()});
    ASSERT_TRUE(server);
    const std::string installer_url = server->url("/updates/Pellax_Setup.deb");
    // The digest is computed over the same string that the installer route serves, so the
    // announced and the delivered file agree. A path other than these two gets a 404.
    server->set_handler([&](const pellax_testing::HttpRequest& r) {
        if (r.target == "/updates/linux_version.txt")
            return pellax_testing::http_reply(200, "36.0.0\n" + installer_url + "\n" + digest + "\n");
        if (r.target == "/updates/Pellax_Setup.deb") return pellax_testing::http_reply(200, installer);
        return pellax_testing::http_reply(404);
    });
    // A process takes its environment at launch, so the test's own CA has to be in place before
    // the first start. OpenSSL reads both variables; unsetting the directory leaves the file as
    // the one source named by the environment.
    rig.env.set("SSL_CERT_FILE", pki->ca_cert().string()).unset("SSL_CERT_DIR");
    rig.write_maker({{"updateBaseUrl", server->url("/updates/")}});
    XConnection x(rig.x->display());
    ASSERT_TRUE(x.ok());

    // First run: the page stores a value; the window is moved and resized, then closed.
    {
        // The marker is the text that the second run must find again, so the two strings have to
        // stay equal.
        Child first = rig.start({{"phase", "storage-write"}, {"marker", "kept across runs"}}, "first.log");
        ASSERT_TRUE(rig.wait_report("stored", first));
        EXPECT_TRUE((*rig.report("stored"))["ok"].get<bool>());
        const auto w = wait_window(x);
        ASSERT_TRUE(w);
        // With no saved state yet, the window opens at the default size. All four values set below
        // differ from what a default start would give in size, so the second run can't pass by
        // falling back to 1280 by 800.
        EXPECT_EQ(x.geometry(*w).width, 1280);
        EXPECT_EQ(x.geometry(*w).height, 800);
        x.move_resize(*w, 40, 50, 1400, 900);
        // An X client's move and resize are requests that take effect some time later. Polling
        // until all four values hold keeps the close below from overtaking them.
        ASSERT_TRUE(eventually(
            [&] {
                const auto g = x.geometry(*w);
                return g.width == 1400 && g.height == 900 && g.x == 40 && g.y == 50;
            },
            30s));
        std::this_thread::sleep_for(300ms);  // let the program see the configure event
        // The window is asked to close and the process is not killed, so the program ends by its
        // own path. The state file is read only after the wait has seen exit code 0.
        x.request_close(*w);
        EXPECT_EQ(first.wait(60s), 0);
    }
    // Parsing without exceptions turns malformed text into a discarded value. That is no object,
    // so the assertion below fails and prints the raw file.
    const auto state = json::parse(read_file(rig.data_dir() / ".window-state.json"), nullptr, false);
    ASSERT_TRUE(state.is_object()) << read_file(rig.data_dir() / ".window-state.json");
    EXPECT_EQ(state["main"]["width"], 1400);
    EXPECT_EQ(state["main"]["height"], 900);
    EXPECT_EQ(state["main"]["maximized"], false);
    // The search runs over the whole dump, so the word may not turn up in the entry of another
    // window either.
    EXPECT_EQ(state.dump().find("visible"), std::string::npos);

    // Second run: both come back; then the page installs the update, which ends the program with 0.
    std::filesystem::remove(rig.report_file);
    // The limit has to be set before the start. The last expectation of this test looks for the
    // same 512 in what the opener recorded.
    rig.open_files = 512;
    Child second = rig.start({{"phase", "storage-read"},
                              {"update", {{"url", installer_url}, {"sha256", digest}}}},
                             "second.log");
    // The report file was removed before this start, so a storage report found now was written by
    // the second run and not left over from the first.
    const auto storage = rig.wait_report("storage", second);
    ASSERT_TRUE(storage);
    EXPECT_EQ((*storage)["detail"], "kept across runs");
    const auto w = wait_window(x);
    ASSERT_TRUE(w);
    const auto g = x.geometry(*w);
    EXPECT_EQ(g.width, 1400);
    EXPECT_EQ(g.height, 900);
    EXPECT_EQ(g.x, 40);
    EXPECT_EQ(g.y, 50);

    // A datagram is lost if nobody listens yet, so it is sent again at each try until the page
    // reports the update. The loop also stops once the program has ended, since the report could
    // no longer appear.
    ASSERT_TRUE(eventually(
        [&] {
            send_udp("PLAY02");  // the page's go-ahead for the update
            return rig.report("updating").has_value() || !second.running();
        },
        60s, 500ms));
    EXPECT_EQ(second.wait(60s), 0);
    const auto mismatch = rig.report("run_update mismatch");
    ASSERT_TRUE(mismatch);
    EXPECT_TRUE((*mismatch)["ok"].get<bool>()) << mismatch->dump();
    // This absence means something only after the wait above: a process that has ended can't add a
    // report later.
    EXPECT_FALSE(rig.report("run_update answered").has_value());  // the program ended first
    const auto opened = rig.opened();
    // Exactly one opening is expected, and the assertion also guards the access to the first
    // element below.
    ASSERT_EQ(opened.size(), 1u);
    // The handler gets the saved file (GIO hands a local file over by its path).
    const std::string file = opened[0].rfind("file://", 0) == 0 ? opened[0].substr(7) : opened[0];
    ASSERT_TRUE(file.ends_with("/Pellax_Setup.deb")) << opened[0];
    // The program has ended by now, so this also shows that the saved installer outlives it with
    // the served bytes intact.
    EXPECT_EQ(read_file(file), installer);
    EXPECT_EQ(rig.opened_limits(), std::vector<std::string>{"512"}) << "the limit the program started with";
}

// The installer's opener is a D-Bus-activated application on a private session bus: the request to open the file
// leaves before the program ends, and the bus starts the opener, which writes down what it was asked to open.
TEST_F(Restart, AnOpenerStartedOverDBusGetsTheInstallerBeforeTheProgramEnds) {
    const std::string installer = "#!/bin/sh\necho pellax installer\n";
    const std::string digest = sha256_hex(installer);
    auto pki = pellax_testing::TestPki::create();
    ASSERT_TRUE(pki);
    auto server = pellax_testing::TestHttpServer::start({.tls = pki->localhost()});
    ASSERT_TRUE(server);
    const std::string installer_url = server->url("/updates/Pellax_Setup.deb");
    // There is no version list here, only the installer. The page gets the address and digest
    // through the settings passed at the start.
    server->set_handler([&](const pellax_testing::HttpRequest& r) {
        if (r.target == "/updates/Pellax_Setup.deb") return pellax_testing::http_reply(200, installer);
        return pellax_testing::http_reply(404);
    });
    rig.env.set("SSL_CERT_FILE", pki->ca_cert().string()).unset("SSL_CERT_DIR");
    rig.write_maker({{"updateBaseUrl", server->url("/updates/")}});

    // The opener: a desktop entry activated over D-Bus; its Exec line would show a launch that bypassed the bus.
    const std::string app_id = "org.example.PellaxOpener";
    // This path reaches the opener as its first argument, through the Exec line of the service
    // file below.
    const fs::path record = rig.tmp / "opened-by-dbus.txt";
    // The object is registered in the bus-acquired callback, which GIO runs before it asks for the
    // name, so the first call finds it in place. Open appends one URI per line. Quitting 200 ms
    // after the answer gives the reply time to leave, and the 30 second timer ends an opener that
    // nobody calls.
    write_file(rig.tmp / "opener.py", R"(import sys
from gi.repository import Gio, GLib
XML = """<node><interface name="org.freedesktop.Application">
<method name="Activate"><arg type="a{sv}" direction="in"/></method>
<method name="Open"><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/></method>
<method name="ActivateAction"><arg type="s" direction="in"/><arg type="av" direction="in"/><arg type="a{sv}" direction="in"/></method>
</interface></node>"""
loop = GLib.MainLoop()
def call(conn, sender, path, iface, method, params, invocation):
    if method == "Open":
        with open(sys.argv[1], "a") as f:
            for uri in params.unpack()[0]:
                f.write(uri + "\n")
    invocation.return_value(None)
    GLib.timeout_add(200, loop.quit)
def acquired(conn, name):
    conn.register_object("/org/example/PellaxOpener", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call)
Gio.bus_own_name(Gio.BusType.SESSION, "org.example.PellaxOpener", Gio.BusNameOwnerFlags.NONE, acquired, None, None)
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
)");
    // The bus starts this command when a message arrives for the name, so Name must equal the name
    // that the script owns.
    write_file(rig.tmp / "dbus-services" / (app_id + ".service"),
               "[D-BUS Service]\nName=" + app_id + "\nExec=/usr/bin/python3 " + (rig.tmp / "opener.py").string() +
                   " " + record.string() + "\n");
    // For D-Bus activation the file's base name is the bus name to call, and the object path in
    // the script is the same name with slashes for dots.
    write_file(rig.tmp / "data/applications" / (app_id + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=Pellax Opener\nExec=" +
                   (rig.tmp / "fake-browser.sh").string() +
                   " %u\nDBusActivatable=true\nMimeType=application/vnd.debian.binary-package;\nNoDisplay=true\n");
    // The MIME type here must match the one in the desktop entry, or the entry would not be the
    // default for the package.
    write_file(rig.tmp / "config/mimeapps.list",
               "[Default Applications]\napplication/vnd.debian.binary-package=" + app_id + ".desktop\n");

    // A session bus of this test's own, which knows the opener's service.
    const fs::path bus = rig.tmp / "bus";
    // The service directory lets the bus find the opener, and the open policy lets the opener own
    // its name and the program send to it.
    write_file(rig.tmp / "session.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
               "<listen>unix:path=" + bus.string() + "</listen><servicedir>" + (rig.tmp / "dbus-services").string() +
                   "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // Without forking, the daemon stays in the very process that Child holds.
    Child daemon({"/usr/bin/dbus-daemon", "--config-file=" + (rig.tmp / "session.conf").string(), "--nofork",
                  "--nopidfile"},
                 rig.env, rig.tmp / "dbus.log");
    // The socket file appears when the daemon binds its address. Starting the program earlier
    // could leave it without a bus.
    ASSERT_TRUE(eventually([&] { return fs::exists(bus); }, 30s)) << read_file(rig.tmp / "dbus.log");
    rig.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());

    Child program = rig.start({{"phase", "storage-read"}, {"update", {{"url", installer_url}, {"sha256", digest}}}},
                              "second.log");
    ASSERT_TRUE(rig.wait_report("storage", program)) << rig.log("second.log");
    ASSERT_TRUE(eventually(
        [&] {
            send_udp("PLAY02");  // the page's go-ahead for the update
            return rig.report("updating").has_value() || !program.running();
        },
        60s, 500ms));
    EXPECT_EQ(program.wait(60s), 0);
    std::string opened;
    // The opener is a process of its own and may write after the program has ended, so the record
    // is polled. The predicate stores what it read, and the checks below use that last text.
    EXPECT_TRUE(eventually([&] { return !(opened = read_file(record)).empty(); }, 30s))
        << "the opener was never asked\n" << read_file(rig.tmp / "dbus.log");
    EXPECT_TRUE(opened.starts_with("file://")) << opened;
    EXPECT_TRUE(opened.ends_with("/Pellax_Setup.deb\n")) << opened;
    EXPECT_TRUE(rig.opened().empty());  // nothing went around the bus
}

// The saved 900 by 500 must come up as 1280 by 800, and the saved x of 60000 must give way to one
// below 1920.
TEST_F(Restart, ASavedSizeBelowTheMinimumOpensAtTheMinimum) {
    // The file has to exist before the program starts, as it stands in for what an earlier run
    // would have saved.
    write_file(rig.data_dir() / ".window-state.json",
               R"({"main":{"width":900,"height":500,"x":60000,"y":70,"maximized":false,"fullscreen":false}})");
    XConnection x(rig.x->display());
    ASSERT_TRUE(x.ok());
    Child program = rig.start({{"phase", "idle"}}, "first.log");
    const auto w = wait_window(x);
    ASSERT_TRUE(w);
    const auto g = x.geometry(*w);
    EXPECT_EQ(g.width, 1280);
    EXPECT_EQ(g.height, 800);
    EXPECT_LT(g.x, 1920);  // a position on no monitor is dropped
    x.request_close(*w);
    EXPECT_EQ(program.wait(60s), 0);
}

}  // namespace
