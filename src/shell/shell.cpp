// GTK 3 + WebKitGTK shell. Everything that touches GTK or WebKit runs on the main thread; answers
// and events from worker threads are handed over with g_main_context_invoke.
#include "shell/shell.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>
#include <thread>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "logging.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/desktop.hpp"
#include "utf8.hpp"

namespace korimbel::shell {

namespace {

constexpr const char* SCHEME = "korimbel";
constexpr std::string_view ORIGIN = "korimbel://localhost";
constexpr std::string_view PAGE_PREFIX = "korimbel://localhost/";
constexpr std::string_view BLOB_PREFIX = "blob:korimbel://localhost/";
constexpr std::string_view LOG_TARGET = "korimbel_lib::shell";

// The page loads and talks only to its own origin. Inline styles stay allowed: the chart library
// writes style attributes. No eval, no plugins, frames, forms or workers; no page may frame it.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src korimbel://localhost; "
    "style-src korimbel://localhost 'unsafe-inline'; img-src korimbel://localhost; "
    "font-src korimbel://localhost; connect-src korimbel://localhost; object-src 'none'; "
    "frame-src 'none'; worker-src 'none'; form-action 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Runs `fn` on the main thread: at once when called there, else from the main loop. (Not
// g_main_context_invoke: it runs the function on the calling thread whenever nobody holds the main
// context, as before the loop starts.)
template <class F>
void on_main(F fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* heap = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<F*>(data); });
}

// Names from the network may hold bytes that are not UTF-8; the page and GLib take only text.
std::string as_text(std::string text) {
  return is_valid_utf8(text) ? std::move(text) : sanitize_utf8(text);
}

struct Shell;

// The application handle given to commands and tasks: the state and the emitter. It outlives the
// window (the process ends with the window).
class Handle final : public AppHandle {
 public:
  Handle(Shell* shell, AppState* state) : shell_(shell), state_(state) {}
  AppState* state() override { return state_; }
  void emit(std::string_view event, std::string payload_json) override;

 private:
  Shell* shell_;
  AppState* state_;
};

struct Shell {
  Options options;
  // Numbers every emit when it is made; a listener registered at number N gets only later ones.
  std::atomic<std::uint64_t> emitted{0};
  std::shared_ptr<Handle> handle;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  // Event names the current page listens to, with their registration counts (main thread only).
  std::map<std::string, int, std::less<>> listening;
  // Decompressed page files, filled on first request (main thread only).
  std::map<std::string_view, GBytes*> served;

  bool page_is_ours() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && starts_with(uri, PAGE_PREFIX);
  }

  void deliver(const std::string& event, const std::string& payload, std::uint64_t number) {
    auto it = listening.find(event);
    if (it == listening.end() || it->second <= 0 || !page_is_ours()) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    g_variant_builder_add(&b, "{sv}", "number", g_variant_new_double(static_cast<double>(number)));
    webkit_web_view_call_async_javascript_function(
        view,
        "window.__KORIMBEL_DELIVER__ && window.__KORIMBEL_DELIVER__(event, payload, number);", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

void Handle::emit(std::string_view event, std::string payload_json) {
  Shell* shell = shell_;
  const std::uint64_t number = ++shell->emitted;
  on_main([shell, number, event = as_text(std::string(event)),
           payload = as_text(std::move(payload_json))] { shell->deliver(event, payload, number); });
}

// --- the page's own origin, served from memory ---------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  bool ours = host && std::string_view(host) == "localhost";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);

  const assets::EmbeddedFile* file =
      ours ? assets::find_asset(assets::embedded_files(), path) : nullptr;
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }

  GBytes*& bytes = shell->served[file->key];
  if (!bytes) {
    auto raw = assets::decompress(*file);
    if (!raw) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, raw.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    std::string* keep = new std::string(std::move(*raw));
    bytes = g_bytes_new_with_free_func(keep->data(), keep->size(),
                                       [](gpointer p) { delete static_cast<std::string*>(p); },
                                       keep);
  }

  std::string type(assets::content_type_for(file->key));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The type goes in both places: a module script served with a wrong type never runs.
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Every document: the page's only one is index.html, which also answers unknown paths.
  if (type == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only the app's own page (and its own blob: addresses, which downloads use) may be shown.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  if (starts_with(u, PAGE_PREFIX) || u == ORIGIN || starts_with(u, BLOB_PREFIX) ||
      u == "about:blank")
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- downloads ------------------------------------------------------------------------------------

// The page saves files (the history's CSV) by clicking a link to a blob: address of its own. Those
// go into the user's download folder under a free name; every other download is cancelled.

constexpr const char* DOWNLOAD_FAILED = "korimbel-download-failed";

void mark_failed(WebKitDownload* download) {
  g_object_set_data(G_OBJECT(download), DOWNLOAD_FAILED, GINT_TO_POINTER(1));
}

// The destination as a file path (the web view holds it as a file: address).
std::string destination_path(WebKitDownload* download) {
  const char* dest = webkit_download_get_destination(download);
  if (!dest) return "";
  char* path = g_filename_from_uri(dest, nullptr, nullptr);
  std::string out = as_text(path ? path : dest);
  g_free(path);
  return out;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  mark_failed(download);
  // A cancelled download was refused on purpose and has been logged already.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  std::string dest = destination_path(download);
  logging::get(LOG_TARGET)->error("Download failed: {}{}{}", error ? error->message : "unknown error",
                                  dest.empty() ? "" : " ", dest);
}

void on_download_finished(WebKitDownload* download, gpointer) {
  // "finished" follows "failed" too; only a download with its bytes in place is saved.
  if (g_object_get_data(G_OBJECT(download), DOWNLOAD_FAILED)) return;
  logging::get(LOG_TARGET)->info("Saved download to {}", destination_path(download));
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  auto log = logging::get(LOG_TARGET);
  const char* home = g_get_home_dir();
  std::filesystem::path folder =
      desktop::download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home ? home : "");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    log->error("Download failed: cannot create the download folder {}: {}", folder.string(),
               ec ? ec.message() : "not a folder");
    mark_failed(download);
    webkit_download_cancel(download);
    return TRUE;
  }
  auto target = desktop::free_file_path(folder, desktop::safe_file_name(suggested ? suggested : ""),
                                        desktop::path_exists);
  if (!target) {
    log->error("Download failed: {}", target.error());
    mark_failed(download);
    webkit_download_cancel(download);
    return TRUE;
  }
  char* uri = g_filename_to_uri(target->c_str(), nullptr, nullptr);
  // Should another writer take the name first, the download fails instead of overwriting.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string_view u = uri ? uri : "";
  if (webkit_download_get_web_view(download) != shell->view || !shell->page_is_ours() ||
      !starts_with(u, BLOB_PREFIX)) {
    logging::get(LOG_TARGET)->warn("Refused a download that the page did not make: {}",
                                   as_text(std::string(u)));
    mark_failed(download);
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), shell);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), shell);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), shell);
}

// --- the command bridge ----------------------------------------------------------------------------

// Holds a pending reply until its answer arrives (on the main thread).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply p, bool ok, const std::string& json) {
  std::string envelope = as_text(ok ? "{\"ok\":true,\"value\":" + json + "}"
                                    : "{\"ok\":false,\"value\":" + json + "}");
  JSCValue* value = jsc_value_new_string(p.context, envelope.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

Responder make_responder(std::string command, WebKitScriptMessageReply* reply, JSCValue* message) {
  PendingReply p{webkit_script_message_reply_ref(reply),
                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  return Responder(std::move(command), [p](bool ok, std::string json) {
    on_main([p, ok, json = std::move(json)] { send_reply(p, ok, json); });
  });
}

// Under automation only: emits an event from a thread of its own, so that the in-window tests can
// see a worker's emit reach the page.
bool handle_test_command(Shell* shell, const Invocation& inv) {
  if (!shell->options.automation || inv.name != "__test_emit") return false;
  auto args = nlohmann::json::parse(inv.args_json, nullptr, false);
  std::string event = args.is_object() && args.contains("event") && args["event"].is_string()
                          ? args["event"].get<std::string>()
                          : "";
  std::string payload = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
  try {
    std::thread([handle = shell->handle, event, payload] { handle->emit(event, payload); }).detach();
  } catch (const std::system_error& e) {
    inv.responder.reject(std::string("cannot start a thread: ") + e.code().message());
    return true;
  }
  inv.responder.resolve("null");
  return true;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Only the app's own page may call: nothing is answered for any other.
  if (!shell->page_is_ours() || !jsc_value_is_string(message)) return FALSE;
  char* text = jsc_value_to_string(message);
  // Checked before the parser, which recurses, sees the text.
  if (!bridge_message_within_limits(text)) {
    g_free(text);
    make_responder("bridge", reply, message).reject("invalid bridge message");
    return TRUE;
  }
  auto msg = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  const auto text_field = [&](const char* key) {
    return msg.is_object() && msg.contains(key) && msg[key].is_string();
  };
  const std::string kind = text_field("kind") ? msg["kind"].get<std::string>() : "";

  if ((kind == "listen" || kind == "unlisten") && text_field("event")) {
    std::string event = msg["event"];
    int& n = shell->listening[event];
    n = kind == "listen" ? n + 1 : (n > 0 ? n - 1 : 0);
    // The listener's number: it takes only events emitted after it.
    std::string number;
    write_json_u64(number, shell->emitted.load());
    make_responder(kind, reply, message).resolve(number);
    return TRUE;
  }
  if (kind != "invoke" || !text_field("cmd")) {
    make_responder("bridge", reply, message).reject("invalid bridge message");
    return TRUE;
  }

  Invocation inv;
  inv.name = msg["cmd"];
  inv.args_json = msg.contains("args") ? msg["args"].dump() : "{}";
  inv.app = shell->handle;
  inv.responder = make_responder(inv.name, reply, message);
  if (handle_test_command(shell, inv)) return TRUE;
  Responder responder = inv.responder;
  std::string name = inv.name;
  if (!shell->options.handler || !shell->options.handler(std::move(inv)))
    responder.reject(command_not_found_text(name));
  return TRUE;
}

// --- window and view -------------------------------------------------------------------------------

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->listening.clear();
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<Shell*>(data)->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::product_name).c_str());
  webkit_application_info_set_version(info, 0, 1, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) gtk_widget_destroy(shell->window);
}

GdkPixbuf* window_icon() {
  // Copied: the pixbuf must not point into the generated array with a free function.
  GBytes* bytes = g_bytes_new_static(assets::window_icon_rgba(), 32 * 32 * 4);
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return icon;
}

// The web view's own guess ignores the locale ("en-US", or "C" under C.UTF-8); the page chooses
// its language from this list. The variables count, not whether the locale is installed.
void set_preferred_languages(WebKitWebContext* context) {
  std::vector<std::string> names;
  for (const char* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  std::vector<std::string> tags = desktop::language_tags(names);
  // Without any language the web view would say "C", which is no language tag.
  if (tags.empty()) tags.emplace_back("en-US");
  std::vector<const char*> list;
  for (const auto& t : tags) list.push_back(t.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

Expected<void> create_window(Shell& shell) {
  shell.context = webkit_web_context_new_ephemeral();
  if (!shell.context) return unexpected(std::string("Failed to setup app: cannot create the web context"));
  webkit_web_context_register_uri_scheme(shell.context, SCHEME, serve_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
  // The context keeps nothing on disk (ephemeral); cookies are not even kept in memory.
  webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(shell.context),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_NEVER);
  set_preferred_languages(shell.context);
  g_signal_connect(shell.context, "download-started", G_CALLBACK(on_download_started), &shell);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"korimbel://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::korimbel", G_CALLBACK(on_message),
                   &shell);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "korimbel",
                                                                              nullptr))
    return unexpected(std::string("Failed to setup app: cannot register the command bridge"));

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation",
                                            shell.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (!shell.view) return unexpected(std::string("Failed to setup app: cannot create the web view"));
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(shell.window);
  gtk_window_set_title(win, std::string(config::window_title).c_str());
  gtk_widget_set_name(shell.window, std::string(config::window_label).c_str());
  gtk_window_set_default_size(win, config::window_width, config::window_height);
  GdkGeometry geometry{};
  geometry.min_width = config::window_min_width;
  geometry.min_height = config::window_min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     // Events still queued for the page find no view any more.
                     s->window = nullptr;
                     s->view = nullptr;
                     gtk_main_quit();
                   }),
                   &shell);
  return {};
}

// A start-up failure as a user who started the program from the desktop meets it: no window ever
// appears and standard error goes nowhere they look. The report, already on standard error, is
// shown first in a plain message box, which they close.
void show_start_up_failure(const std::string& report) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", report.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::window_title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Writes the report and ends start-up: with a display, the user sees it before the program ends.
int fail_start_up(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  show_start_up_failure(report);
  return 101;
}

}  // namespace

int run(Options options) {
  g_set_prgname("korimbel");
  g_set_application_name(std::string(config::product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to run application: cannot open display: %s\n",
                 g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "(DISPLAY is not set)");
    return 101;
  }

  // Lives for the process: tasks and pending answers may still refer to it when the loop ends.
  auto* shell = new Shell();
  shell->options = std::move(options);
  shell->handle = std::make_shared<Handle>(shell, shell->options.state);

  if (auto made = create_window(*shell); !made) return fail_start_up(made.error());
  if (shell->options.setup) {
    if (auto ok = shell->options.setup(shell->handle); !ok) return fail_start_up(ok.error());
  }
  webkit_web_view_load_uri(shell->view, std::string(PAGE_PREFIX).c_str());
  gtk_widget_show_all(shell->window);
  gtk_widget_grab_focus(GTK_WIDGET(shell->view));
  gtk_main();
  return 0;
}

}  // namespace korimbel::shell
