#include "shell/bridge_js.hpp"

namespace pellax_shell {

namespace {

// The nonce lives only in this closure; page scripts reach the bridge through the frozen object, frames not at all.
constexpr std::string_view SCRIPT_HEAD = R"JS((() => {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__PELLAX__")) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellax;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const NONCE = ")JS";

constexpr std::string_view SCRIPT_TAIL = R"JS(";
  const callbacks = new Map();
  let nextCallback = 1;
  const errorText = (e) => (e && typeof e === "object" && "message" in e) ? String(e.message) : String(e);
  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({n: NONCE, c: String(cmd), a: args === undefined ? {} : args});
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then((reply) => {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw String(r.err);
      return r.ok;
    }, (e) => { throw errorText(e); });
  }
  function registerCallback(cb) {
    const id = nextCallback++;
    callbacks.set(id, cb);
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  async function listen(event, handler) {
    const id = registerCallback((record) => handler(record.payload));
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", {event, target: {kind: "Any"}, handler: id});
    } catch (e) {
      unregisterCallback(id);
      throw e;
    }
    return () => {
      unregisterCallback(id);
      return invoke("plugin:event|unlisten", {event, eventId}).then(() => undefined);
    };
  }
  function dispatch(batch) {
    for (const [h, event, id, payload] of JSON.parse(batch)) {
      const cb = callbacks.get(h);
      if (!cb) continue;
      try {
        cb({event, id, payload});
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }
  const bridge = Object.freeze({isDesktop: true, invoke, listen, registerCallback, unregisterCallback});
  Object.defineProperty(window, "__PELLAX__", {value: bridge, writable: false, configurable: false});
  Object.defineProperty(window, "__PELLAX_DISPATCH__", {value: dispatch, writable: false, configurable: false});
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view nonce) {
    std::string s(SCRIPT_HEAD);
    s.append(nonce);
    s.append(SCRIPT_TAIL);
    return s;
}

}  // namespace pellax_shell
