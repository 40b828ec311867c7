// Stands in for the web interface until it is built: reports ready and
// lists the events the native side sends.
(function () {
  "use strict";
  var shell = window.__TORVEX_SHELL__;
  var status = document.getElementById("ui-ready");
  var list = document.getElementById("events");
  shell
    .listen("*", function (e) {
      var item = document.createElement("li");
      item.textContent = e.event + " " + JSON.stringify(e.payload);
      list.appendChild(item);
    })
    .catch(function () {})
    // The socket first, so events replayed by ui_ready are not missed.
    .then(function () { return shell.invoke("ui_ready"); })
    .then(function () { status.textContent = "ui_ready ok"; })
    .catch(function (err) { status.textContent = "ui_ready failed: " + err; });
})();
