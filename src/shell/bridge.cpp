// The command bridge's native end: one script message handler with replies, answers handed to the
// main thread, and the application handle's emit.
#include "shell/bridge.hpp"

#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "shell/bridge_message.hpp"
#include "shell/window.hpp"
#include "utf8.hpp"

namespace korimbel::shell {

namespace {

// Holds a pending reply until its answer arrives (on the main thread).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply p, bool ok, const std::string& json) {
  std::string envelope = utf8_text(ok ? "{\"ok\":true,\"value\":" + json + "}"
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

}  // namespace

void Handle::emit(std::string_view event, std::string payload_json) {
  Shell* shell = shell_;
  const std::uint64_t number = ++shell->emitted;
  on_main([shell, number, event = utf8_text(std::string(event)),
           payload = utf8_text(std::move(payload_json))] {
    shell->deliver(event, payload, number);
  });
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

}  // namespace korimbel::shell
