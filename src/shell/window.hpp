// The shell's state: its one window and web view, the page's listeners and served files, and what
// the parts that serve the window share (the page's origin, the hand-over to the main thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "invocation.hpp"
#include "result.hpp"
#include "shell/shell.hpp"

namespace korimbel::shell {

inline constexpr const char* SCHEME = "korimbel";
inline constexpr std::string_view ORIGIN = "korimbel://localhost";
inline constexpr std::string_view PAGE_PREFIX = "korimbel://localhost/";
inline constexpr std::string_view BLOB_PREFIX = "blob:korimbel://localhost/";
inline constexpr std::string_view LOG_TARGET = "korimbel_lib::shell";

inline bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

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

// Makes the web context, the web view with the bridge and the window around it, and connects the
// parts that serve them. A failure is the full report ("Failed to setup app: ...").
Expected<void> create_window(Shell& shell);

}  // namespace korimbel::shell
