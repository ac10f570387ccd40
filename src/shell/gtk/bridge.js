// The window shell's script interface, injected into the application's own page before its scripts run.
// The native side answers only messages that carry `key`, which no other frame's script can learn: it
// lives in this closure, and the handler's post function is taken before any page script can replace it.
((key) => {
  "use strict";
  if (window.__VELMORA_SHELL__ || window.top !== window) return;
  const handler = window.webkit.messageHandlers.velmora;
  const postMessage = handler.postMessage;
  const apply = Reflect.apply;
  const post = (message) => apply(postMessage, handler, [{ ...message, key }]);
  const asText = (e) => (typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e));
  // A large answer comes as a one-time address of the application's scheme instead of its text.
  const fetchAnswer = window.fetch.bind(window);
  const held = "@velmora-answer:";
  const parse = (answer) => {
    if (answer === "") return null;
    if (!answer.startsWith(held)) return JSON.parse(answer);
    return fetchAnswer(`velmora://localhost/__answer/${answer.slice(held.length)}`, { cache: "no-store" })
      .then((r) => (r.ok ? r.text() : Promise.reject(`the answer could not be read (${r.status})`)))
      .then((text) => JSON.parse(text), (e) => Promise.reject(asText(e)));
  };
  // The native side answers through the reply's error text: "\x01" and the answer's JSON (or where to
  // fetch it), or "\x02" and the failure's text. Anything else is WebKit's own failure and passes on as it is.
  const call = (message) =>
    post(message).then(
      () => Promise.reject("the application answered in a way this page does not understand"),
      (e) => {
        const text = asText(e);
        if (text.charCodeAt(0) === 1) return parse(text.slice(1));
        return Promise.reject(text.charCodeAt(0) === 2 ? text.slice(1) : text);
      },
    );
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;
  const shell = {
    invoke(command, args) {
      let payload;
      try {
        payload = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(asText(e));
      }
      return call({ kind: "invoke", command: String(command), args: payload });
    },
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return Object.freeze({ __velmoraChannel: id });
    },
    listen(event, handler) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => {
        const l = listeners.get(event);
        if (l) l.delete(id);
      });
    },
    op(operation, args) {
      return call({ kind: "op", command: String(operation), args: JSON.stringify(args === undefined ? {} : args) });
    },
  };
  // Called by the native side only.
  Object.defineProperty(shell, "__deliver", {
    value(batch) {
      for (const [id, message] of batch) {
        const handler = channels.get(id);
        if (handler) {
          try {
            handler(message);
          } catch (e) {
            console.error(e);
          }
        }
      }
    },
  });
  Object.defineProperty(shell, "__emit", {
    value(event, payload) {
      const l = listeners.get(event);
      if (!l) return;
      for (const handler of [...l.values()]) {
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.defineProperty(window, "__VELMORA_SHELL__", { value: Object.freeze(shell), writable: false });
})(__VELMORA_BRIDGE_KEY__);
