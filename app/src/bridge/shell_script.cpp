/*
 * Holds the page's side of the bridge as one JavaScript literal. On load the script settles its
 * tokens first, from the address fragment, a one-time exchange or sessionStorage, and then
 * publishes window.__TORVEX_SHELL__. invoke and service send POST requests with a bearer header
 * and parse the answer as JSON, an empty one becoming null. listen shares a single WebSocket among
 * all handlers, held as the promise in `opened`; onclose clears it, so the next connect() opens a
 * fresh socket for the handlers still registered.
 */
#include "app/src/bridge/shell_script.h"

namespace torvex::bridge {

// The view refers to a string literal and stays valid for the whole run. Both token requests are
// synchronous so that the tokens are settled before the shell object exists; otherwise an early
// call could carry an empty one. If an exchange fails, the script goes on with the stored token,
// and assetUrl falls back to the main one. Reconnects wait 250, 500, 1000, 2000, 4000, 8000 and
// then 10000 ms, and a socket that opens resets this. Events are delivered over a copy of the
// handler list, so a handler may remove itself meanwhile.
std::string_view shell_script() {
  return R"JS((function () {
  "use strict";
  var KEY = "torvex.bridge.token";
  var match = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (match) sessionStorage.setItem(KEY, match[1]);
  // The desktop window is started with a one-time code, not the token (a
  // command line is readable by every local user): trade it before any call.
  var code = /(?:^#|&)code=([0-9a-f]+)/.exec(location.hash);
  if (code) {
    var trade = new XMLHttpRequest();
    trade.open("POST", "/__token", false);
    trade.setRequestHeader("X-Launch-Code", code[1]);
    try {
      trade.send();
      if (trade.status === 200) sessionStorage.setItem(KEY, trade.responseText);
    } catch (e) {}
    // The spent code must not stay in the address bar, its history entry or
    // a bookmark.
    var rest = location.hash.replace(/(^#|&)code=[0-9a-f]+/, "$1").replace(/^#&/, "#");
    if (rest === "#") rest = "";
    try { history.replaceState(history.state, "", location.pathname + location.search + rest); } catch (e) {}
  }
  var token = sessionStorage.getItem(KEY) || "";
  // Media addresses show up in more places than requests do (the element's
  // src, the page's tools): they carry a token good for /asset only.
  var assetToken = "";
  if (token) {
    var ask = new XMLHttpRequest();
    ask.open("GET", "/__asset-token", false);
    ask.setRequestHeader("Authorization", "Bearer " + token);
    try {
      ask.send();
      if (ask.status === 200) assetToken = ask.responseText;
    } catch (e) {}
  }

  function invoke(name, args) {
    var init = { method: "POST", headers: { Authorization: "Bearer " + token } };
    var body = args && args.body;
    // A Blob goes out as it is, so a large file never sits in page memory.
    if (body instanceof Uint8Array || body instanceof ArrayBuffer || body instanceof Blob) {
      init.headers["Content-Type"] = "application/octet-stream";
      var extra = args.headers || {};
      Object.keys(extra).forEach(function (k) { init.headers[k] = extra[k]; });
      init.body = args.body;
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(args === undefined ? {} : args);
    }
    return fetch("/ipc/" + encodeURIComponent(name), init).then(function (res) {
      return res.text().then(function (text) {
        if (res.ok) return text.length ? JSON.parse(text) : null;
        throw text;
      });
    });
  }

  // 400 carries the service's error text; any other refusal (401, 403,
  // 413 ...) is the transport's, so only its status is passed on.
  function serviceAnswer(res) {
    return res.text().then(function (text) {
      if (res.ok) return text.length ? JSON.parse(text) : null;
      if (res.status === 400) throw text;
      var error = new Error("the bridge refused the request (HTTP " + res.status + ")");
      error.status = res.status;
      throw error;
    });
  }

  function service(name, args) {
    return fetch("/service/" + encodeURIComponent(name), {
      method: "POST",
      headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
      body: JSON.stringify(args === undefined ? {} : args)
    }).then(serviceAnswer);
  }

  var handlers = {};
  var socket = null;
  var opened = null;
  // A closed events socket comes back after a pause that doubles up to 10 s
  // while listeners remain; they all stay registered here, so the new
  // socket serves every one of them.
  var retryDelay = 0;
  var retryTimer = null;
  function hasListeners() {
    return Object.keys(handlers).some(function (k) { return handlers[k].length > 0; });
  }
  function reconnectLater() {
    if (retryTimer !== null || !hasListeners()) return;
    retryDelay = retryDelay ? Math.min(retryDelay * 2, 10000) : 250;
    retryTimer = setTimeout(function () {
      retryTimer = null;
      // A listen that failed with the socket has taken its handler back.
      if (hasListeners()) connect().catch(function () {});
    }, retryDelay);
  }
  function connect() {
    if (opened) return opened;
    opened = new Promise(function (resolve, reject) {
      var proto = location.protocol === "https:" ? "wss://" : "ws://";
      // Naming the asset token ties it to this page: it ends when the page does.
      var asset = assetToken ? "&asset=" + assetToken : "";
      socket = new WebSocket(proto + location.host + "/events?token=" + token + asset);
      socket.onopen = function () { retryDelay = 0; resolve(); };
      socket.onerror = function (e) { reject(e); };
      socket.onmessage = function (msg) {
        var data;
        try { data = JSON.parse(msg.data); } catch (e) { return; }
        (handlers[data.event] || []).slice().forEach(function (h) {
          h({ event: data.event, payload: data.payload });
        });
        (handlers["*"] || []).slice().forEach(function (h) {
          h({ event: data.event, payload: data.payload });
        });
      };
      socket.onclose = function (e) {
        opened = null;
        socket = null;
        reject(e);
        reconnectLater();
      };
    });
    return opened;
  }

  function unlisten(event, handler) {
    var list = handlers[event] || [];
    var i = list.indexOf(handler);
    if (i >= 0) list.splice(i, 1);
  }

  // Resolves, once the event socket is open, to a function that removes the
  // handler; a socket that cannot open rejects and keeps no handler. "*"
  // receives every event.
  function listen(event, handler) {
    (handlers[event] = handlers[event] || []).push(handler);
    return connect().then(function () {
      return function () { unlisten(event, handler); };
    }, function (error) {
      unlisten(event, handler);
      throw error;
    });
  }

  // Media elements cannot send headers, so the token rides in the query.
  function assetUrl(path) {
    return "/asset?path=" + encodeURIComponent(path) + "&token=" + (assetToken || token);
  }

  window.__TORVEX_SHELL__ = {
    invoke: invoke, listen: listen, service: service, assetUrl: assetUrl
  };
})();
)JS";
}

}  // namespace torvex::bridge
