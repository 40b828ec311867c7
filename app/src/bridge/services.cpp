/*
 * Registers the handlers behind the bridge's named services, and the shell actions that script the
 * simulated platform. A service handler gets its JSON arguments and a Reply, which it resolves
 * with JSON text or rejects with an error string. Window work and the relaunch go to the main
 * thread through run_on_main, and updater calls go through spawn_blocking; dialogs, autostart,
 * clipboard and version are answered inside the handler itself. Handlers hold copies of
 * ServiceTargets, so the objects its raw pointers name must outlive them.
 */
#include "app/src/bridge/services.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/src/updater/updater.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"
#include "platform/autostart/autostart.h"
#include "platform/clipboard/clipboard.h"
#include "platform/clipboard/sim.h"
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/sim.h"
#include "platform/opener/sim.h"
#include "platform/sim/elevation.h"

namespace torvex::bridge {
namespace {

using platform::shell::window::Result;
using platform::shell::window::Window;

// A missing key and a value of another type both give an empty string, so a caller that must tell
// them from real text has to check for itself, as clipboard.write_text does.
std::string text_arg(const json::Value& args, std::string_view key) {
  const auto* value = args.find(key);
  return value && value->kind() == json::Kind::String ? value->as_string() : std::string();
}

// Goes through the JSON writer so that quotes and backslashes are escaped: the text a"b becomes
// "a\"b". No value becomes a bare null, which the page can tell from an empty string.
std::string json_text(const std::optional<std::string>& text) {
  return text ? json::write(json::Value(*text)) : std::string("null");
}

// `to_json` runs only on success and must return complete JSON, because its text is handed to
// resolve as it is.
template <typename T, typename ToJson>
void answer(const dispatch::Reply& reply, const std::expected<T, std::string>& result,
            ToJson to_json) {
  if (!result) {
    reply.reject(result.error());
  } else {
    reply.resolve(to_json(*result));
  }
}

std::string json_bool(bool on) { return on ? "true" : "false"; }

// Success carries no value here, so the page's call resolves to null.
void answer_done(const dispatch::Reply& reply, const std::expected<void, std::string>& result) {
  if (result) {
    reply.resolve("null");
  } else {
    reply.reject(result.error());
  }
}

using WindowOp = std::function<Result(Window&, window::MainWindow&)>;

// Runs on the main thread with the main window, or rejects without one.
// The reply waits for it, so the page sees the window changed once its call
// resolves.
template <typename Work>
void with_main_window(const ServiceTargets& targets, dispatch::Reply reply, Work work) {
  // Captures are copies because the task may run after this function has returned. The window is
  // looked up inside the task, so one that is gone by then leads to a rejection instead of a stale
  // handle.
  targets.run_on_main([targets, reply, work] {
    auto w = targets.windows->get(std::string(window::kMainLabel));
    if (!w) return (void)reply.reject("the main window does not exist");
    work(*w, reply);
  });
}

void add_window_service(Bridge& bridge, const ServiceTargets& targets, std::string name,
                        WindowOp op) {
  // `targets` is copied at registration, so main_window must already be set by then: the operation
  // receives it by reference. The query variant below uses only the window it looked up.
  bridge.add_service(std::move(name), [targets, op](const json::Value&, dispatch::Reply reply) {
    with_main_window(targets, reply, [targets, op](Window& w, const dispatch::Reply& r) {
      answer_done(r, op(w, *targets.main_window));
    });
  });
}

using WindowQuery = std::expected<bool, std::string> (Window::*)();

void add_window_query(Bridge& bridge, const ServiceTargets& targets, std::string name,
                      WindowQuery query) {
  bridge.add_service(std::move(name), [targets, query](const json::Value&, dispatch::Reply reply) {
    // The member pointer is all that differs between the queries, so one handler shape serves each
    // bool getter of Window.
    with_main_window(targets, reply, [query](Window& w, const dispatch::Reply& r) {
      answer(r, (w.*query)(), json_bool);
    });
  });
}

void add_window_services(Bridge& bridge, const ServiceTargets& targets) {
  // The page reads these once at start, to know whether it starts hidden.
  add_window_query(bridge, targets, "window.is_visible", &Window::is_visible);
  add_window_query(bridge, targets, "window.is_minimized", &Window::is_minimized);
  // A hide the interface asks for is not a close: no close-to-tray handling.
  add_window_service(bridge, targets, "window.hide",
                     [](Window& w, window::MainWindow&) { return w.hide(); });
  add_window_service(bridge, targets, "window.minimize", [](Window& w, window::MainWindow& main) {
    // The event is sent only if the minimise worked, and before the reply, so it has been handed
    // to the life cycle by the time the page's call resolves.
    auto done = w.minimize();
    // As the real window reports a minimise: a resize the life cycle reads.
    if (done) main.handle_window_event(window::kMainLabel, window::WindowEventKind::Resized);
    return done;
  });
  add_window_service(bridge, targets, "window.toggle_maximize",
                     [](Window& w, window::MainWindow&) -> Result {
                       // The current state decides the direction: true leads to unmaximize, false
                       // to maximize. If the state cannot be read, its error is returned and the
                       // window is left as it is.
                       auto maximized = w.is_maximized();
                       if (!maximized) return std::unexpected(maximized.error());
                       return *maximized ? w.unmaximize() : w.maximize();
                     });
  // An ordinary close request: the life cycle turns it into hiding to the tray.
  add_window_service(
      bridge, targets, "window.close", [](Window&, window::MainWindow& main) -> Result {
        // The page gets null whatever the life cycle makes of the request, since no outcome is
        // read back here.
        main.handle_window_event(window::kMainLabel, window::WindowEventKind::CloseRequested);
        return {};
      });
}

void add_dialog_services(Bridge& bridge) {
  // The dialog call is made within the handler, which answers only once that call returns. The
  // result is the path as a JSON string, or null when the call succeeds without a path.
  bridge.add_service("dialog.pick_folder", [](const json::Value& args, dispatch::Reply r) {
    answer(r, platform::dialogs::pick_folder(text_arg(args, "title")), json_text);
  });
  bridge.add_service("dialog.save", [](const json::Value& args, dispatch::Reply r) {
    answer(r, platform::dialogs::save_file(text_arg(args, "title"), text_arg(args, "defaultName")),
           json_text);
  });
  bridge.add_service("dialog.open", [](const json::Value& args, dispatch::Reply r) {
    answer(r, platform::dialogs::open_file(text_arg(args, "title")), json_text);
  });
}

void add_autostart_services(Bridge& bridge) {
  bridge.add_service("autostart.is_enabled", [](const json::Value&, dispatch::Reply r) {
    answer(r, platform::autostart::is_enabled(), json_bool);
  });
  // Enabling and disabling are one call with the flag turned round. Both answer null rather than
  // the new state, which the page can read with autostart.is_enabled.
  bridge.add_service("autostart.enable", [](const json::Value&, dispatch::Reply r) {
    answer_done(r, platform::autostart::set_enabled(true));
  });
  bridge.add_service("autostart.disable", [](const json::Value&, dispatch::Reply r) {
    answer_done(r, platform::autostart::set_enabled(false));
  });
}

constexpr std::string_view kUpdaterTarget = "torvex_desktop_lib::updater";

using UpdaterCall = std::function<std::expected<std::string, std::string>(updater::Updater&)>;

// Runs `call` on the blocking pool (it waits on the network) and answers its
// JSON text or rejects with its failure, which is logged as `failed`.
void add_updater_service(Bridge& bridge, const ServiceTargets& targets, std::string name,
                         std::string_view failed, UpdaterCall call) {
  // `failed` is a string_view kept by the handler and read later on another thread, so it must
  // refer to text that lives as long as the program, such as a literal.
  bridge.add_service(std::move(name),
                     [targets, failed, call](const json::Value&, dispatch::Reply r) {
                       // Tested on each call before anything is posted, because the task below
                       // dereferences the updater and an empty std::function throws when called.
                       if (!targets.spawn_blocking || !targets.updater) {
                         return (void)r.reject(std::string(updater::kNotConfiguredText));
                       }
                       // The task holds its own copy of the reply, so the request stays answerable
                       // after the handler returns. The updater is held as a plain pointer and
                       // must outlive tasks still queued or running.
                       targets.spawn_blocking([u = targets.updater, failed, call, r] {
                         auto done = call(*u);
                         if (!done)
                           TORVEX_WARN(kUpdaterTarget, failed, log::display("error", done.error()));
                         // `call` has already produced JSON text, so it passes through unchanged;
                         // running it through json::write would quote it a second time.
                         answer(r, done, [](const std::string& text) { return text; });
                       });
                     });
}

// A failed check rejects with its text, so the page can tell it from null
// ("no newer release"). A build without updates is a state, not a failure:
// it answers {"configured":false}, so each page load does not log an error.
void add_updater_services(Bridge& bridge, const ServiceTargets& targets) {
  add_updater_service(bridge, targets, "updater.check", "update check failed",
                      [](updater::Updater& u) -> std::expected<std::string, std::string> {
                        auto found = u.check();
                        // The state is recognised by comparing the whole error text, so an updater
                        // that adds words to this constant would have the case logged and rejected
                        // as a failure.
                        if (!found && found.error() == updater::kNotConfiguredText)
                          return std::string(R"({"configured":false})");
                        if (!found) return std::unexpected(found.error());
                        // Two layers are unwrapped: the outer result says whether the check
                        // worked, the inner one whether it found a release. A found release gives
                        // an object such as {"version":"1.2.3"}.
                        if (!*found) return std::string("null");
                        json::Value answer = json::Value::object();
                        answer["version"] = (*found)->version;
                        return json::write(answer);
                      });
  add_updater_service(bridge, targets, "updater.install", "update install failed",
                      [](updater::Updater& u) -> std::expected<std::string, std::string> {
                        // The request's arguments are ignored, so a version sent by the page has
                        // no influence on what is installed.
                        auto installed = u.install();
                        if (!installed) return std::unexpected(installed.error());
                        TORVEX_INFO(kUpdaterTarget, "update installed",
                                    log::display("version", installed->version));
                        json::Value answer = json::Value::object();
                        answer["version"] = installed->version;
                        answer["path"] = installed->package.string();
                        return json::write(answer);
                      });
  bridge.add_service("process.relaunch", [targets](const json::Value&, dispatch::Reply r) {
    if (!targets.relaunch) return (void)r.reject("relaunching is not available");
    // The reply is given in the same main-thread task as the relaunch. As the process is replaced
    // only once that task is done, the answer is handed over first.
    targets.run_on_main([targets, r] {
      auto done = targets.relaunch();
      if (!done)
        TORVEX_WARN(kUpdaterTarget, "relaunch failed", log::display("error", done.error()));
      answer_done(r, done);
    });
  });
}

}  // namespace

// The handlers keep their own copies of `targets`; changing the caller's struct afterwards has no
// effect on them.
void add_services(Bridge& bridge, ServiceTargets targets) {
  add_window_services(bridge, targets);
  add_dialog_services(bridge);
  add_autostart_services(bridge);
  add_updater_services(bridge, targets);
  bridge.add_service("app.version", [](const json::Value&, dispatch::Reply r) {
    // Written as a JSON value so the version arrives quoted: the page parses each non-empty answer
    // as JSON, and bare text would fail there.
    r.resolve(json::write(json::Value(TORVEX_VERSION)));
  });
  bridge.add_service("clipboard.write_text", [](const json::Value& args, dispatch::Reply r) {
    // Stricter than text_arg on purpose of the result: a missing text would otherwise become an
    // empty string and replace what the clipboard holds. An empty string that is really sent still
    // goes through.
    const auto* text = args.find("text");
    if (!text || text->kind() != json::Kind::String) {
      return (void)r.reject("clipboard.write_text needs a `text` string");
    }
    answer_done(r, platform::clipboard::write_text(text->as_string()));
  });
}

// Each action gets the raw body and returns an Outcome at once: a success flag with either JSON or
// an error message. They work on platform::sim state, which the simulated dialogs, opener,
// clipboard and elevation prompt share.
void add_service_controls(Bridge& bridge) {
  // Answers the next dialog, in order: {"path":...} or {"cancel":true}.
  bridge.add_shell_action("dialog-answer", [](std::string_view body, std::string_view) {
    // An empty body is read as {}, so the caller gets the usage text below instead of a JSON
    // syntax error.
    auto value = json::parse(body.empty() ? "{}" : body);
    if (!value) return dispatch::Outcome{false, "invalid JSON body: " + value.error()};
    const auto* path = value->find("path");
    const auto* cancel = value->find("cancel");
    // A string path wins if both keys are present. {"cancel":false} matches neither branch and is
    // refused, so nothing is queued by accident.
    if (path && path->kind() == json::Kind::String) {
      platform::sim::dialogs::queue_choice(path->as_string());
    } else if (cancel && cancel->kind() == json::Kind::Bool && cancel->as_bool()) {
      platform::sim::dialogs::queue_choice(std::nullopt);
    } else {
      return dispatch::Outcome{false, R"(dialog-answer takes {"path":...} or {"cancel":true})"};
    }
    return dispatch::Outcome{true, "null"};
  });
  // The opener's recorded requests, oldest first; {"fail":"open"|"reveal","text":...}
  // scripts the next failures of that kind (a null text lets them succeed again).
  bridge.add_shell_action("opener", [](std::string_view body, std::string_view) {
    // An empty body, or one without "fail", scripts nothing and just reads the list. A scripting
    // call gets the list as well.
    if (!body.empty()) {
      auto value = json::parse(body);
      if (!value) return dispatch::Outcome{false, "invalid JSON body: " + value.error()};
      if (const auto* fail = value->find("fail")) {
        const auto* text = value->find("text");
        if (fail->kind() != json::Kind::String ||
            (text && !text->is_null() && text->kind() != json::Kind::String)) {
          return dispatch::Outcome{false, R"(opener takes {"fail":"open"|"reveal","text":...})"};
        }
        // Stays empty for a missing or null text, which clears the scripted failure.
        // {"fail":"open","text":"denied"} passes "denied" to fail_open, while {"fail":"open"}
        // passes no value.
        std::optional<std::string> failure;
        if (text && text->kind() == json::Kind::String) failure = text->as_string();
        if (fail->as_string() == "open") {
          platform::sim::opener::fail_open(failure);
        } else if (fail->as_string() == "reveal") {
          platform::sim::opener::fail_reveal(failure);
        } else {
          return dispatch::Outcome{false, R"(opener takes {"fail":"open"|"reveal","text":...})"};
        }
      }
    }
    auto list = json::Value::array();
    for (const auto& request : platform::sim::opener::requests()) {
      auto entry = json::Value::object();
      entry["kind"] = request.kind;
      entry["target"] = request.target;
      list.push_back(std::move(entry));
    }
    return dispatch::Outcome{true, json::write(list)};
  });
  // The doubled braces are fmt's escape for literal ones. json_text supplies the quoting, so the
  // result is {"text":"hi"}, or {"text":null} when there is no text.
  bridge.add_shell_action("clipboard", [](std::string_view, std::string_view) {
    return dispatch::Outcome{
        true, fmt::format(R"({{"text":{}}})", json_text(platform::sim::clipboard::text()))};
  });
  // Answers the open administrator prompt, else the next one:
  // {"answer":"approve"|"decline"}, with "sid" to approve as another user.
  bridge.add_shell_action("uac-prompt", [](std::string_view body, std::string_view) {
    constexpr const char* kUsage = R"(uac-prompt takes {"answer":"approve"|"decline","sid":...})";
    auto value = json::parse(body);
    if (!value) return dispatch::Outcome{false, "invalid JSON body: " + value.error()};
    const auto* answer = value->find("answer");
    const auto* sid = value->find("sid");
    // A sid that is present must be a string, so an explicit null is refused here, unlike the
    // opener's text. Leave the key out to approve without one.
    if (answer == nullptr || answer->kind() != json::Kind::String ||
        (sid != nullptr && sid->kind() != json::Kind::String)) {
      return dispatch::Outcome{false, kUsage};
    }
    platform::sim::elevation::PromptAnswer prompt;
    // Only the two exact words are accepted, and any other is refused before a prompt is answered.
    // For "decline" the approve field keeps its default.
    if (answer->as_string() == "approve") {
      prompt.approve = true;
    } else if (answer->as_string() != "decline") {
      return dispatch::Outcome{false, kUsage};
    }
    if (sid != nullptr) prompt.sid = sid->as_string();
    platform::sim::elevation::answer_prompt(std::move(prompt));
    return dispatch::Outcome{true, "null"};
  });
}

}  // namespace torvex::bridge
