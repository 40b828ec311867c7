/*
 * Emulates Task Scheduler over a shared JSON machine state, where folders, tasks and their
 * instances are lists under "scheduler". Folder and task objects hold just a path and look their
 * entry up when asked, so they notice changes by other processes. A client calls
 * create_task_service, connect, get_folder, get_task and run_ex in that order. run_ex builds the
 * command line and token record, spawn starts the program, and the process is stored as an
 * instance for the count, state and stop calls. The simulation functions at the end edit the same
 * state without the elevation check.
 */
#include "platform/task_scheduler/task_scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>

#include "platform/com/sim.h"
#include "platform/security/accounts.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/system_dir.h"
#include "platform/task_scheduler/sim.h"
#include "platform/token/token.h"
#include "platform/win32/wide.h"

// Handed to execve in spawn, so a task instance runs with the requester's environment.
extern char** environ;

namespace torvex::platform::task_scheduler {
namespace {

namespace machine = sim::machine;
using machine::Json;

// Set by next_run_unelevated, for runs of this process alone; the flag in the machine state
// reaches the others.
std::atomic<bool> g_next_unelevated{false};

// One scripted unelevated run: this process's control first, else the
// machine's flag, which another process (a test) may have set.
bool take_unelevated_run() {
  // Reads and clears in one step, so of two runs at the same moment just one takes it.
  if (g_next_unelevated.exchange(false)) return true;
  auto state = machine::read();
  const auto* scheduler = state ? state->find("scheduler") : nullptr;
  const auto* flag = scheduler ? scheduler->find("next_run_unelevated") : nullptr;
  // The plain read above spares an ordinary run, with no flag set, a write to the machine state.
  if (!flag || !flag->boolean().value_or(false)) return false;
  bool taken = false;
  (void)machine::update([&](Json& current) {
    auto& value = current["scheduler"]["next_run_unelevated"];
    // Read again inside the update: another process may have taken the flag since the first look,
    // and then this run stays elevated.
    taken = value.boolean().value_or(false);
    value = Json(false);
  });
  return taken;
}

std::u16string wide(std::string_view text) { return win32::to_wide(text); }
std::string narrow(std::u16string_view text) { return win32::from_wide(text); }

// The unexpected value converts to a Result of whatever type the caller returns.
std::unexpected<Error> failure(Hresult code) { return std::unexpected(Error{code}); }

// Holds a value when the named call is scripted to fail, so callers open with this check and
// return what it holds; empty means carry on.
std::optional<std::unexpected<Error>> scripted(std::string_view call) {
  if (auto code = sim::calls::failing(call)) return failure(*code);
  return std::nullopt;
}

// A name that starts with a backslash is a full path and ignores the folder. Otherwise "\" and
// "Updater" give "\Updater", and "\Torvex" and "Updater" give "\Torvex\Updater"; the root is a
// case of its own, or its result would begin with two backslashes.
std::string join(std::string_view folder, std::string_view name) {
  if (name.starts_with("\\")) return std::string(name);
  if (folder == "\\") return "\\" + std::string(name);
  return std::string(folder) + "\\" + std::string(name);
}

// Returns a pointer into `state`, so it is good only as long as the caller keeps that object. A
// missing section, a missing list and an unknown path all give null. Paths are compared byte for
// byte, so letter case matters.
const Json* find_entry(const Json& state, std::string_view list_name, std::string_view path) {
  const auto* scheduler = state.find("scheduler");
  const auto* list = scheduler ? scheduler->find(list_name) : nullptr;
  if (!list || !list->array_items()) return nullptr;
  for (const auto& entry : *list->array_items()) {
    const auto* p = entry.find("path");
    if (p && p->string() && *p->string() == path) return &entry;
  }
  return nullptr;
}

Result<Json> read_state() {
  auto state = machine::read();
  // The reason for a failed read is dropped; callers of the scheduler calls get E_FAIL.
  if (!state) return failure(win32::kEFail);
  return std::move(*state);
}

// A missing key and a value that is not a string both read as empty text. int_of and bool_of treat
// such values alike, but answer with the caller's fallback.
std::string text_of(const Json& obj, std::string_view key) {
  const auto* v = obj.find(key);
  return v && v->string() ? *v->string() : std::string();
}
std::int64_t int_of(const Json& obj, std::string_view key, std::int64_t fallback) {
  const auto* v = obj.find(key);
  return v ? v->integer().value_or(fallback) : fallback;
}
bool bool_of(const Json& obj, std::string_view key, bool fallback) {
  const auto* v = obj.find(key);
  return v ? v->boolean().value_or(fallback) : fallback;
}

// Changing calls need an elevated caller; a standard user reads and runs.
std::optional<std::unexpected<Error>> refuse_unelevated() {
  auto token = token::current_process_token();
  // A token that cannot be read blocks the change as well, with the error of the token call in
  // place of access denied.
  if (!token) return std::unexpected(token.error());
  auto elevated = token::token_elevation(*token);
  if (!elevated) return std::unexpected(elevated.error());
  if (!*elevated) return failure(win32::kEAccessDenied);
  return std::nullopt;
}

std::optional<std::unexpected<Error>> change_refused(std::string_view call) {
  // The scripted code comes first, so a test gets the failure it asked for whether or not it runs
  // elevated.
  if (auto f = scripted(call)) return f;
  return refuse_unelevated();
}

// A deletion scripted to fail with S_OK answers success and removes nothing,
// as one that does not take.
std::optional<Result<void>> delete_refused(std::string_view call) {
  // The outer optional tells the caller to stop, and the Result inside it is the answer to give,
  // which can be a success. Empty means the deletion goes ahead.
  if (auto code = sim::calls::failing(call)) {
    if (*code == win32::kSOk) return Result<void>{};
    return failure(*code);
  }
  if (auto f = refuse_unelevated()) return *f;
  return std::nullopt;
}

// For use inside machine::update, where the JSON may be changed. The pointer leads into the list,
// so it must not be used once an entry has been added or erased.
Json* find_mutable(Json& state, std::string_view list_name, std::string_view path) {
  for (auto& entry : state["scheduler"][list_name].items()) {
    const auto* p = entry.find("path");
    if (p && p->string() && *p->string() == path) return &entry;
  }
  return nullptr;
}

// Removes all entries with that path and tells whether there was one, which the delete calls turn
// into "not found".
bool erase_entry(Json& state, std::string_view list_name, std::string_view path) {
  auto& list = state["scheduler"][list_name].items();
  const auto before = list.size();
  std::erase_if(list, [&](const Json& e) {
    const auto* p = e.find("path");
    return p && p->string() && *p->string() == path;
  });
  return list.size() != before;
}

// The path's parent folder ("\" for a root entry) and whether `path` lies
// directly inside `folder`.
std::string parent_of(std::string_view path) {
  const auto cut = path.rfind('\\');
  // "\Torvex\Updater" has its last backslash at 7 and gives "\Torvex"; "\Updater" has it at 0,
  // where the cut would leave an empty string instead of the root.
  if (cut == 0 || cut == std::string_view::npos) return "\\";
  return std::string(path.substr(0, cut));
}

// The entries of the list that lie directly inside `folder`.
std::vector<const Json*> entries_inside(const Json& state, std::string_view list_name,
                                        const std::string& folder) {
  // The pointers lead into `state`, which the caller must keep alive while using them.
  std::vector<const Json*> inside;
  const auto* scheduler = state.find("scheduler");
  const auto* list = scheduler ? scheduler->find(list_name) : nullptr;
  if (!list || !list->array_items()) return inside;
  for (const auto& entry : *list->array_items()) {
    if (parent_of(text_of(entry, "path")) == folder) inside.push_back(&entry);
  }
  return inside;
}

// Runs `change` under the machine lock; an HRESULT it sets is the answer.
Result<void> change_state(const std::function<std::optional<Hresult>(Json&)>& change) {
  std::optional<Hresult> code;
  // update is not told about the code, so a change has to finish its checks before it alters an
  // entry. A failed write outranks the code and is reported as E_FAIL.
  auto written = machine::update([&](Json& state) { code = change(state); });
  if (!written) return failure(win32::kEFail);
  if (code) return failure(*code);
  return {};
}

// A started instance still running: the same process (by creation time),
// not yet ended.
bool instance_alive(const Json& instance) {
  const auto pid = instance.find("pid") ? instance.find("pid")->integer().value_or(0) : 0;
  const auto start = instance.find("start") ? instance.find("start")->integer().value_or(0) : 0;
  // A missing or non-integer pid has become 0 above and ends here, before the cast to unsigned.
  if (pid <= 0) return false;
  auto handle =
      process::open_process(process::kSynchronize, false, static_cast<std::uint32_t>(pid));
  if (!handle) return false;
  auto created = process::get_process_creation_time(*handle);
  auto running = process::still_running(*handle);
  // The start time guards against reused pids: an entry with pid 4200 and start 900 does not count
  // once pid 4200 belongs to a process with start 1500. add_instance stores the time as a signed
  // number, hence the cast.
  return created && running && *running && static_cast<std::int64_t>(*created) == start;
}

std::vector<std::uint32_t> live_instances(const Json& task) {
  std::vector<std::uint32_t> pids;
  if (const auto* list = task.find("instances"); list && list->array_items()) {
    for (const auto& instance : *list->array_items()) {
      if (instance_alive(instance)) {
        // The pid can be dereferenced here, as instance_alive is true only for an entry with an
        // integer pid above zero.
        pids.push_back(static_cast<std::uint32_t>(*instance.find("pid")->integer()));
      }
    }
  }
  return pids;
}

// Reads what definition_json writes. Each absent key has its fallback here, and these differ from
// the values of new_task: a principal without "run_level" reads as highest, while new_task starts
// from the least privileged level. State laid out by hand depends on these fallbacks.
Definition definition_from(const Json& j) {
  Definition d;
  d.trigger_count = static_cast<int>(int_of(j, "triggers", 0));
  if (const auto* p = j.find("principal")) {
    d.principal.user_id = wide(text_of(*p, "user_id"));
    d.principal.group_id = wide(text_of(*p, "group_id"));
    d.principal.logon_type = static_cast<int>(int_of(*p, "logon_type", kLogonInteractiveToken));
    d.principal.run_level = static_cast<int>(int_of(*p, "run_level", kRunLevelHighest));
  }
  if (const auto* actions = j.find("actions"); actions && actions->array_items()) {
    for (const auto& a : *actions->array_items()) {
      d.actions.push_back(Action{static_cast<int>(int_of(a, "type", kActionExec)),
                                 wide(text_of(a, "path")), wide(text_of(a, "arguments")),
                                 wide(text_of(a, "working_directory"))});
    }
  }
  if (const auto* s = j.find("settings")) {
    d.settings.allow_demand_start = bool_of(*s, "allow_demand_start", true);
    d.settings.start_when_available = bool_of(*s, "start_when_available", false);
    d.settings.restart_count = static_cast<int>(int_of(*s, "restart_count", 0));
    d.settings.multiple_instances = static_cast<int>(int_of(*s, "multiple_instances", 0));
    d.settings.disallow_start_if_on_batteries =
        bool_of(*s, "disallow_start_if_on_batteries", false);
    d.settings.stop_if_going_on_batteries = bool_of(*s, "stop_if_going_on_batteries", false);
    d.settings.run_only_if_idle = bool_of(*s, "run_only_if_idle", false);
    d.settings.run_only_if_network_available = bool_of(*s, "run_only_if_network_available", false);
    d.settings.allow_hard_terminate = bool_of(*s, "allow_hard_terminate", true);
    d.settings.execution_time_limit = wide(text_of(*s, "execution_time_limit"));
    d.settings.enabled = bool_of(*s, "enabled", true);
  }
  return d;
}

// The counterpart of definition_from, with the same key names. A field added to one must be added
// to the other, or it is lost between registering a task and reading it back.
Json definition_json(const Definition& d) {
  auto j = Json::object();
  j["triggers"] = d.trigger_count;
  // Each section is filled before the next key is added to `j`, so none of these references is
  // used after `j` has grown.
  auto& p = j["principal"];
  p["user_id"] = narrow(d.principal.user_id);
  p["group_id"] = narrow(d.principal.group_id);
  p["logon_type"] = d.principal.logon_type;
  p["run_level"] = d.principal.run_level;
  auto& actions = j["actions"].items();
  for (const auto& a : d.actions) {
    auto aj = Json::object();
    aj["type"] = a.type;
    aj["path"] = narrow(a.path);
    aj["arguments"] = narrow(a.arguments);
    aj["working_directory"] = narrow(a.working_directory);
    actions.push_back(std::move(aj));
  }
  auto& s = j["settings"];
  s["allow_demand_start"] = d.settings.allow_demand_start;
  s["start_when_available"] = d.settings.start_when_available;
  s["restart_count"] = d.settings.restart_count;
  s["multiple_instances"] = d.settings.multiple_instances;
  s["disallow_start_if_on_batteries"] = d.settings.disallow_start_if_on_batteries;
  s["stop_if_going_on_batteries"] = d.settings.stop_if_going_on_batteries;
  s["run_only_if_idle"] = d.settings.run_only_if_idle;
  s["run_only_if_network_available"] = d.settings.run_only_if_network_available;
  s["allow_hard_terminate"] = d.settings.allow_hard_terminate;
  s["execution_time_limit"] = narrow(d.settings.execution_time_limit);
  s["enabled"] = d.settings.enabled;
  return j;
}

// The words of the argument template, each with $(Arg0..2) put in: a value
// stays one word whatever blanks it holds.
std::vector<std::string> command_words(const std::string& templ,
                                       const std::vector<std::string>& values) {
  // The template is cut at blanks before the values go in, which is what keeps a value whole:
  // "--open $(Arg0)" with the value "a b" gives the two words "--open" and "a b". Quotes in the
  // template do not group words, and a marker without a matching value stays as text.
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < templ.size()) {
    // Steps over blanks one at a time, so several in a row make no empty word.
    if (templ[at] == ' ') {
      ++at;
      continue;
    }
    auto end = templ.find(' ', at);
    if (end == std::string::npos) end = templ.size();
    std::string word = templ.substr(at, end - at);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string marker = "$(Arg" + std::to_string(i) + ")";
      // The search goes on behind the inserted text. Starting again at `pos` would never end for a
      // value that contains its own marker.
      for (auto pos = word.find(marker); pos != std::string::npos;
           pos = word.find(marker, pos + values[i].size())) {
        word.replace(pos, marker.size(), values[i]);
      }
    }
    words.push_back(std::move(word));
    at = end;
  }
  return words;
}

// Where a task instance's keeper writes how the instance ended, as
// "exit <code>" or "signal <number>": Task Scheduler's last run result, which
// no process of the requester could read otherwise.
std::string instance_results_dir() {
  // An empty result means there is no place to record to; the instance still runs, and
  // record_instance_end then writes nothing.
  auto dir = sim::system_dir();
  if (!dir) return {};
  auto results = *dir / "task-results";
  if (::mkdir(results.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return results.string();
}

// Appends the decimal text of `value` at `at` (no room check: callers leave 12).
char* put_decimal(char* at, long value) {
  if (value < 0) {
    *at++ = '-';
    value = -value;
  }
  char digits[24];
  // The digits come out lowest first and are copied back in reverse: 105 is stored as 5, 0, 1. The
  // do-while makes zero produce one digit rather than none.
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

// Leaves out the closing NUL and returns the next free position, so calls can be nested and the
// caller ends the text itself.
char* put_text(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

// Runs in the keeper, a forked copy of a threaded process: system calls and
// stack buffers only, no allocation or stdio.
void record_instance_end(const std::string& dir, pid_t pid, int status) {
  // The 16 bytes kept free hold the slash, a pid of at most 11 characters and the NUL, 13 in all.
  if (dir.empty() || dir.size() > PATH_MAX - 16) return;
  char path[PATH_MAX];
  char* end = put_text(path, dir.c_str());
  end = put_decimal(put_text(end, "/"), pid);
  *end = '\0';
  // An end with code 3 is written as "exit 3" and a kill by SIGTERM as "signal 15", each with a
  // newline; 32 bytes hold the longest of these.
  char text[32];
  char* last = WIFEXITED(status) ? put_decimal(put_text(text, "exit "), WEXITSTATUS(status))
                                 : put_decimal(put_text(text, "signal "), WTERMSIG(status));
  *last++ = '\n';
  // The pid is the file name, so a later instance that gets the same pid replaces the older
  // result.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text, static_cast<std::size_t>(last - text));
  ::close(fd);
}

// Starts the program outside our process tree, as a task instance is not the
// requester's child: a first fork that ends at once, and under it a keeper
// that waits for the instance and records how it ended. The instance is held
// until its token record is written, then let run.
Result<std::unique_ptr<RunningTask>> spawn(const std::vector<std::string>& argv_words,
                                           const std::string& cwd,
                                           const token::TokenRecord& record) {
  // Built before the first fork, since the child of a threaded process must not allocate. The
  // pointers borrow from argv_words, which has to stay unchanged until the fork; execve does not
  // write through them despite the cast.
  std::vector<char*> argv;
  for (const auto& w : argv_words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  // Also worked out ahead of the fork, as making the path allocates.
  const std::string results = instance_results_dir();
  // `go` holds the instance back until the requester is ready, and `back` brings its pid to the
  // requester. Close-on-exec keeps both out of the started program.
  int go[2], back[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return failure(win32::kEFail);
  if (::pipe2(back, O_CLOEXEC) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return failure(win32::kEFail);
  }
  const pid_t mid = ::fork();
  if (mid == 0) {
    ::close(go[1]);
    ::close(back[0]);
    // The middle process leaves at once, so the requester's waitpid is short and the keeper is
    // orphaned instead of becoming the requester's child. A failed fork also ends here; with
    // nobody left to write, the requester then reads end of file. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    if (::fork() != 0) ::_exit(0);
    // The keeper: it holds nothing of ours but what it reports through.
    const pid_t grand = ::fork();
    // The keeper's branch, taken after a failed fork too: the -1 is sent all the same, and the
    // requester gives up on it. Closing everything from 3 upwards keeps the requester's inherited
    // files and locks from staying open as long as the instance runs.
    if (grand != 0) {
      (void)!::write(back[1], &grand, sizeof grand);
      ::close_range(3, UINT_MAX, 0);
      if (grand < 0) ::_exit(127);
      int status = 0;
      // A signal may interrupt the wait, which is then repeated; otherwise the status would be
      // recorded before the instance has ended.
      while (::waitpid(grand, &status, 0) < 0 && errno == EINTR) {
      }
      record_instance_end(results, grand, status);
      ::_exit(0);
    }
    char c = 0;
    // Blocks until the requester writes its byte. If the requester closes the pipe instead, or
    // dies, read returns 0 and the program is never started.
    if (::read(go[0], &c, 1) != 1) ::_exit(127);
    // A working directory that cannot be entered ends the instance with 127, as a failed execve
    // does, and the keeper records "exit 127". An empty one leaves the requester's directory in
    // place. execve takes the first word as a path and does not search PATH.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(back[1]);
  // Stays -1 when the first fork fails or no full pid arrives, so the single test further down
  // covers each of these failures.
  pid_t grand = -1;
  if (mid > 0) {
    int status = 0;
    ::waitpid(mid, &status, 0);
    // This end of file can only come because the requester closed its own copy of the write end
    // above; with that copy open, the read would hang when no keeper exists.
    if (::read(back[0], &grand, sizeof grand) != sizeof grand) grand = -1;
  }
  ::close(back[0]);
  // Closing without the byte is the way to call the start off: the held instance sees end of file
  // and exits.
  auto finish = [&](bool run) {
    if (run) (void)!::write(go[1], "g", 1);
    ::close(go[1]);
  };
  if (grand <= 0) {
    finish(false);
    return failure(win32::kEFail);
  }
  // The instance is still held at this point, so the pid, the handle and the start time describe
  // the same process.
  auto handle =
      process::open_process(process::kSynchronize, false, static_cast<std::uint32_t>(grand));
  auto start = process::creation_time(static_cast<std::uint32_t>(grand));
  // The record has to be in place before the program runs, because the program may ask for its own
  // token straight away. When one of the three steps fails, the instance is dropped without having
  // run.
  if (!handle || !start ||
      !token::write_record(static_cast<std::uint32_t>(grand), *start, record)) {
    finish(false);
    return failure(win32::kEFail);
  }
  finish(true);
  return std::make_unique<RunningTask>(std::move(*handle), static_cast<std::uint32_t>(grand));
}

}  // namespace

RunningTask::RunningTask(process::ProcessHandle process, std::uint32_t pid)
    : process_(std::move(process)), pid_(pid) {}

// An ended instance is reported as an error, not as a success with a new state.
Result<void> RunningTask::refresh() {
  if (auto f = scripted("Refresh")) return *f;
  auto running = process::still_running(process_);
  if (!running) return std::unexpected(running.error());
  if (!*running) return failure(kSchedETaskNotRunning);
  return {};
}

Result<int> RunningTask::state() {
  if (auto f = scripted("get_State")) return *f;
  // A scripted value takes the place of the real answer, which is otherwise just running or ready.
  if (auto value = sim::calls::value("get_State")) return static_cast<int>(*value);
  auto running = process::still_running(process_);
  if (!running) return std::unexpected(running.error());
  return *running ? kTaskStateRunning : kTaskStateReady;
}

Result<std::string> RegisteredTask::get_security_descriptor(std::uint32_t) {
  if (auto f = scripted("GetSecurityDescriptor")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  const auto* task = find_entry(*state, "tasks", narrow(path_));
  // The task existed when get_task made this object but may have been deleted since; the other
  // methods that look the entry up answer the same way.
  if (!task) return failure(kFileNotFound);
  return text_of(*task, "sddl");
}

Result<Definition> RegisteredTask::get_definition() {
  if (auto f = scripted("get_Definition")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  const auto* task = find_entry(*state, "tasks", narrow(path_));
  if (!task) return failure(kFileNotFound);
  const auto* d = task->find("definition");
  // A task laid out without a definition reads as a default-constructed one, with no error.
  return d ? definition_from(*d) : Definition{};
}

Result<bool> RegisteredTask::get_enabled() {
  if (auto f = scripted("get_Enabled")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  const auto* task = find_entry(*state, "tasks", narrow(path_));
  if (!task) return failure(kFileNotFound);
  return bool_of(*task, "enabled", true);
}

// Starts the first action and records the process. The definition and the enabled flag are read
// through the public methods, so a failure scripted for "get_Definition" or "get_Enabled" shows up
// here too. There is no elevation check, as standard users may run tasks.
Result<std::unique_ptr<RunningTask>> RegisteredTask::run_ex(
    const std::vector<std::u16string>& parameters, std::int32_t flags, std::int32_t session_id,
    std::u16string_view) {
  if (auto f = scripted("RunEx")) return *f;
  auto definition = get_definition();
  if (!definition) return std::unexpected(definition.error());
  auto enabled = get_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return failure(win32::hresult(0x80041326));  // SCHED_E_TASK_DISABLED
  // The empty test has to come first, as the second half reads actions[0].
  if (definition->actions.empty() || definition->actions[0].type != kActionExec) {
    return failure(win32::kEInvalidArg);
  }
  const auto& action = definition->actions[0];
  std::vector<std::string> values;
  for (const auto& p : parameters) values.push_back(narrow(p));
  auto words = command_words(narrow(action.arguments), values);
  // The program path goes in as one finished word after the arguments are split, so blanks in it
  // do no harm; spawn executes this first word.
  words.insert(words.begin(), narrow(action.path));

  token::TokenRecord record;
  const auto user = narrow(definition->principal.user_id);
  // A SID such as "S-1-5-18" is used as it stands, and anything else is looked up as an account
  // name. An unknown name ends the call before a process is started.
  if (user.starts_with("S-1-")) {
    record.sid = user;
  } else {
    auto sid = security::lookup_account_name(user);
    if (!sid) return std::unexpected(sid.error());
    record.sid = *security::sid_to_string(*sid);
  }
  // The order of the operands matters: a task below the highest run level never reaches
  // take_unelevated_run, so it does not use up a scripted run meant for an elevated one.
  record.elevated = definition->principal.run_level == kRunLevelHighest && !take_unelevated_run();
  // The session argument counts only together with its flag; without the flag the instance is
  // placed in session 1.
  record.session = (flags & kTaskRunUseSessionId) ? static_cast<std::uint32_t>(session_id) : 1u;
  auto running = spawn(words, narrow(action.working_directory), record);
  if (!running) return running;
  // Kept for GetInstances and Stop, which any process may ask.
  auto started = process::creation_time((*running)->pid());
  // An instance that has already gone may have no creation time and is then left out of the list.
  // A failure to store it is ignored, since the program is running by now and the caller needs its
  // handle.
  if (started) {
    (void)sim::task_scheduler::add_instance(narrow(path_), (*running)->pid(), *started);
  }
  return running;
}

Result<std::unique_ptr<TaskFolder>> TaskFolder::get_folder(std::u16string_view path) {
  if (auto f = scripted("GetFolder")) return *f;
  const auto full = join(narrow(path_), narrow(path));
  // The root has no entry in the folder list, so it is answered before the lookup, which would not
  // find it.
  if (full == "\\") return std::make_unique<TaskFolder>(u"\\");
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  if (!find_entry(*state, "folders", full)) return failure(kFileNotFound);
  return std::make_unique<TaskFolder>(wide(full));
}

Result<std::string> TaskFolder::get_security_descriptor(std::uint32_t) {
  if (auto f = scripted("GetSecurityDescriptor")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  // The root's descriptor sits under a key of its own, and kRootSddl applies until
  // set_root_security has written one.
  if (path_ == u"\\") {
    const auto* scheduler = state->find("scheduler");
    const auto* root = scheduler ? scheduler->find("root_sddl") : nullptr;
    return root && root->string() ? *root->string() : std::string(sim::task_scheduler::kRootSddl);
  }
  const auto* folder = find_entry(*state, "folders", narrow(path_));
  if (!folder) return failure(kFileNotFound);
  return text_of(*folder, "sddl");
}

Result<std::unique_ptr<RegisteredTask>> TaskFolder::get_task(std::u16string_view name) {
  if (auto f = scripted("GetTask")) return *f;
  const auto full = join(narrow(path_), narrow(name));
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  // Checks only that the task exists. The object made below carries the path and no copy of the
  // entry.
  if (!find_entry(*state, "tasks", full)) return failure(kFileNotFound);
  return std::make_unique<RegisteredTask>(wide(full));
}

std::u16string RegisteredTask::name() const {
  // "\Torvex\Updater" gives "Updater"; a path without a backslash is returned whole.
  const auto cut = path_.rfind(u'\\');
  return cut == std::u16string::npos ? path_ : path_.substr(cut + 1);
}

Result<int> RegisteredTask::get_instances(std::int32_t) {
  if (auto f = scripted("GetInstances")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  const auto* task = find_entry(*state, "tasks", narrow(path_));
  if (!task) return failure(kFileNotFound);
  // Processes are checked at the moment of the call. Ended ones are left out of the count but stay
  // in the list until add_instance clears them.
  return static_cast<int>(live_instances(*task).size());
}

Result<int> RegisteredTask::get_state() {
  // Has a longer script name than RunningTask::state, which uses "get_State", so a test can fail
  // either one alone.
  if (auto f = scripted("IRegisteredTask::get_State")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  const auto* task = find_entry(*state, "tasks", narrow(path_));
  if (!task) return failure(kFileNotFound);
  // The order sets the precedence: a disabled task reports disabled even while an instance runs,
  // and a queued one reports queued.
  if (!bool_of(*task, "enabled", true)) return kTaskStateDisabled;
  if (bool_of(*task, "queued", false)) return kTaskStateQueued;
  return live_instances(*task).empty() ? kTaskStateReady : kTaskStateRunning;
}

Result<void> RegisteredTask::put_enabled(bool enabled) {
  if (auto f = change_refused("put_Enabled")) return *f;
  return change_state([&](Json& state) -> std::optional<Hresult> {
    // Changes the entry's own flag, which get_enabled, get_state and run_ex read. The "enabled"
    // value within the stored definition stays as registered.
    auto* task = find_mutable(state, "tasks", narrow(path_));
    if (!task) return kFileNotFound;
    (*task)["enabled"] = enabled;
    return std::nullopt;
  });
}

Result<void> RegisteredTask::stop(std::int32_t) {
  if (auto f = change_refused("Stop")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  const auto* task = find_entry(*state, "tasks", narrow(path_));
  if (!task) return failure(kFileNotFound);
  // The caller is told the stop worked while the instances run on, as a task that does not react
  // would look.
  if (bool_of(*task, "ignore_stop", false)) return {};
  // live_instances compares start times, so a pid that now belongs to another process gets no
  // signal. SIGTERM is sent without waiting, so get_instances may still count an instance right
  // after this returns.
  for (const auto pid : live_instances(*task)) ::kill(static_cast<pid_t>(pid), SIGTERM);
  return {};
}

Result<std::vector<std::unique_ptr<TaskFolder>>> TaskFolder::get_folders(std::int32_t) {
  if (auto f = scripted("GetFolders")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  std::vector<std::unique_ptr<TaskFolder>> folders;
  for (const auto* entry : entries_inside(*state, "folders", narrow(path_))) {
    folders.push_back(std::make_unique<TaskFolder>(wide(text_of(*entry, "path"))));
  }
  return folders;
}

Result<std::vector<std::unique_ptr<RegisteredTask>>> TaskFolder::get_tasks(std::int32_t flags) {
  if (auto f = scripted("GetTasks")) return *f;
  auto state = read_state();
  if (!state) return std::unexpected(state.error());
  std::vector<std::unique_ptr<RegisteredTask>> tasks;
  for (const auto* entry : entries_inside(*state, "tasks", narrow(path_))) {
    // Hidden tasks are skipped silently unless the caller passes kTaskEnumHidden.
    if (bool_of(*entry, "hidden", false) && !(flags & kTaskEnumHidden)) continue;
    tasks.push_back(std::make_unique<RegisteredTask>(wide(text_of(*entry, "path"))));
  }
  return tasks;
}

Result<std::unique_ptr<TaskFolder>> TaskFolder::create_folder(std::u16string_view name,
                                                              std::u16string_view sddl) {
  if (auto f = change_refused("CreateFolder")) return *f;
  const auto full = join(narrow(path_), narrow(name));
  auto done = change_state([&](Json& state) -> std::optional<Hresult> {
    // The check and the insertion share one update, so two processes creating the same folder
    // cannot both succeed.
    if (find_mutable(state, "folders", full)) return win32::hresult_from_win32(183);  // exists
    auto entry = Json::object();
    entry["path"] = full;
    entry["sddl"] = narrow(sddl);
    state["scheduler"]["folders"].items().push_back(std::move(entry));
    return std::nullopt;
  });
  if (!done) return std::unexpected(done.error());
  return std::make_unique<TaskFolder>(wide(full));
}

Result<void> TaskFolder::delete_folder(std::u16string_view name, std::int32_t) {
  // The value may be a success, for a deletion scripted to do nothing, and is passed on as it is.
  if (auto f = delete_refused("DeleteFolder")) return *f;
  const auto full = join(narrow(path_), narrow(name));
  return change_state([&](Json& state) -> std::optional<Hresult> {
    // Both lists are searched, because a subfolder blocks the deletion just as a task does.
    for (const auto list_name : {"folders", "tasks"}) {
      for (const auto& e : state["scheduler"][list_name].items()) {
        if (parent_of(text_of(e, "path")) == full)
          return win32::hresult_from_win32(145);  // not empty
      }
    }
    if (!erase_entry(state, "folders", full)) return kFileNotFound;
    return std::nullopt;
  });
}

Result<void> TaskFolder::delete_task(std::u16string_view name, std::int32_t) {
  if (auto f = delete_refused("DeleteTask")) return *f;
  const auto full = join(narrow(path_), narrow(name));
  return change_state([&](Json& state) -> std::optional<Hresult> {
    if (!erase_entry(state, "tasks", full)) return kFileNotFound;
    return std::nullopt;
  });
}

Result<std::unique_ptr<RegisteredTask>> TaskFolder::register_task_definition(
    std::u16string_view name, const Definition& definition, std::int32_t flags, std::u16string_view,
    int, std::u16string_view sddl) {
  if (auto f = change_refused("RegisterTaskDefinition")) return *f;
  const auto full = join(narrow(path_), narrow(name));
  auto done = change_state([&](Json& state) -> std::optional<Hresult> {
    // The root always counts as present; another folder may have been deleted since this object
    // was made.
    if (narrow(path_) != "\\" && !find_mutable(state, "folders", narrow(path_))) {
      return kFileNotFound;
    }
    auto* existing = find_mutable(state, "tasks", full);
    // With flags 0x2 an existing task is an error, with 0x4 a missing one is, and 0x6 accepts
    // both.
    if (existing && !(flags & 0x4)) return win32::hresult_from_win32(183);  // no TASK_UPDATE
    if (!existing && !(flags & 0x2)) return kFileNotFound;                  // no TASK_CREATE
    // Copied before the erase below, which leaves `existing` pointing at nothing usable. Keeping
    // the list lets instances started under the old definition still be counted and stopped.
    Json keep_instances =
        existing && existing->find("instances") ? *existing->find("instances") : Json::array();
    if (existing) erase_entry(state, "tasks", full);
    // The entry is built from nothing, so only the instances survive an update: a hidden task
    // becomes visible, and the queued and ignore-stop flags are gone.
    auto entry = Json::object();
    entry["path"] = full;
    entry["sddl"] = narrow(sddl);
    entry["enabled"] = definition.settings.enabled;
    entry["hidden"] = false;
    entry["definition"] = definition_json(definition);
    entry["instances"] = std::move(keep_instances);
    state["scheduler"]["tasks"].items().push_back(std::move(entry));
    return std::nullopt;
  });
  if (!done) return std::unexpected(done.error());
  return std::make_unique<RegisteredTask>(wide(full));
}

Result<Definition> TaskService::new_task(std::uint32_t) {
  if (auto f = scripted("NewTask")) return *f;
  // Needs connect first, as get_folder of the service does.
  if (!connected_) return failure(win32::hresult(0x80070015));
  // Task Scheduler's own defaults, so every value the caller needs must be
  // set on purpose.
  Definition d;
  d.principal.logon_type = 0;
  d.principal.run_level = kRunLevelLua;
  d.settings.multiple_instances = kInstancesIgnoreNew;
  d.settings.disallow_start_if_on_batteries = true;
  d.settings.stop_if_going_on_batteries = true;
  d.settings.restart_count = 0;
  // An ISO 8601 duration: 72 hours, or three days.
  d.settings.execution_time_limit = u"PT72H";
  return d;
}

Result<void> TaskService::connect() {
  if (auto f = scripted("Connect")) return *f;
  connected_ = true;
  return {};
}

Result<std::unique_ptr<TaskFolder>> TaskService::get_folder(std::u16string_view path) {
  if (auto f = scripted("ITaskService::GetFolder")) return *f;
  if (!connected_) return failure(win32::hresult(0x80070015));  // not ready
  if (path == u"\\") return std::make_unique<TaskFolder>(u"\\");
  // A temporary root is enough, as the folder returned holds its own path. The lookup goes through
  // TaskFolder::get_folder, so a failure scripted as "GetFolder" applies here as well.
  TaskFolder root(u"\\");
  return root.get_folder(path);
}

Result<std::unique_ptr<TaskService>> create_task_service() {
  if (auto f = scripted("CoCreateInstance")) return *f;
  // Answers as CoCreateInstance does on a thread that has not initialised COM.
  if (sim::com::depth() <= 0) return failure(kCoENotInitialized);
  return std::make_unique<TaskService>();
}

}  // namespace torvex::platform::task_scheduler

namespace torvex::platform::sim::task_scheduler {

namespace {
using machine::Json;

// Adds an entry in place of one with the same path, so repeating a setup makes no duplicates. The
// entry must already have a string "path", which is read without a check.
std::expected<void, std::string> put_entry(std::string_view list_name, Json entry) {
  return machine::update([&](Json& state) {
    auto& list = state["scheduler"][list_name].items();
    // A copy, not a reference: it is compared while the old entries are erased, and the new entry
    // is moved away afterwards.
    const auto path = *entry.find("path")->string();
    std::erase_if(list, [&](const Json& e) {
      const auto* p = e.find("path");
      return p && p->string() && *p->string() == path;
    });
    list.push_back(std::move(entry));
  });
}
}  // namespace

std::expected<void, std::string> set_root_security(std::string_view sddl) {
  return machine::update([&](Json& state) { state["scheduler"]["root_sddl"] = std::string(sddl); });
}

std::expected<void, std::string> add_folder(std::string_view path, std::string_view sddl) {
  auto entry = Json::object();
  entry["path"] = std::string(path);
  entry["sddl"] = std::string(sddl);
  return put_entry("folders", std::move(entry));
}

// `enabled` is stored apart from the definition's own setting, so the two can differ. Replacing a
// task this way also drops its recorded instances and flags.
std::expected<void, std::string> add_task(std::string_view path, std::string_view sddl,
                                          const ts::Definition& definition, bool enabled,
                                          bool hidden) {
  auto entry = Json::object();
  entry["path"] = std::string(path);
  entry["sddl"] = std::string(sddl);
  entry["enabled"] = enabled;
  entry["hidden"] = hidden;
  entry["definition"] = ts::definition_json(definition);
  return put_entry("tasks", std::move(entry));
}

std::expected<void, std::string> set_task_enabled(std::string_view path, bool enabled) {
  return machine::update([&](Json& state) {
    // An unknown path changes nothing and is still a success, unlike put_enabled, which reports it
    // as not found.
    for (auto& e : state["scheduler"]["tasks"].items()) {
      const auto* p = e.find("path");
      if (p && p->string() && *p->string() == path) e["enabled"] = enabled;
    }
  });
}

std::expected<void, std::string> remove_task(std::string_view path) {
  return machine::update([&](Json& state) {
    std::erase_if(state["scheduler"]["tasks"].items(), [&](const Json& e) {
      const auto* p = e.find("path");
      return p && p->string() && *p->string() == path;
    });
  });
}

std::expected<void, std::string> add_instance(std::string_view path, std::uint32_t pid,
                                              std::uint64_t start) {
  return machine::update([&](Json& state) {
    for (auto& e : state["scheduler"]["tasks"].items()) {
      const auto* p = e.find("path");
      if (!p || !p->string() || *p->string() != path) continue;
      auto& list = e["instances"].items();
      // Ended instances are cleared whenever a new one is added, so the list does not grow with
      // each run.
      std::erase_if(list, [](const Json& i) { return !ts::instance_alive(i); });
      auto instance = Json::object();
      instance["pid"] = pid;
      // Stored as signed, the form instance_alive converts to before it compares.
      instance["start"] = static_cast<std::int64_t>(start);
      list.push_back(std::move(instance));
    }
  });
}

namespace {
// Sets a flag that a task entry lacks until then; readers take a missing one as false. An unknown
// path is no error here either.
std::expected<void, std::string> set_task_flag(std::string_view path, std::string_view key,
                                               bool value) {
  return machine::update([&](Json& state) {
    for (auto& e : state["scheduler"]["tasks"].items()) {
      const auto* p = e.find("path");
      if (p && p->string() && *p->string() == path) e[key] = value;
    }
  });
}
}  // namespace

std::expected<void, std::string> set_task_queued(std::string_view path, bool queued) {
  return set_task_flag(path, "queued", queued);
}

std::expected<void, std::string> set_ignore_stop(std::string_view path, bool ignore) {
  return set_task_flag(path, "ignore_stop", ignore);
}

void next_run_unelevated() { ts::g_next_unelevated = true; }

std::expected<void, std::string> script_unelevated_run() {
  return machine::update(
      [](Json& state) { state["scheduler"]["next_run_unelevated"] = Json(true); });
}

void reset() { ts::g_next_unelevated = false; }

}  // namespace torvex::platform::sim::task_scheduler
