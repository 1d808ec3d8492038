/* The bare reference of bench/startup.py: WebKitGTK's own start. A hidden window with a web view in a fresh web
 * context (its own data folders, as the program's), an empty page from a custom scheme, and the window shown as soon
 * as that page has loaded. Built by the benchmark itself. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char PAGE[] = "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body></body></html>";

static void serve(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    GInputStream *body = g_memory_input_stream_new_from_data(PAGE, sizeof PAGE - 1, NULL);
    webkit_uri_scheme_request_finish(request, body, sizeof PAGE - 1, "text/html");
    g_object_unref(body);
}

static void loaded(WebKitWebView *view, WebKitLoadEvent event, gpointer window) {
    (void)view;
    if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(window));
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    const char *base = g_getenv("XDG_DATA_HOME");
    const char *cache = g_getenv("XDG_CACHE_HOME");
    WebKitWebsiteDataManager *manager =
        webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, NULL);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
    WebKitWebView *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), window);
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    gtk_main();
    return 0;
}
