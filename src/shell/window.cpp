// The window and its web view: the web context's settings, the bridge's script, automation for the
// in-window tests, the icon and the preferred languages.
#include "shell/window.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/desktop.hpp"
#include "shell/downloads.hpp"
#include "shell/scheme.hpp"

namespace korimbel::shell {

namespace {

// The program's version as the automation session reports it: config::version's three numbers.
// Evaluated while compiling; a version that is not "major.minor.micro" fails the build.
struct VersionNumbers {
  guint64 major = 0;
  guint64 minor = 0;
  guint64 micro = 0;
};
constexpr VersionNumbers version_numbers(std::string_view text) {
  guint64 parts[3] = {0, 0, 0};
  std::size_t part = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.' && digit && part < 2) {
      ++part;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<guint64>(c - '0');
      digit = true;
    } else {
      throw "the version is not major.minor.micro";
    }
  }
  if (part != 2 || !digit) throw "the version is not major.minor.micro";
  return {parts[0], parts[1], parts[2]};
}
constexpr VersionNumbers VERSION = version_numbers(config::version);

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
  webkit_application_info_set_version(info, VERSION.major, VERSION.minor, VERSION.micro);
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

}  // namespace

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
  handle_downloads(shell);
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

}  // namespace korimbel::shell
