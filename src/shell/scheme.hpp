// The page's own origin: its files served from memory under korimbel://localhost, and the rule that
// the web view shows nothing else.
#pragma once

#include <webkit2/webkit2.h>

namespace korimbel::shell {

// The handler of the korimbel: scheme; `data` is the Shell.
void serve_request(WebKitURISchemeRequest* request, gpointer data);

// The web view's "decide-policy" handler.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer);

}  // namespace korimbel::shell
