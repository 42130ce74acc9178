// The page's only way to the companion: call a bound service method by name and listen to named
// events. Two shells carry it: the desktop window (WebKit script message handler with replies,
// events evaluated into the page) and the loopback browser shell (POST /call and a WebSocket).
// Both offer the same window.qorv = { call(name, ...args), on(event, fn), shell }, where shell
// names the carrier ("desktop", "browser", or "none" when there is nothing to talk to): only the
// desktop window can show file dialogs.
(function () {
  "use strict";

  const PREFIX = "main.";
  const KEY_STORE = "qorv_k";
  const listeners = new Map();

  function dispatch(event, payload) {
    const fns = listeners.get(event);
    if (!fns) return;
    for (const fn of fns.slice()) {
      try {
        fn(payload);
      } catch (err) {
        console.error("qorv: listener for " + event + " failed:", err);
      }
    }
  }

  function on(event, fn) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(fn);
    return function off() {
      const fns = listeners.get(event) || [];
      const i = fns.indexOf(fn);
      if (i >= 0) fns.splice(i, 1);
    };
  }

  // Both shells answer {"result": value} or {"error": "text"}.
  function settle(reply) {
    let data = reply;
    if (typeof reply === "string") {
      try {
        data = JSON.parse(reply);
      } catch (err) {
        throw new Error("bad reply from the companion: " + reply.slice(0, 200));
      }
    }
    if (data && typeof data === "object" && typeof data.error === "string") {
      throw new Error(data.error);
    }
    return data && typeof data === "object" && "result" in data ? data.result : null;
  }

  function qualified(name) {
    return name.startsWith(PREFIX) ? name : PREFIX + name;
  }

  // --- desktop window -------------------------------------------------------------------------
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qorv;
  if (handler) {
    window.__qorvEvent = function (event, payload) {
      dispatch(event, payload);
    };
    window.qorv = {
      call(name, ...args) {
        let sent;
        try {
          sent = handler.postMessage(JSON.stringify({ name: qualified(name), args: args }));
        } catch (err) {
          return Promise.reject(err instanceof Error ? err : new Error(String(err)));
        }
        return Promise.resolve(sent).then(settle, function (err) {
          throw err instanceof Error ? err : new Error(String(err));
        });
      },
      on: on,
      shell: "desktop",
    };
    return;
  }

  // --- browser shell on loopback --------------------------------------------------------------
  let key = new URLSearchParams(location.search).get("k") || "";
  try {
    if (key) sessionStorage.setItem(KEY_STORE, key);
    else key = sessionStorage.getItem(KEY_STORE) || "";
  } catch (err) {
    // storage may be unavailable; the address still carries the key
  }

  async function call(name, ...args) {
    let res;
    try {
      res = await fetch("/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Qorv-Key": key },
        body: JSON.stringify({ name: qualified(name), args: args }),
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch (err) {
      throw new Error("companion unreachable: " + (err && err.message ? err.message : String(err)));
    }
    const text = await res.text();
    await eventsUpTo(Number(res.headers.get("X-Qorv-Seq")) || 0);
    if (!res.ok) {
      let message = "";
      try {
        const data = JSON.parse(text);
        if (data && typeof data.error === "string") message = data.error;
      } catch (err) {
        // not JSON: fall back to the status line
      }
      throw new Error(message || "companion answered " + res.status + " " + res.statusText);
    }
    return settle(text);
  }

  // Events travel on their own connection and may arrive after the answer of the call that caused
  // them. Each carries a number and each answer the number of the last event before it: an answer
  // is handed on once the events up to its number were dispatched, so that a late event never
  // overwrites what the answer showed. While no connection is open, nothing is waited for.
  let seen = 0;
  let open = false;
  const waiting = [];
  function advance(n) {
    if (n > seen) seen = n;
    for (let i = waiting.length - 1; i >= 0; i--) {
      if (!open || waiting[i].upTo <= seen) waiting.splice(i, 1)[0].resolve();
    }
  }
  function eventsUpTo(n) {
    if (!open || n <= seen) return Promise.resolve();
    return new Promise((resolve) => {
      const w = { upTo: n, resolve: resolve };
      waiting.push(w);
      // A dropped connection loses its events and closes, which hands every answer on at once;
      // this bound is for a connection that stays open but stops delivering. It is generous, since
      // on a busy machine the events may trail their answers by seconds, and an answer handed on
      // before them is overwritten by them.
      setTimeout(() => {
        const i = waiting.indexOf(w);
        if (i >= 0) waiting.splice(i, 1)[0].resolve();
      }, 15000);
    });
  }

  // Events: one WebSocket, opened again after a drop (1 s, growing to 10 s while it keeps failing).
  let retry = 1000;
  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    let ws;
    try {
      ws = new WebSocket(scheme + "//" + location.host + "/events?k=" + encodeURIComponent(key));
    } catch (err) {
      setTimeout(connect, retry);
      return;
    }
    ws.onopen = function () {
      retry = 1000;
    };
    ws.onmessage = function (msg) {
      let data;
      try {
        data = JSON.parse(msg.data);
      } catch (err) {
        return;
      }
      if (!data || typeof data !== "object") return;
      if (typeof data.event === "string") dispatch(data.event, data.payload);
      if (typeof data.seq === "number") {
        open = true;
        advance(data.seq);
      }
    };
    ws.onclose = function () {
      open = false;
      advance(seen);
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 10000);
    };
  }

  if (location.protocol === "http:" || location.protocol === "https:") {
    connect();
    window.qorv = { call: call, on: on, shell: "browser" };
  } else {
    // Opened from a file or an unknown host: nothing to talk to.
    window.qorv = {
      call(name) {
        return Promise.reject(new Error("no companion bridge for " + qualified(name)));
      },
      on: on,
      shell: "none",
    };
  }
})();
