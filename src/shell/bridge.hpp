// The command bridge: the page's messages (listen, unlisten, invoke) and their answers, and the
// delivery of emitted events to the page's listeners.
#pragma once

#include <webkit2/webkit2.h>

namespace korimbel::shell {

// The handler of the page's script messages with replies; `data` is the Shell.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data);

}  // namespace korimbel::shell
