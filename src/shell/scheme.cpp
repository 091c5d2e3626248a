// The page's files from memory, with the headers a module script and the page's policy need.
#include "shell/scheme.hpp"

#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "shell/assets.hpp"
#include "shell/window.hpp"

namespace korimbel::shell {

namespace {

// The page loads and talks only to its own origin. Inline styles stay allowed: the chart library
// writes style attributes. No eval, no plugins, frames, forms or workers; no page may frame it.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src korimbel://localhost; "
    "style-src korimbel://localhost 'unsafe-inline'; img-src korimbel://localhost; "
    "font-src korimbel://localhost; connect-src korimbel://localhost; object-src 'none'; "
    "frame-src 'none'; worker-src 'none'; form-action 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

}  // namespace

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

}  // namespace korimbel::shell
