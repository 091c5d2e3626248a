// The script injected at document start into the app's own page: window.__KORIMBEL__ with invoke()
// and listen(). Calls travel as JSON texts over one script message handler with replies; events
// arrive through __KORIMBEL_DELIVER__, called by the native side with the payload as an argument,
// never spliced into script text.
#pragma once

namespace korimbel::shell {

inline constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  if (window.__KORIMBEL__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korimbel;
  if (!port) return;
  const listeners = new Map();
  let nextId = 1;
  const send = (msg) => Promise.resolve(port.postMessage(JSON.stringify(msg)));
  const unwrap = (reply) => {
    const r = JSON.parse(reply);
    if (r.ok) return r.value;
    throw r.value;
  };
  const invoke = (cmd, args) =>
    send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }).then(unwrap);
  // A handler takes the events emitted after its registration was in place: the native side
  // numbers every emit and answers each registration with the number reached.
  const listen = (event, handler) => {
    event = String(event);
    const id = nextId++;
    return send({ kind: 'listen', event }).then(unwrap).then((since) => {
      let m = listeners.get(event);
      if (!m) listeners.set(event, (m = new Map()));
      m.set(id, { handler, since });
      let done = false;
      return () => {
        if (done) return;
        done = true;
        m.delete(id);
        send({ kind: 'unlisten', event }).catch(() => {});
      };
    });
  };
  const deliver = (event, payload, number) => {
    const m = listeners.get(event);
    if (!m || m.size === 0) return;
    const value = JSON.parse(payload);
    for (const { handler, since } of Array.from(m.values())) {
      if (number <= since) continue;
      try { handler({ event, payload: value }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__KORIMBEL__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__KORIMBEL_DELIVER__', { value: deliver });
})();)JS";

}  // namespace korimbel::shell
