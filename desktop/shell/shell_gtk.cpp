// The GTK 3 + WebKitGTK 4.1 side of the shell. Every GTK and WebKit call happens on the main thread; other threads
// reach it through run_on_main and the event queue.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "pellax_core/text.hpp"
#include "shell/args.hpp"
#include "shell/bridge_js.hpp"
#include "shell/events.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"

namespace pellax_shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* SCHEME = "pellax";
constexpr const char* HOST = "localhost";
constexpr const char* HANDLER_NAME = "pellax";
// A web process that keeps crashing is not reloaded in a loop.
constexpr std::chrono::seconds RELOAD_PAUSE{10};
// A peer of the single-instance socket that sends nothing is dropped after this long.
constexpr guint FORWARD_READ_TIMEOUT_MS = 3000;

// Takes the low four bits of each draw as one hex digit: 32 digits make 128 bits. Core draws the
// value once, so it stays the same across page reloads; create_window writes it into the bridge
// script and on_message compares it with what a message carries.
std::string random_nonce() {
    std::random_device rd;
    std::string out;
    static constexpr char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += HEX[rd() & 15];
    return out;
}

bool on_app_origin(const char* uri) {
    if (!uri) return false;
    const std::string_view u(uri);
    return u.size() > APP_ORIGIN.size() && u.substr(0, APP_ORIGIN.size()) == APP_ORIGIN &&
           u[APP_ORIGIN.size()] == '/';
}

// A variable that is set but empty counts as unset, so an empty XDG_DATA_HOME leads to the
// fallback and not to a path relative to the working directory.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string home_dir() { return env_or("HOME", g_get_home_dir()); }

// The mode is set on a folder that already existed as well, since create_directories reports no
// error for one. Parent folders created on the way keep the mode the umask gives them.
bool make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    chmod(dir.c_str(), 0700);
    return true;
}

}  // namespace

std::string data_dir(std::string_view identifier) {
    return (fs::path(env_or("XDG_DATA_HOME", home_dir() + "/.local/share")) / std::string(identifier)).string();
}

namespace detail {

// The state shared by all callbacks of the shell. GTK and WebKit signals carry it as a raw
// pointer, which stays valid because g_core holds a reference until the process ends; closures
// that wait in the main loop hold a shared_ptr of their own. Apart from the queue, which has its
// own lock, the changing members belong to the main thread.
struct Core : std::enable_shared_from_this<Core> {
    const AppContext* ctx = nullptr;
    Builder builder;
    std::string nonce = random_nonce();
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::chrono::steady_clock::time_point last_reload{};
    // Whether the document committed in the top frame is the program's own page (main thread).
    bool app_document = false;

    // Window state (main thread).
    std::optional<fs::path> state_file;
    // Size and position are those of the normal window: on_configure and on_map leave them alone
    // while it is maximized or fullscreen, so the saved entry still knows what to return to. The
    // position is empty until one is loaded or read from the mapped window.
    window_state::Saved geometry;
    bool mapped_once = false;

    // Listeners of the current document (main thread).
    std::vector<events::Listener> listeners;
    // The counter runs on when the list is cleared for a new document, so an id handed to an
    // earlier document does not soon match a listener of the present one.
    std::uint32_t next_listener_id = 1;

    events::Queue queue;  // events waiting for the main thread

    // Single-instance server (main thread).
    int listen_fd = -1;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    Window main_window() { return Window(shared_from_this()); }

    void run_on_main(std::function<void()> fn);
    void emit(std::string_view event, std::string payload);
    void drain(bool timer);
    [[noreturn]] void finish(int code);
    void save_window_state();
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void handle_listen(Request& req);
    void handle_unlisten(Request& req);
};

}  // namespace detail

using detail::Core;

namespace {

std::shared_ptr<Core> g_core;  // the one running application; set once by run() and never released

// Runs the closure once: G_SOURCE_REMOVE ends the source, and GLib then calls free_closure.
// Deleting the closure here as well would free it twice.
gboolean run_closure(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- the scheme: assets ----

void answer_scheme(WebKitURISchemeRequest* request, guint status, const char* content_type, std::string body) {
    // The body moves to the heap because WebKit reads the stream after this function has returned.
    // The GBytes points into that string without copying it and deletes it when the last reference
    // goes; the unrefs at the end give up only the references made here.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The flag keeps the path percent-encoded, so the unescape below is the only decoding. Without
    // it the path would be decoded twice: /a%2520b has to become /a%20b, not "/a b".
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    std::string host, path;
    if (parsed) {
        host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
        // The result is null for a malformed escape or an encoded NUL. The path then stays empty
        // and the request ends in the 404 below, as does an address that cannot be parsed, whose
        // host stays empty.
        if (char* decoded = g_uri_unescape_string(g_uri_get_path(parsed), nullptr)) {
            path = decoded;
            g_free(decoded);
        }
        g_uri_unref(parsed);
    }
    // A request that reports no method is treated as a read. HEAD takes the same way as GET.
    if ((method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) || host != HOST || path.empty()) {
        answer_scheme(request, 404, "text/plain", {});
        return;
    }
    const auto key = asset_key_for_path(path);
    auto bytes = core->ctx->assets ? core->ctx->assets->lookup(key) : std::nullopt;
    if (!bytes) {
        answer_scheme(request, 404, "text/plain", {});
        return;
    }
    answer_scheme(request, 200, std::string(content_type_for(key)).c_str(), std::move(*bytes));
}

// ---- window signals ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The state is written while the window still exists; finish writes it again at exit.
    // Returning FALSE leads to GTK's default handler, which destroys the window and so brings
    // on_destroy.
    auto* core = static_cast<Core*>(data);
    core->save_window_state();
    if (core->builder.on_window_event)
        core->builder.on_window_event(core->handle(), core->main_window(), WindowEvent::close_requested);
    return FALSE;  // the close itself goes ahead
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // Both pointers are cleared before the host hears of it, so drain, get_window and the Window
    // methods find the window closed instead of using a dead widget. The main loop is not stopped
    // here: a host that wants the process to end with its window calls request_exit.
    core->window = nullptr;
    core->view = nullptr;
    if (core->builder.on_window_event)
        core->builder.on_window_event(core->handle(), core->main_window(), WindowEvent::destroyed);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    // While the window is maximized or fullscreen nothing is recorded and neither resized nor
    // moved is reported. Otherwise the screen-filling size would replace the normal one.
    if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
        int w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        // One configure event covers both moves and resizes, so the change is found by comparing
        // with the last stored values, before they are overwritten. With 800x600 at 10,20 stored,
        // 800x600 at 30,20 reports moved only. The code here sets and clears x and y as a pair, so
        // the test of x also covers the read of y.
        const bool resized = w != core->geometry.width || h != core->geometry.height;
        const bool moved = !core->geometry.x || *core->geometry.x != x || *core->geometry.y != y;
        core->geometry.width = w;
        core->geometry.height = h;
        // Positions seen before the first map are not stored, so they cannot overwrite the one
        // loaded from the state file.
        if (core->mapped_once) {
            core->geometry.x = x;
            core->geometry.y = y;
        }
        if (core->builder.on_window_event) {
            if (resized) core->builder.on_window_event(core->handle(), core->main_window(), WindowEvent::resized);
            if (moved) core->builder.on_window_event(core->handle(), core->main_window(), WindowEvent::moved);
        }
    }
    // FALSE lets GTK's own handler run, which lays out the content for the new size.
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // Only the two flags change here; size and position stay, so an entry saved from a maximized
    // window holds both the flag and the size to go back to.
    core->geometry.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    core->geometry.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
}

void on_map(GtkWidget* widget, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // From here on on_configure may store positions and save_window_state may write. The position
    // is read at once, because a window that is never moved need not bring a configure event after
    // its map.
    core->mapped_once = true;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        core->geometry.x = x;
        core->geometry.y = y;
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->builder.on_window_event)
        core->builder.on_window_event(core->handle(), core->main_window(), WindowEvent::focused);
    return FALSE;
}

// ---- web view signals ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* core = static_cast<const Core*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);  // the page opens no windows; open_url hands addresses to the browser
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
        // Frames may show web pages (news); nothing may reach the local disk or other handlers.
        static constexpr const char* ALLOWED[] = {"pellax", "http", "https", "about", "data", "blob"};
        const bool allowed = scheme && std::any_of(std::begin(ALLOWED), std::end(ALLOWED),
                                                   [&](const char* s) { return std::strcmp(s, scheme) == 0; });
        // Web addresses only on the frames' own origins: anything else (a stray link, a page that sends the window
        // or a frame elsewhere, a redirect) is dropped here, before a request leaves.
        const bool web = allowed && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
        if (!allowed || (web && !on_origin_list(uri, core->ctx->config.frame_origins))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A top-level navigation away from the program's page (to a frame's origin, which the action stage lets
        // through) is refused before its document replaces the running page. Navigation actions do not tell the
        // top frame from a subframe; the answer of the top frame's document is the first point that does.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            !on_app_origin(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Whatever was not refused above is left to WebKit's default handling.
    return FALSE;
}

void load_app_page(Core& core) {
    webkit_web_view_load_uri(core.view, (std::string(APP_ORIGIN) + "/" + core.ctx->config.windows[0].url).c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // Commit is the moment the new document replaces the old one. At earlier stages the running
    // page is still there and must keep its listeners, since the navigation may yet be refused.
    // on_message relies on app_document, so it changes here together with the document.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    core->listeners.clear();  // their callbacks died with the old document
    core->app_document = on_app_origin(webkit_web_view_get_uri(view));
    // Only a document that bypassed the response check gets here; the running page is already gone, so the
    // program's page comes back in its place.
    if (!core->app_document) load_app_page(*core);
}

// A refused or failed top-level load leaves the running page as it is, without WebKit's error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
    // TRUE means the failure is dealt with and no error page is loaded. For an address of the
    // program's own, FALSE lets WebKit show its error.
    return on_app_origin(uri) ? FALSE : TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* core = static_cast<Core*>(data);
    core->listeners.clear();
    // An end asked for through the API is no crash, so no reload follows it.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const auto now = std::chrono::steady_clock::now();
    // A default time point means there has been no reload yet. It needs its own test because the
    // steady clock may count from boot: five seconds after boot the difference to it would be
    // below the pause and the first crash would get no reload. After that, a crash 4 s after a
    // reload is left alone and one 12 s after it reloads again.
    if (core->last_reload != std::chrono::steady_clock::time_point{} && now - core->last_reload < RELOAD_PAUSE) return;
    core->last_reload = now;
    std::fprintf(stderr, "pellax: the web process ended unexpectedly; reloading the page\n");
    webkit_web_view_reload(view);
}

// Without a view to return, the page's request for a new window comes to nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    // The answer may come long after this returns: on_message keeps its own reference to the
    // reply. TRUE claims the message, so no other handler is asked.
    static_cast<Core*>(data)->on_message(value, reply);
    return TRUE;
}

void on_js_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // Completes the call that drain started. The finish function hands over either a value or an
    // error, and whichever comes has to be released here.
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (v) g_object_unref(v);
    if (error) g_error_free(error);
}

// ---- single instance ----

struct ForwardPeer {
    Core* core;
    int fd;
    single_instance::FrameReader reader;
    guint read_source = 0;
    guint timeout_source = 0;
};

// Frees the peer, which belongs to its two sources together: whichever ends first calls this, and
// the other must be removed or it would later run on freed memory. The calling source sets its own
// id to 0 beforehand, because its return value already removes it.
void close_peer(ForwardPeer* peer) {
    if (peer->read_source) g_source_remove(peer->read_source);
    if (peer->timeout_source) g_source_remove(peer->timeout_source);
    close(peer->fd);
    delete peer;
}

gboolean on_peer_readable(gint fd, GIOCondition, gpointer data) {
    auto* peer = static_cast<ForwardPeer*>(data);
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Nothing to read yet, or an interrupted call: the peer stays and the next wake-up tries
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    // Starting from invalid sends a closed connection (n is 0) and a real receive error straight
    // to the close below. A frame that comes in two pieces gives need_more for the first, which
    // keeps the source, and complete for the second.
    auto status = single_instance::FrameReader::ReadState::invalid;
    if (n > 0) status = peer->reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    if (status == single_instance::FrameReader::ReadState::need_more) return G_SOURCE_CONTINUE;
    if (status == single_instance::FrameReader::ReadState::complete &&
        peer->reader.tag() == single_instance::FORWARD_TAG && peer->core->builder.on_second_instance) {
        auto f = single_instance::decode_text(peer->reader.body());
        peer->core->builder.on_second_instance(peer->core->handle(), std::move(f.args), std::move(f.cwd));
        const char ack = 1;
        // The byte goes out only after the callback has returned, and only for a launch that was
        // handed over. MSG_NOSIGNAL keeps a sender that has already gone from ending this process
        // with SIGPIPE.
        [[maybe_unused]] const ssize_t w = send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    peer->read_source = 0;  // this source ends by returning G_SOURCE_REMOVE
    close_peer(peer);
    return G_SOURCE_REMOVE;
}

gboolean on_peer_timeout(gpointer data) {
    auto* peer = static_cast<ForwardPeer*>(data);
    peer->timeout_source = 0;
    close_peer(peer);
    return G_SOURCE_REMOVE;
}

gboolean on_forward_accept(gint listen_fd, GIOCondition, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A failed accept concerns one connection only; the source stays, so later launches still get
    // through.
    if (fd < 0) return G_SOURCE_CONTINUE;
    // Only our own user may hand us a launch.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        return G_SOURCE_CONTINUE;
    }
    auto* peer = new ForwardPeer{core, fd, {}, 0, 0};
    peer->read_source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_peer_readable, peer);
    // Set once per connection and not restarted by data, so the whole frame has to arrive within
    // these 3000 ms.
    peer->timeout_source = g_timeout_add(FORWARD_READ_TIMEOUT_MS, on_peer_timeout, peer);
    return G_SOURCE_CONTINUE;
}

// Takes the single-instance lock, or hands this launch to the instance that holds it and ends the process.
int single_instance_setup(const std::string& identifier) {
    // Returns the listening socket, or -1 when there is none, in which case run carries on as an
    // ordinary instance that receives no forwarded launches. It does not return when the launch
    // was handed to a running instance.
    const auto dir = single_instance::runtime_dir();
    if (!dir) return -1;
    // Static, so that the lock object lives until the process ends and not just until this
    // function returns.
    static single_instance::LockFile lock(*dir / (identifier + "-sim.lock"));
    const fs::path socket_path = *dir / (identifier + "-siw.sock");
    const auto state = lock.try_lock();
    if (state == single_instance::LockState::held_elsewhere) {
        const int fd = single_instance::connect_socket(socket_path);
        if (fd >= 0) {
            std::vector<std::string> args;
            if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
                std::string all;
                char buf[4096];
                for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
                std::fclose(f);
                // The kernel separates the arguments with NUL bytes and ends the last one with NUL
                // too. For app\0--x\0 the first pass takes 0 to 3, the second 4 to 7, and start is
                // then 8, the size, so no empty extra argument follows. An argument that really is
                // empty is kept.
                for (std::size_t start = 0; start < all.size();) {
                    const auto end = all.find('\0', start);
                    args.push_back(pellax_core::text::utf8_lossy(all.substr(start, end - start)));
                    if (end == std::string::npos) break;
                    start = end + 1;
                }
            }
            const auto text = single_instance::forward_text(single_instance::current_dir_text(), args);
            single_instance::send_frame(fd, single_instance::encode_frame(text), single_instance::FORWARD_TIMEOUT);
            exit_process(EXIT_OK);
        }
        // The lock is taken but its holder cannot be reached, so this launch opens a window of its
        // own.
        return -1;
    }
    if (state != single_instance::LockState::acquired) return -1;
    // Holding the lock, a leftover socket file is ours to replace.
    unlink(socket_path.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socket_path.string();
    // The terminating NUL needs a place as well: with the 108 bytes Linux gives sun_path, the
    // longest path that fits has 107. Cutting it short would bind a different name.
    if (p.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // bind creates the socket file with the mode the umask leaves, so 077 takes every right from
    // group and others. The umask belongs to the whole process and is put back at once.
    const mode_t old = umask(077);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void apply_saved_geometry(Core& core, const WindowConfig& cfg) {
    const int min_w = static_cast<int>(cfg.min_width.value_or(0));
    const int min_h = static_cast<int>(cfg.min_height.value_or(0));
    // The configured values come first. A saved entry for this label then replaces all of them,
    // flags included, and the minimum size is applied last, to either.
    core.geometry.width = static_cast<int>(cfg.width);
    core.geometry.height = static_cast<int>(cfg.height);
    core.geometry.maximized = cfg.maximized;
    core.geometry.fullscreen = cfg.fullscreen;
    if (core.state_file) {
        const auto table = window_state::load(*core.state_file);
        if (const auto it = table.find(cfg.label); it != table.end()) {
            core.geometry = it->second;
            // A saved position that lies on no monitor would put the window out of reach.
            if (core.geometry.x) {
                GdkDisplay* display = gdk_display_get_default();
                bool on_screen = false;
                for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
                    GdkRectangle r;
                    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
                    // The window counts as visible when its rectangle overlaps a monitor's, and a
                    // shared edge is no overlap. On a monitor from x 0 to 1920, a window at 1900
                    // still shows 20 pixels and keeps its place; one at 1920 does not. Without a
                    // display the loop never runs and the position is dropped, leaving the
                    // placement to the window manager.
                    if (*core.geometry.x < r.x + r.width && *core.geometry.x + core.geometry.width > r.x &&
                        *core.geometry.y < r.y + r.height && *core.geometry.y + core.geometry.height > r.y)
                        on_screen = true;
                }
                if (!on_screen) core.geometry.x = core.geometry.y = std::nullopt;
            }
        }
    }
    // A saved size may be below a minimum configured since: 300 with a minimum of 400 becomes 400.
    core.geometry.width = std::max(core.geometry.width, min_w);
    core.geometry.height = std::max(core.geometry.height, min_h);
    GtkWindow* w = GTK_WINDOW(core.window);
    // The normal size and position are set even for a maximized or fullscreen window, so that it
    // has something to return to when it leaves that state.
    gtk_window_set_default_size(w, core.geometry.width, core.geometry.height);
    if (core.geometry.x) gtk_window_move(w, *core.geometry.x, *core.geometry.y);
    if (core.geometry.maximized) gtk_window_maximize(w);
    if (core.geometry.fullscreen) gtk_window_fullscreen(w);
}

bool create_window(Core& core) {
    // Builds from the inside out: web context with the scheme, content manager with the bridge,
    // view, window, signals, and the page load last. A false result makes run end the process, so
    // nothing built so far is taken down.
    const auto& cfg = core.ctx->config.windows.at(0);
    core.label = cfg.label;
    const std::string data = data_dir(core.ctx->config.identifier);
    const std::string cache =
        (fs::path(env_or("XDG_CACHE_HOME", home_dir() + "/.cache")) / core.ctx->config.identifier).string();
    make_private_dir(data);
    make_private_dir(cache);
    if (core.builder.window_state_file) core.state_file = fs::path(data) / *core.builder.window_state_file;

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Has to be in place before the first load, as the page itself comes through this scheme. The
    // handler gets Core as a raw pointer with no destroy function, because Core outlives the
    // context.
    webkit_web_context_register_uri_scheme(context, SCHEME, on_scheme_request, &core, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script_text = bridge_script(core.nonce);
    // Only into the program's own documents: a document of any other origin never sees the nonce.
    const std::string own_documents = std::string(APP_ORIGIN) + "/*";
    const gchar* const allow[] = {own_documents.c_str(), nullptr};
    // Runs at document start, ahead of the page's own scripts, so the bridge is there when they
    // first use it, and in the top frame only.
    WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the name is registered, so no message can arrive without a receiver. The
    // part after the two colons must equal HANDLER_NAME, or the signal never fires for it.
    g_signal_connect(content, "script-message-with-reply-received::pellax", G_CALLBACK(on_script_message), &core);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME, nullptr))
        return false;

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, core.builder.console_to_stdout);

    core.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, nullptr));
    // The view holds its own references to all three by now, so these give up only ours.
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    if (!core.view) return false;

    core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!core.window) return false;
    GtkWindow* w = GTK_WINDOW(core.window);
    gtk_window_set_title(w, cfg.title.c_str());
    gtk_window_set_resizable(w, cfg.resizable);
    gtk_window_set_decorated(w, cfg.decorations);
    // Either minimum may be missing; it then counts as 0 and sets no limit in that direction.
    if (cfg.min_width || cfg.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(cfg.min_width.value_or(0));
        hints.min_height = static_cast<int>(cfg.min_height.value_or(0));
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    const Icon& icon = core.ctx->icon;
    if (icon.rgba && icon.width > 0 && icon.height > 0) {
        // The pixbuf uses the pixels in place: there is no copy and no function to free them, so
        // the icon data must stay unchanged while the window exists. A row is four bytes per pixel
        // without padding, so an icon 32 wide has rows of 128 bytes.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                     icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(w, pixbuf);
        g_object_unref(pixbuf);
    }
    // Comes before the window is shown, so it opens in its place, and before the signals below are
    // connected.
    apply_saved_geometry(core, cfg);

    gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
    gtk_widget_show(GTK_WIDGET(core.view));  // the window itself stays as configured
    g_signal_connect(core.window, "delete-event", G_CALLBACK(on_delete), &core);
    g_signal_connect(core.window, "destroy", G_CALLBACK(on_destroy), &core);
    g_signal_connect(core.window, "configure-event", G_CALLBACK(on_configure), &core);
    g_signal_connect(core.window, "window-state-event", G_CALLBACK(on_window_state), &core);
    g_signal_connect(core.window, "map", G_CALLBACK(on_map), &core);
    g_signal_connect(core.window, "focus-in-event", G_CALLBACK(on_focus_in), &core);
    g_signal_connect(core.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
    g_signal_connect(core.view, "load-changed", G_CALLBACK(on_load_changed), &core);
    g_signal_connect(core.view, "load-failed", G_CALLBACK(on_load_failed), &core);
    g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &core);
    g_signal_connect(core.view, "create", G_CALLBACK(on_create), &core);

    // Starts only after load-changed is connected: the first commit is what sets app_document, and
    // without it on_message would refuse every command. A window configured as hidden loads its
    // page all the same and waits for Window::show.
    load_app_page(core);
    if (cfg.visible) gtk_widget_show(core.window);
    return true;
}

}  // namespace

// ---- Core ----

void Core::run_on_main(std::function<void()> fn) {
    // Never runs fn inline, even when called on the main thread: it waits for the loop's next
    // turn. The default priority puts it ahead of GTK's redraws, where the usual idle priority
    // would put it behind them. GLib calls free_closure when the source goes, whether or not it
    // ran.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)), free_closure);
}

void Core::emit(std::string_view event, std::string payload) {
    // push stores the event and says which drain, if any, this caller has to arrange: now leads to
    // drain(false) for the events that are not held, after to drain(true) at the end of a window.
    // Nothing here touches WebKit, so any thread may call it; the closures hold self and keep Core
    // alive until they have run.
    const auto wake = queue.push(std::string(event), std::move(payload));
    auto self = shared_from_this();
    if (wake.now) run_on_main([self] { self->drain(false); });
    if (wake.after)
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wake.after->count()), run_closure,
                           new std::function<void()>([self] { self->drain(true); }), free_closure);
}

void Core::drain(bool timer) {
    // Taken before the check below, so that events without a page or a listener leave the queue
    // too instead of piling up for a later document.
    const auto batch = queue.take(timer);
    if (!view || listeners.empty()) return;
    // One call carries the batch, in emission order, to each listener of its events.
    const std::string text = events::batch_text(batch, listeners);
    if (text.empty()) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "b", g_variant_new_string(text.c_str()));
    // WebKit only reads the arguments: the floating reference from g_variant_dict_end is ours to sink and drop, or
    // every batch leaves its payload behind.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
    // Each key of the arguments becomes a variable of the script, so the text arrives as the
    // string b and needs no escaping for JavaScript. The test in the script covers a document in
    // which the dispatch function does not exist. The -1 says the script text ends at its NUL.
    webkit_web_view_call_async_javascript_function(view, "if (window.__PELLAX_DISPATCH__) window.__PELLAX_DISPATCH__(b);",
                                                   -1, arguments, nullptr, nullptr, nullptr, on_js_done, nullptr);
    g_variant_unref(arguments);
}

void Core::save_window_state() {
    if (!state_file || !mapped_once) return;  // a window never shown has no placement worth keeping
    // The file holds one entry per window label, so it is read again and only this window's entry
    // is replaced; writing geometry alone would lose the others.
    auto table = window_state::load(*state_file);
    table[label] = geometry;
    window_state::save(*state_file, table);
}

void Core::finish(int code) {
    // Must come first, as exit_process does not return and runs no destructors.
    save_window_state();
    exit_process(code);
}

void Core::handle_listen(Request& req) {
    args::Reader r("listen", req.args);
    auto event = r.text("event");
    auto handler = r.u32("handler");
    // Tested once for both fields, and it has to stay ahead of the dereferences below: event and
    // handler hold values only when the reader found no error.
    if (!r.ok()) return req.responder.reject(r.error());
    if (event->empty()) return req.responder.reject(args::invalid_args("event", "listen", "empty event name"));
    const auto id = next_listener_id++;
    listeners.push_back({id, std::move(*event), *handler});
    // The page gets the id back and sends it as eventId to unlisten. The handler number is the
    // page's own and goes back to it with each event.
    req.responder.resolve(id);
}

void Core::handle_unlisten(Request& req) {
    args::Reader r("unlisten", req.args);
    auto event = r.text("event");
    auto id = r.u32("eventId");
    if (!r.ok()) return req.responder.reject(r.error());
    // Id and event name must both match. An unknown pair removes nothing and is still answered
    // with null, so a second unlisten does no harm.
    std::erase_if(listeners, [&](const events::Listener& l) { return l.id == *id && l.event == *event; });
    req.responder.resolve(nullptr);
}

void Core::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply and the value's context stay with the answer until it is delivered on the main thread.
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;  // answers are made in the context the message came in
        Pending(WebKitScriptMessageReply* r, JSCContext* c)
            : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        ~Pending() {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
    };
    // Shared because the closures below end up in std::function, which needs captures that can be
    // copied, while the two references must be released once.
    auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
    auto self = shared_from_this();
    Responder responder = Responder::make([self, pending](bool ok, std::string text) mutable {
        // The answer's text goes in unchanged, so records keep the key order they were written in.
        std::string out;
        // The text is spliced in without being parsed into a value, so it must be proven JSON
        // first or it would break the envelope. An answer of [1,2] becomes {"ok":[1,2]}, a
        // rejection with no becomes {"err":"no"}, and an ok answer that is not JSON is turned into
        // an err.
        if (ok && nlohmann::json::accept(text)) {
            out = "{\"ok\":" + text + "}";
        } else {
            const nlohmann::json err = {{"err", ok ? std::string("command answered with invalid JSON") : text}};
            out = err.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // Moves pending out of the responder's callback. A worker thread that later drops the last
        // Responder copy then finds nothing left to release, and the WebKit references are given
        // up on the main thread. Moving is allowed because the callback runs only once.
        auto send = [p = std::move(pending), out = std::move(out)]() mutable {
            JSCValue* v = jsc_value_new_string(p->context, out.c_str());
            webkit_script_message_reply_return_value(p->reply, v);
            g_object_unref(v);
            p.reset();
        };
        // True when the answer is given on the main thread inside the loop, and then it is sent at
        // once. An answer from a worker thread is queued, since JSC and WebKit objects may only be
        // touched on the main thread.
        if (g_main_context_is_owner(g_main_context_default()))
            send();
        else
            self->run_on_main(std::move(send));
    });

    // The page sends its request as JSON text. A value that is no string leaves raw null, which
    // parses as empty text; with exceptions turned off that gives a discarded value, and the
    // object test below rejects it like any malformed request.
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const auto msg = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!msg.is_object() || !msg.contains("c") || !msg["c"].is_string())
        return responder.reject("invalid request");
    // c is the command's name and a its arguments; a command sent without arguments gets an empty
    // object, so handlers can always look up fields.
    Request req{msg["c"].get<std::string>(), msg.contains("a") ? msg["a"] : nlohmann::json::object(), responder};

    // Only the top-level document of the window, on the app origin, knows the nonce: a framed page (or any other
    // document) can post to the handler but never run a command.
    const auto n = msg.find("n");
    // The committed document, not the view's URI: that already names a navigation still in flight.
    const bool local = n != msg.end() && n->is_string() && n->get<std::string>() == nonce && view && app_document;
    if (!local || !ctx->access_rules.admit(req.cmd, label, local))
        return responder.reject("Command " + req.cmd + " not allowed by ACL");
    if (req.cmd == "plugin:event|listen") return handle_listen(req);
    if (req.cmd == "plugin:event|unlisten") return handle_unlisten(req);
    // Names that start with plugin: are kept for the shell and never reach the host, so a misspelt
    // one ends here as not found. The tests run left to right, and the host's handler is called
    // only when one is set. Should it have answered and still return false, the reject is ignored.
    if (req.cmd.rfind("plugin:", 0) == 0 || !builder.invoke_handler || !builder.invoke_handler(handle(), req))
        return req.responder.reject("Command " + req.cmd + " not found");
}

// ---- public ----

const std::string& Window::label() const { return core_->label; }

std::optional<std::string> Window::show() const {
    // An empty result means success. A Window kept after the close stays usable: on_destroy has
    // cleared the pointer, so the caller gets this text.
    if (!core_->window) return "window is closed";
    gtk_widget_show(core_->window);
    return std::nullopt;
}

namespace {

// Restores a minimized window, raises it and asks the window manager for the focus.
void present(GtkWidget* window) {
    guint32 time = GDK_CURRENT_TIME;
    if (GdkWindow* gdk = gtk_widget_get_window(window)) {
#ifdef GDK_WINDOWING_X11
        // Window managers may refuse to raise a window for a request that looks old or carries no
        // time. On X11 the server's present time makes it count as recent; elsewhere, or before
        // the window is realized, GDK_CURRENT_TIME has to do.
        if (GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
    }
    gtk_window_present_with_time(GTK_WINDOW(window), time);
}

bool minimized(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    // A window not yet realized has no GdkWindow and counts as not minimized, so set_focus
    // presents it.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

}  // namespace

std::optional<std::string> Window::unminimize() const {
    if (!core_->window) return "window is closed";
    // Restores and activates at once: the focus step that follows still sees the window minimized until the window
    // manager has answered.
    present(core_->window);
    return std::nullopt;
}

std::optional<std::string> Window::set_focus() const {
    if (!core_->window) return "window is closed";
    // Presenting would also restore a minimized window; a minimized one stays minimized.
    if (!minimized(core_->window)) present(core_->window);
    // Chooses the view as the focus widget inside the window. This also happens while the window
    // stays minimized, so typing goes to the page once it is restored.
    if (core_->view) gtk_widget_grab_focus(GTK_WIDGET(core_->view));
    return std::nullopt;
}

bool Window::is_visible() const { return core_->window && gtk_widget_get_visible(core_->window); }

void AppHandle::emit(std::string_view event, std::string payload_json) const {
    // Text that is not JSON would spoil the whole batch it travels in; the page could not read it anyway.
    if (!nlohmann::json::accept(payload_json)) return;
    core_->emit(event, std::move(payload_json));
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    // Needs no check like the one above: dump writes valid JSON, and the replace handler puts a
    // substitute for broken UTF-8 where the default would throw.
    core_->emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void AppHandle::batch_event(std::string event, std::chrono::milliseconds window) const {
    core_->queue.batch(std::move(event), window);
}

void AppHandle::request_exit(int code) const {
    // Returns at once; the caller goes on running until the main loop reaches the closure, which
    // saves the state and ends the process.
    auto core = core_;
    core->run_on_main([core, code] { core->finish(code); });
}

void AppHandle::run_on_main(std::function<void()> fn) const { core_->run_on_main(std::move(fn)); }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    // Nothing comes back for an unknown label, nor for the right one once the window is destroyed.
    if (!core_->window || label != core_->label) return std::nullopt;
    return core_->main_window();
}

void run(const AppContext& context, Builder builder) {
    auto core = std::make_shared<Core>();
    g_core = core;
    // Only the address is kept, so the context must stay alive as long as the process; run never
    // returning makes that hold for a local of the caller.
    core->ctx = &context;
    core->builder = std::move(builder);
    if (context.config.windows.empty()) {
        std::fprintf(stderr, "pellax: failed to set up the application: no window configured\n");
        exit_process(EXIT_START_FAILED);
    }
    // Comes before GTK is started, so a launch that is only forwarded ends without opening the
    // display. Without the callback there is neither lock nor socket, and each launch runs on its
    // own.
    if (core->builder.on_second_instance) core->listen_fd = single_instance_setup(context.config.identifier);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "pellax: failed to set up the application: cannot open the display\n");
        exit_process(EXIT_START_FAILED);
    }
    if (!create_window(*core)) {
        std::fprintf(stderr, "pellax: failed to set up the application: cannot create the window %s\n",
                     context.config.windows[0].label.c_str());
        exit_process(EXIT_START_FAILED);
    }
    // The socket has been listening since the setup above, so a launch made in the meantime waits
    // in its backlog and is accepted once the loop runs, when the window exists and setup is done.
    if (core->listen_fd >= 0) g_unix_fd_add(core->listen_fd, G_IO_IN, on_forward_accept, core.get());
    // Signals and messages are delivered by the loop below, so no page command can arrive before
    // this returns.
    if (core->builder.setup) core->builder.setup(core->handle());
    gtk_main();
    core->finish(EXIT_OK);
}

}  // namespace pellax_shell
