// The route a remote command takes through a web page, with nothing of the program's own on it:
// bench_desktop's second reference. A window with a web view on an empty page; the main loop reads each
// datagram itself (no thread, no queue), calls a function in the page with the datagram as its argument, the
// page posts it straight back through a script message handler, and the handler sends the SOAP request on the
// main thread (connect, write, read the answer, close), as bench_desktop's bare forwarder does.
//
//     bench_remote_bare <udp-port> <speaker-ip>
//
// It prints "ready" once the page has loaded; stops on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../bare_exchange.hpp"

namespace {

constexpr const char* PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
    "</body></html>";

struct Forwarder {
    WebKitWebView* view = nullptr;
    std::string speaker;
    int udp = -1;
};

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* body = g_memory_input_stream_new_from_data(
        PAGE, static_cast<gssize>(std::char_traits<char>::length(PAGE)), nullptr);
    webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::char_traits<char>::length(PAGE)),
                                     "text/html");
    g_object_unref(body);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* f = static_cast<Forwarder*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    pellax_bench::bare_exchange(f->speaker, g_str_has_prefix(text, "PLAY") ? "Play" : "Stop");
    g_free(text);
}

gboolean on_datagram(gint fd, GIOCondition, gpointer data) {
    auto* f = static_cast<Forwarder*>(data);
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return G_SOURCE_CONTINUE;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "d",
                                g_variant_new_string(std::string(buf, static_cast<std::size_t>(n)).c_str()));
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(f->view, "window.webkit.messageHandlers.f.postMessage(d);",
                                                   -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(arguments);
    return G_SOURCE_CONTINUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::puts("ready");
    std::fflush(stdout);
}

gboolean on_term(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <udp-port> <speaker-ip>\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    Forwarder f;
    f.speaker = argv[2];
    f.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(f.udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::f", G_CALLBACK(on_message), &f);
    webkit_user_content_manager_register_script_message_handler(content, "f");
    f.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(f.view));
    g_signal_connect(f.view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_unix_fd_add(f.udp, G_IO_IN, on_datagram, &f);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(f.view, "bare://localhost/index.html");
    gtk_main();
    close(f.udp);
    return 0;
}
