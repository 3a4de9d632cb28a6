// The window host on GTK 3 and WebKitGTK (API 4.1): the only file that sees either toolkit.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/host.hpp"
#include "host/host_core.hpp"
#include "host/page_bridge.hpp"

namespace orvane::host {
namespace {

// A string property of a posted message, if it is one.
std::optional<std::string> string_field(JSCValue* message, const char* name) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  g_object_unref(value);
  return text;
}

// Answers one posted message and releases it.
class GtkReply final : public Reply {
 public:
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  GtkReply(const GtkReply&) = delete;
  GtkReply& operator=(const GtkReply&) = delete;

  void settle(std::string_view settlement) override {
    JSCValue* text = jsc_value_new_string(context_, std::string(settlement).c_str());
    webkit_script_message_reply_return_value(reply_, text);
    g_object_unref(text);
  }
  void refuse(std::string_view message) override {
    webkit_script_message_reply_return_error_message(reply_, std::string(message).c_str());
  }

 private:
  WebKitScriptMessageReply* const reply_;
  JSCContext* const context_;
};

class GtkHost final : public Backend {
 public:
  GtkHost(const Settings& settings, const Handlers& handlers, Observer* observer, std::string secret)
      : settings_(settings), core_(*this, handlers, observer, std::move(secret)) {}

  Result<int> run() {
    app_ = gtk_application_new(settings_.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkHost*>(self)->core_.activate();
                     }),
                     this);

    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<GtkHost*>(self)->core_.request_exit(ExitCause::quit);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
    g_object_unref(quit);
    const char* quit_keys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      AppError failure("Couldn't start the application: " + std::string(error->message));
      g_error_free(error);
      g_object_unref(app_);
      return std::unexpected(failure);
    }

    std::array<guint, kExitSignals.size()> signal_sources{};
    for (std::size_t i = 0; i < kExitSignals.size(); ++i) {
      signal_sources[i] = g_unix_signal_add(kExitSignals[i], +[](gpointer self) -> gboolean {
        static_cast<GtkHost*>(self)->core_.request_exit(ExitCause::signal);
        return G_SOURCE_CONTINUE;
      }, this);
    }

    // A second launch only asks the first to show its window, and ends.
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);

    for (const guint source : signal_sources) g_source_remove(source);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    g_object_unref(app_);
    return status;
  }

  void open(const std::string& bridge_script) override {
    view_ = make_view(bridge_script);
    window_ = make_window();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  void show(std::string_view uri) override {
    webkit_web_view_load_uri(view_, std::string(uri).c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void present() override { gtk_window_present(GTK_WINDOW(window_)); }

  void post(std::function<void()> work) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void evaluate(const std::string& body, Page::Evaluated done) override {
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Page::Evaluated> done(static_cast<Page::Evaluated*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          Result<std::string> outcome = std::unexpected(AppError(error != nullptr ? error->message : ""));
          g_clear_error(&error);
          if (value != nullptr) {
            char* json = jsc_value_to_json(value, 0);
            outcome = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          (*done)(std::move(outcome));
        },
        new Page::Evaluated(std::move(done)));
  }

  void hide() override { gtk_widget_hide(window_); }

  void quit() override {
    if (window_ != nullptr) {
      gtk_widget_destroy(window_);
      window_ = nullptr;
      view_ = nullptr;
    }
    g_application_quit(G_APPLICATION(app_));
  }

  void reload() override { webkit_web_view_reload(view_); }

  // Sent through the application, which replaces an earlier notification of the same id.
  void notify(std::string_view id, const Notice& notice) override {
    GNotification* notification = g_notification_new(notice.title.c_str());
    g_notification_set_body(notification, notice.body.c_str());
    g_application_send_notification(G_APPLICATION(app_), std::string(id).c_str(), notification);
    g_object_unref(notification);
  }

 private:
  // The page's own origin, served from memory.
  WebKitWebContext* make_web_context() {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // One page, never left: no back-forward cache and a small memory cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context, std::string(kPageScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkHost*>(self)->serve_file(request); },
        this, nullptr);
    return context;
  }

  // The bridge: its message channel, and the script that carries the secret.
  WebKitUserContentManager* make_content_manager(const std::string& bridge_script) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string channel(kBridgeChannel);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkHost*>(self)->receive(message, reply);
                       return TRUE;
                     }),
                     this);
    // Only the top frame of the page's own origin gets the bridge script and with it the secret.
    const std::string allow = std::string(kPageOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    return content;
  }

  // The view that shows the page: no developer tools, no windows of its own, no context menu,
  // and a reload when its web process dies.
  WebKitWebView* make_view(const std::string& bridge_script) {
    WebKitWebContext* context = make_web_context();
    WebKitUserContentManager* content = make_content_manager(bridge_script);
    WebKitSettings* web_settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        // Painted without the GL compositor, whose layers held 60 MB of the web process for one still page.
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", web_settings, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);
    g_object_unref(context);

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                    -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<GtkHost*>(self)->core_.web_process_ended();
                     }),
                     this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       const char* uri = webkit_web_view_get_uri(view);
                       static_cast<GtkHost*>(self)->core_.page_loaded(uri != nullptr ? uri : "");
                     }),
                     this);
    return view;
  }

  // The application's window; closing it asks the application to exit.
  GtkWidget* make_window() {
    const Window& w = settings_.window;
    GtkWidget* window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    if (w.icon_size > 0 && w.icon_rgba.size() == static_cast<std::size_t>(w.icon_size * w.icon_size * 4)) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(w.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w.icon_size,
                                                 w.icon_size, w.icon_size * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkHost*>(self)->core_.request_exit(ExitCause::close);
                       return TRUE;
                     }),
                     this);
    return window;
  }

  // Stays within the page's origin: no navigation elsewhere and no new windows.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_page_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  void serve_file(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = core_.serve_file(uri != nullptr ? uri : "", webkit_uri_scheme_request_get_path(request));
    auto* body = new std::string(std::move(served.file.bytes));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.file.mime.c_str());
    // The page's own fetches see the type too; no other header, and no policy, is sent.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", served.file.mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // The bridge script is injected into the top frame only, so every message claims to come from
  // there; the secret is what proves it.
  void receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    const char* shown = webkit_web_view_get_uri(view_);
    core_.receive(
        {
            .secret = string_field(message, "secret"),
            .command = string_field(message, "cmd"),
            .args = string_field(message, "args"),
            .from_top_frame = true,
            .shown_uri = shown != nullptr ? std::optional<std::string>(shown) : std::nullopt,
        },
        std::make_unique<GtkReply>(reply, jsc_value_get_context(message)));
  }

  const Settings& settings_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Last member: it stops its threads before the window goes.
  HostCore core_;
};

}  // namespace

Result<int> run(const Settings& settings, const Handlers& handlers, Observer* observer) {
  // WebKit has no API for these two and reads them in each of its processes; a user's own value stays.
  // Without compositing, the DMA-BUF renderer only holds a GL context in this process (5 MB).
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The page's little script runs seldom: the interpreter serves it, and the JIT's memory (3 MB) goes.
  g_setenv("JSC_useJIT", "0", FALSE);
  // Before GTK starts, so the window system sees the program's own name.
  g_set_prgname(settings.program_name.c_str());
  g_set_application_name(settings.application_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(AppError(std::string(kNoDisplayMessage)));
  }
  auto secret = make_secret();
  if (!secret) return std::unexpected(secret.error());
  GtkHost host(settings, handlers, observer, std::move(*secret));
  return host.run();
}

}  // namespace orvane::host
