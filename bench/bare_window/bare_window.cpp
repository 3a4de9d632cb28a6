// vpn-orvane-bare-window: the yardstick of scripts/bench-window. A plain GTK 3 + WebKitGTK 4.1
// window with every WebKit default, showing the client's own page from memory under a custom
// scheme, as the client does. The page's calls are answered in the page itself, so the window
// shows the locations without any native side. Prints "ready" once the page has loaded and ends
// on SIGTERM or when closed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "bare_page.hpp"

namespace {

struct PageFile {
  std::string_view path;
  const char* mime;
  std::string_view bytes;
};

constexpr PageFile kFiles[] = {
    {"/index.html", "text/html", kIndexHtml},
    {"/styles.css", "text/css", kStylesCss},
    {"/main.js", "text/javascript", kMainJs},
};

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  for (const PageFile& file : kFiles) {
    if (file.path != path) continue;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file.bytes.size()), file.mime);
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found.");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "app", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 680);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::puts("ready");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
