/*
 * Runs one elevated input session from launch to confirmed shutdown. start_session_and_wait_ready
 * registers the session under the controller's lock, spawns run_input_session on the io context
 * and waits for readiness. That coroutine launches and verifies the collector, sends the
 * configuration, waits for one readiness frame, then turns hotkey frames into clip and toggle
 * actions until it is canceled or fails. Completions and timers record what happened in IoEvents
 * and notify a shared Wakeup, and the coroutines recheck their conditions after each wake.
 * Teardown publishes a shutdown result, which stop_session_and_confirm waits for before it clears
 * the controller's state.
 */
#include "app/src/input_host/session.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "app/src/bridge/runtime.h"
#include "app/src/commands/recording/needs_admin.h"
#include "app/src/hotkeys/clip_queue.h"
#include "app/src/hotkeys/toggle.h"
#include "app/src/settings/settings_file.h"
#include "core/src/input_host/frames.h"
#include "core/src/log/log.h"
#include "platform/fs/windows_error.h"

namespace torvex::input_host {

namespace {

constexpr const char* kTarget = "torvex_desktop_lib::input_host";
constexpr const char* kCanceledText = "input session was canceled";

using boost::system::error_code;
using Descriptor = net::posix::stream_descriptor;

// Gives asio errors the same shape as the other texts here; a broken pipe on Linux reads "Broken
// pipe (os error 32)".
std::string io_text(const error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Loads the settings afresh on each call, so a changed hotkey reaches the collector with the next
// resend and needs no new session. Texts that no longer convert make the write fail, which ends a
// running session.
TextResult<InputSessionConfig> load_session_config() {
  const auto config = settings::load();
  return session_config_from_texts(config.recording.hotkey_clip, config.recording.hotkey_toggle);
}

// A toggle frame while both hotkeys are the same key is the clip's press:
// the clip wins, as on the other hotkey roads.
bool toggle_shadowed_by_clip() {
  const auto config = settings::load();
  auto hotkeys =
      validate_elevated_hotkeys(config.recording.hotkey_clip, config.recording.hotkey_toggle);
  // The validated values are compared, not the raw setting texts. If validation fails the answer
  // is false and the toggle goes through.
  return hotkeys && hotkeys->first == hotkeys->second;
}

// What the descriptors' completions left for the session loop. Touched by
// completion handlers on any worker, so under its own lock.
struct IoEvents {
  std::mutex mutex;
  bool listen_ready = false;
  // Unlike listen_ready, this is not cleared when read; a listening error ends the launch, so
  // there is nothing to rearm.
  std::optional<error_code> listen_error;
  bool write_done = false;
  error_code write_error;
  bool read_done = false;
  error_code read_error;
  std::size_t read_bytes = 0;
  bool tick = false;
};

// Everything of one running session; the launch task and the completions
// hold shared references, so late completions find it alive.
struct Session {
  app::AppHandle* app = nullptr;
  Controller* control = nullptr;
  std::uint64_t generation = 0;
  CancellationToken token;
  // Valid until the start's outcome is published. Teardown uses that to tell whether the starter
  // is still waiting for an answer.
  CellSender<TextResult<void>> readiness;
  CellSender<ShutdownResult> shutdown;
  std::shared_ptr<Wakeup> wake = std::make_shared<Wakeup>();
  std::shared_ptr<IoEvents> events = std::make_shared<IoEvents>();

  std::unique_ptr<SessionPipe> pipe;
  std::optional<Descriptor> listener;
  std::optional<Descriptor> stream;
  // Set only after the client was verified, so teardown waits for a process exit only when there
  // is a verified process.
  std::optional<platform::process::ProcessHandle> collector;
  std::shared_ptr<Cell<TextResult<void>>> launch_result;
  // Dropping this sender closes the stop cell, which releases the launch task from its wait.
  std::optional<CellSender<bool>> stop;
  // Stays null when preparation fails before the launch task is started; teardown then has no task
  // to wait for.
  std::shared_ptr<Cell<TextResult<void>>> launch_end;
  CollectorFrameBytes frame{};
  // Bytes of the current frame received so far. It stays below the frame size whenever a read is
  // started, so the read never has an empty buffer.
  std::size_t fill = 0;

  Session(app::AppHandle& a, Controller& c, std::uint64_t g, CancellationToken t,
          CellSender<TextResult<void>> r, CellSender<ShutdownResult> s)
      : app(&a),
        control(&c),
        generation(g),
        token(std::move(t)),
        readiness(std::move(r)),
        shutdown(std::move(s)) {}
};

// A single wait for readability, not an accept: the pipe takes the client itself once the loop
// sees the flag. The handler holds the events and the notifier rather than the session.
void start_listen_wait(Session& s) {
  s.listener->async_wait(Descriptor::wait_read,
                         [events = s.events, notify = s.wake->notifier()](error_code ec) {
                           {
                             std::lock_guard lock(events->mutex);
                             if (ec) {
                               events->listen_error = ec;
                             } else {
                               events->listen_ready = true;
                             }
                           }
                           notify();
                         });
}

// Reads only what the frame still needs, so no read takes bytes of the next.
void start_read(Session& s) {
  // Keep at most one read outstanding, since there is one frame buffer and one set of result
  // fields. After 3 bytes have arrived, for example, the next read starts at frame[3] and asks for
  // the frame size minus 3.
  s.stream->async_read_some(
      net::buffer(s.frame.data() + s.fill, s.frame.size() - s.fill),
      [events = s.events, notify = s.wake->notifier()](error_code ec, std::size_t n) {
        {
          std::lock_guard lock(events->mutex);
          events->read_done = true;
          events->read_error = ec;
          events->read_bytes = n;
        }
        notify();
      });
}

// The handler's copy of keep holds the buffer until the write completes, even if the waiting
// coroutine has already left on a timeout or cancellation. The bytes argument must refer to the
// object that keep owns.
void start_write(Session& s, const InputSessionConfig& bytes,
                 std::shared_ptr<InputSessionConfig> keep) {
  net::async_write(
      *s.stream, net::buffer(bytes),
      [events = s.events, notify = s.wake->notifier(), keep](error_code ec, std::size_t) {
        {
          std::lock_guard lock(events->mutex);
          events->write_done = true;
          events->write_error = ec;
        }
        notify();
      });
}

struct ReadOutcome {
  bool done = false;
  error_code error;
  std::size_t bytes = 0;
};

// Takes the result and clears the flag under one lock, so a finished read is counted once and the
// next completion is not lost.
ReadOutcome take_read(IoEvents& events) {
  std::lock_guard lock(events.mutex);
  if (!events.read_done) return {};
  events.read_done = false;
  return {true, events.read_error, events.read_bytes};
}

// A finished read into the frame: empty while none finished; `end_text`
// when the collector closed its end; true once the frame is whole (the
// fill count back to 0), false while it still needs bytes.
std::optional<TextResult<bool>> take_frame_read(Session& s, const char* end_text) {
  auto read = take_read(*s.events);
  if (!read.done) return std::nullopt;
  // A close in the middle of a frame ends up here too, and the partial bytes are dropped.
  if (read.error == net::error::eof || (!read.error && read.bytes == 0)) {
    return std::unexpected(std::string(end_text));
  }
  if (read.error) return std::unexpected(io_text(read.error));
  s.fill += read.bytes;
  if (s.fill < kCollectorFrameSize) return false;
  // The bytes stay in the frame after the count is reset, so the caller must check or decode them
  // before starting the next read, which overwrites them.
  s.fill = 0;
  return true;
}

// The configuration write, within 1 s. With `token` the wait also ends on
// cancellation (empty result and `canceled` set).
net::awaitable<TextResult<void>> write_session_config(Session& s, const CancellationToken* token,
                                                      bool& canceled) {
  auto bytes = load_session_config();
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto kept = std::make_shared<InputSessionConfig>(*bytes);
  {
    std::lock_guard lock(s.events->mutex);
    // Cleared before the write starts; a flag left from the previous resend would otherwise pass
    // for this write's completion.
    s.events->write_done = false;
  }
  ScopedDeadline deadline(s.control->timers(), timing::kConfigWrite, *s.wake);
  start_write(s, *kept, kept);
  for (;;) {
    if (token != nullptr && token->canceled()) {
      // The returned value is a success here, so a caller that passes a token must look at
      // canceled before it looks at the result.
      canceled = true;
      co_return TextResult<void>{};
    }
    if (deadline.passed())
      co_return std::unexpected(std::string("input configuration write timed out"));
    {
      std::lock_guard lock(s.events->mutex);
      if (s.events->write_done) {
        if (s.events->write_error) {
          co_return std::unexpected("input configuration write failed: " +
                                    io_text(s.events->write_error));
        }
        co_return TextResult<void>{};
      }
    }
    co_await s.wake->wait();
  }
}

enum class Exchange { Ready, Canceled };

// The first exchange: the configuration, then exactly one readiness frame.
net::awaitable<TextResult<Exchange>> send_session_configuration(Session& s) {
  ScopedCancelListen cancel(s.token, *s.wake);
  bool canceled = false;
  auto written = co_await write_session_config(s, &s.token, canceled);
  if (canceled) co_return Exchange::Canceled;
  if (!written) co_return std::unexpected(std::move(written.error()));

  s.fill = 0;
  ScopedDeadline deadline(s.control->timers(), timing::kReadiness, *s.wake);
  start_read(s);
  for (;;) {
    if (s.token.canceled()) co_return Exchange::Canceled;
    if (deadline.passed()) {
      co_return std::unexpected(
          std::string("collector did not acknowledge its session configuration"));
    }
    if (auto got = take_frame_read(s, "early eof")) {
      if (!*got) co_return std::unexpected(std::move(got->error()));
      if (**got) {
        if (auto ok = check_readiness_frame(s.frame); !ok) co_return std::unexpected(ok.error());
        co_return Exchange::Ready;
      }
      // Only part of the frame has arrived, so read the rest. The deadline is not renewed: it
      // covers the whole frame, not each piece.
      start_read(s);
      continue;
    }
    co_await s.wake->wait();
  }
}

// Preparing and Launching: ok once the launch reported success and the
// client was verified.
net::awaitable<TextResult<void>> prepare_and_launch(std::shared_ptr<Session> session) {
  Session& s = *session;
  const auto& ports = s.control->ports();
  if (auto installed = ports.verify_installation(); !installed) co_return installed;
  auto owner = ports.owner_identity();
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto named = session_pipe_name(owner->pid);
  if (!named) co_return std::unexpected(std::move(named.error()));
  const std::string name = std::move(*named);
  auto pipe = ports.create_pipe(name);
  if (!pipe) co_return std::unexpected(std::move(pipe.error()));
  s.pipe = std::move(*pipe);
  // The last check before a blocking thread is taken; from here on a stop has to go through the
  // stop cell as well.
  if (s.token.canceled()) co_return std::unexpected(std::string(kCanceledText));

  // The launch task holds a blocking thread for the whole session: it keeps
  // the collector's task instance until the session lets go.
  s.launch_result = std::make_shared<Cell<TextResult<void>>>();
  auto stop_cell = std::make_shared<Cell<bool>>();
  s.stop.emplace(stop_cell);
  // Shared with the launch task. If the task goes away without setting a value, the cell closes
  // and the loop below reports that instead of waiting for the deadline.
  auto launch_sender = std::make_shared<CellSender<TextResult<void>>>(s.launch_result);
  s.launch_end = start_blocking<void>(
      *s.app,
      [ports, token = s.token, owner = *owner, name, launch_sender,
       stop_cell]() -> TextResult<void> {
        auto& result = launch_sender->cell();
        // The task may have waited for a free thread, and the session can be canceled in the
        // meantime; checking again avoids starting a collector that nobody wants.
        if (token.canceled()) {
          result.set(std::unexpected(std::string(kCanceledText)), true);
          launch_sender->reset();
          return {};
        }
        auto running = ports.request_session(owner.pid, owner.creation_time, name);
        if (!running) {
          result.set(std::unexpected(std::move(running.error())), true);
          launch_sender->reset();
          return {};
        }
        // Reported before the long wait, so the session can go on while this thread keeps the
        // instance. The task's own return value is a separate matter: it tells how the instance
        // ended and arrives through launch_end.
        result.set(TextResult<void>{}, true);
        launch_sender->reset();
        // Returns at once if the session has already let go, for example after a launch timeout,
        // so a collector started late is still waited for and released.
        stop_cell->wait_closed();
        auto exited = (*running)->wait_exit(timing::kInstanceExit);
        running->reset();  // on this thread, as it was made
        return exited;
      });

  ScopedDeadline deadline(s.control->timers(), timing::kLaunchAndConnect, *s.wake);
  ScopedCancelListen cancel(s.token, *s.wake);
  ScopedListen<TextResult<void>> launched(s.launch_result, *s.wake);
  auto& io = s.app->runtime()->io_context();
  // The asio descriptor closes what it is given, while the pipe keeps owning the original, hence
  // the duplicate. The client stream below is handled the same way.
  s.listener.emplace(io, ::dup(s.pipe->listen_fd()));
  start_listen_wait(s);
  bool launch_ok = false;
  bool verified = false;
  for (;;) {
    if (s.token.canceled()) co_return std::unexpected(std::string(kCanceledText));
    if (deadline.passed()) {
      co_return std::unexpected(std::string("scheduled collector launch or connection timed out"));
    }
    // Launch success and the client's connection can arrive in either order, so each has its own
    // flag and the loop ends when both are set.
    if (!launch_ok) {
      if (auto value = s.launch_result->value()) {
        if (!*value) co_return std::unexpected(value->error());
        launch_ok = true;
      } else if (s.launch_result->closed()) {
        co_return std::unexpected(std::string("channel closed"));
      }
    }
    if (!verified) {
      bool ready = false;
      std::optional<error_code> failed;
      {
        std::lock_guard lock(s.events->mutex);
        ready = std::exchange(s.events->listen_ready, false);
        failed = s.events->listen_error;
      }
      if (failed) co_return std::unexpected(io_text(*failed));
      if (ready) {
        auto fd = s.pipe->accept();
        if (!fd) co_return std::unexpected(std::move(fd.error()));
        s.listener.reset();
        // Verification comes before the stream is stored, and the configuration is sent only after
        // this coroutine succeeds, so an unverified client is never sent the hotkeys.
        auto client = s.pipe->verify_client();
        if (!client) co_return std::unexpected(std::move(client.error()));
        s.collector.emplace(std::move(*client));
        s.stream.emplace(io, ::dup(*fd));
        verified = true;
      }
    }
    if (launch_ok && verified) co_return TextResult<void>{};
    co_await s.wake->wait();
  }
}

// Active: frames in, the configuration out once a second, until the token
// or a failure ends it. Ok means cancelled.
net::awaitable<TextResult<void>> run_active(Session& s) {
  ScopedCancelListen cancel(s.token, *s.wake);
  auto& timers = s.control->timers();
  auto& clock = timers.clock();
  // An absolute time, so the time a write takes does not push later resends back.
  auto next_tick = clock.now_steady() + timing::kResend;
  auto arm_tick = [&] {
    // The callback holds only the events and the notifier, so a tick that fires while the session
    // is ending touches nothing that has been released.
    return timers.arm(next_tick, [events = s.events, notify = s.wake->notifier()] {
      {
        std::lock_guard lock(events->mutex);
        events->tick = true;
      }
      notify();
    });
  };
  auto tick_id = arm_tick();
  struct Disarm {
    DeadlineTimers& timers;
    // A reference, because tick_id is replaced at each rearm and the timer to cancel is the latest
    // one.
    std::uint64_t& id;
    ~Disarm() { timers.cancel(id); }
  } disarm{timers, tick_id};
  s.fill = 0;
  start_read(s);
  for (;;) {
    if (s.token.canceled()) co_return TextResult<void>{};
    bool tick = false;
    {
      std::lock_guard lock(s.events->mutex);
      tick = std::exchange(s.events->tick, false);
    }
    if (tick) {
      // Not raced against the token: it ends within the write deadline.
      bool unused = false;
      auto written = co_await write_session_config(s, nullptr, unused);
      if (!written) co_return written;
      // Missed ticks are skipped, not made up.
      const auto now = clock.now_steady();
      while (next_tick <= now) next_tick += timing::kResend;
      // If next_tick was 10 s and a write ends at 12.3 s, one-second steps move it to 13 s: one
      // resend follows, not three.
      tick_id = arm_tick();
      // Goes round without waiting. A read may have finished during the write and its notification
      // may have been used up by the write's own wait, so the flags must be looked at first.
      continue;
    }
    if (auto got = take_frame_read(s, "input collector disconnected")) {
      if (!*got) co_return std::unexpected(std::move(got->error()));
      if (**got) {
        auto kind = decode_collector_frame(s.frame);
        if (!kind) co_return std::unexpected(std::move(kind.error()));
        // Checked again after decoding, so a key press that arrives together with a stop does not
        // start an action.
        if (s.token.canceled()) co_return TextResult<void>{};
        if (*kind == CollectorFrameKind::ClipHotkey) {
          hotkeys::on_clip_hotkey(*s.app);
        } else if (!toggle_shadowed_by_clip()) {
          hotkeys::on_toggle_hotkey(*s.app);
        }
      }
      // Reached after a whole frame and after a partial one; the fill count makes the same call
      // begin a new frame or continue the old one.
      start_read(s);
      continue;
    }
    co_await s.wake->wait();
  }
}

// Drives the phases in order and always goes through the same teardown, whichever phase failed.
// When result is a success at the end, the session became active and was then canceled; every
// earlier exit leaves an error in it.
net::awaitable<void> run_input_session(std::shared_ptr<Session> session) {
  Session& s = *session;
  TextResult<void> result = co_await prepare_and_launch(session);
  if (result) {
    auto exchanged = co_await send_session_configuration(s);
    if (!exchanged) {
      // Failure to mark this generation active is treated like a cancellation, so a session that
      // lost its place does not report itself ready.
      result = std::unexpected(std::move(exchanged.error()));
    } else if (*exchanged == Exchange::Canceled ||
               !s.control->set_session_active(s.generation, true)) {
      result = std::unexpected(std::string(kCanceledText));
    } else {
      s.readiness.cell().set(TextResult<void>{}, true);
      s.readiness.reset();
      result = co_await run_active(s);
    }
  }

  // Teardown: the pipe first, so the collector sees its end.
  s.stream.reset();
  s.listener.reset();
  s.pipe.reset();
  // Dropped after the pipe, so the launch task's limited wait for the instance to exit starts when
  // the collector has already lost its connection.
  s.stop.reset();
  ShutdownResult launch_shutdown;
  if (s.launch_end) {
    auto ended = co_await await_cell<void>(s.launch_end, s.control->timers(),
                                           timing::kLaunchTaskEnd, "task failed: never ran");
    if (!ended) {
      launch_shutdown = std::unexpected(std::string(
          "scheduled collector shutdown could not be confirmed; restart Torvexd before retrying"));
    } else {
      // The task returns success if it was canceled or its request failed, since then there is no
      // instance to confirm; the request's error is already in result.
      launch_shutdown = std::move(*ended);
    }
  }
  ShutdownResult process_shutdown;
  if (s.collector) {
    auto handle = std::make_shared<platform::process::ProcessHandle>(std::move(*s.collector));
    s.collector.reset();
    const auto& ports = s.control->ports();
    // The handle moves into the blocking task and is released there when the wait returns. The
    // await below needs no limit of its own, because the wait is given kProcessExit.
    auto waited = start_blocking<void>(*s.app, [ports, handle]() -> TextResult<void> {
      auto r = ports.wait_process_exit(*handle, timing::kProcessExit);
      *handle = platform::process::ProcessHandle{};
      return r;
    });
    auto done = co_await await_cell<void>(waited, s.control->timers(), std::nullopt,
                                          "task failed: never ran");
    process_shutdown = done ? std::move(*done) : ShutdownResult{};
  }
  // With two failures the one from the launch task is kept, and the process failure is not
  // reported.
  ShutdownResult shutdown = !launch_shutdown ? launch_shutdown : process_shutdown;

  s.control->set_session_active(s.generation, false);
  // A canceled session is not recorded as an error here; whoever stopped it learns of a failed
  // shutdown through the shutdown cell.
  if (!s.token.canceled() && (!result || !shutdown)) {
    const std::string text = !result ? result.error() : shutdown.error();
    TORVEX_WARN(kTarget, "admin-game hotkey session ended", log::display("error", text));
    s.control->set_session_error(s.generation, text);
  }
  // Still valid only if the session never became ready, so result holds an error here. A failed
  // shutdown takes precedence over it.
  if (s.readiness.valid()) {
    s.readiness.cell().set(!shutdown ? shutdown : result, true);
    s.readiness.reset();
  }
  // Published last, so whoever waits on it finds the pipe closed, the waits over and the active
  // mark already withdrawn.
  s.shutdown.cell().set(shutdown);
  s.shutdown.reset();
}

}  // namespace

// With flags of 0, getrandom waits until the system's random pool is initialized, and it may
// return fewer bytes than asked for or -1 with errno set.
long system_random(unsigned char* out, std::size_t size) { return ::getrandom(out, size, 0); }

// Builds a pipe name from the process id and a random UUID, so two sessions of the same process do
// not share a name. The source is a parameter, so failures and short reads can be played through.
TextResult<std::string> session_pipe_name(std::uint32_t pid, const RandomSource& random) {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // Short reads and interruptions are retried, but a source that keeps
  // failing must end the start, not spin it for ever.
  int failure = 0;
  for (int read = 0; read < kPipeNameRandomReads && got < bytes.size(); ++read) {
    errno = 0;
    const long n = random(bytes.data() + got, bytes.size() - got);
    if (n > 0) {
      // Clamped so that a source claiming more than it was asked for cannot push got past the
      // array.
      got += std::min(static_cast<std::size_t>(n), bytes.size() - got);
    } else {
      // A read of zero bytes sets no errno, so the message then ends without a system reason.
      failure = n < 0 ? errno : 0;
    }
  }
  if (got < bytes.size()) {
    return std::unexpected(
        "cannot create the input session pipe name: the system random source failed" +
        (failure != 0 ? ": " + platform::fs::io_error_text(failure) : std::string()));
  }
  // Sets the version 4 and variant bits of a random UUID: a byte of 0xAB becomes 0x4B here, and
  // 0xFF becomes 0xBF in the line below.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string uuid;
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    uuid += hex;
  }
  return std::string("\\\\.\\pipe\\torvexd-input-session-") + std::to_string(pid) + "-" + uuid;
}

// On a timeout the returned result is a success and only timed_out tells the difference, so the
// caller must set it to false beforehand and test it first.
net::awaitable<ShutdownResult> await_collector_task_end(std::shared_ptr<Cell<ShutdownResult>> watch,
                                                        DeadlineTimers& timers,
                                                        std::chrono::nanoseconds limit,
                                                        bool& timed_out) {
  auto wake = std::make_shared<Wakeup>();
  ScopedListen<ShutdownResult> listen(watch, *wake);
  ScopedDeadline deadline(timers, limit, *wake);
  for (;;) {
    // The value is looked at before the closed state, because a finished session sets its result
    // and then drops the sender; the other order would report a confirmed shutdown as missing.
    if (auto value = watch->value()) co_return *value;
    if (watch->closed()) {
      co_return std::unexpected(
          std::string("input collector task ended without shutdown confirmation"));
    }
    if (deadline.passed()) {
      timed_out = true;
      co_return ShutdownResult{};
    }
    co_await wake->wait();
  }
}

// Cancels under the lock but waits outside it, since the session's teardown itself calls into the
// controller. With no session registered there is nothing to stop, and that is a success.
net::awaitable<TextResult<void>> stop_session_and_confirm(app::AppHandle& app) {
  auto& control = controller(app);
  std::shared_ptr<Cell<ShutdownResult>> watch;
  std::uint64_t generation = 0;
  bool present = control.with_state([&](ControllerState& state) {
    if (!state.session) return false;
    state.session->token.cancel();
    watch = state.session->shutdown;
    generation = state.session->generation;
    return true;
  });
  if (!present) co_return TextResult<void>{};
  bool timed_out = false;
  auto ended = co_await await_collector_task_end(watch, control.timers(), timing::kStopConfirmation,
                                                 timed_out);
  if (timed_out)
    co_return std::unexpected(std::string("input collector shutdown could not be confirmed"));
  // After a timeout or a failed shutdown the session stays registered, so a later stop looks at
  // the same watch again instead of reporting that nothing is running.
  if (!ended) co_return ended;
  control.with_state([&](ControllerState& state) {
    // Another session may have been registered during the wait; comparing generations keeps this
    // call from clearing the newer one.
    if (state.session && state.session->generation == generation) {
      state.session.reset();
      state.active = false;
      commands::recording::elevated_session_active().store(false);
    }
    return 0;
  });
  co_return TextResult<void>{};
}

// Settings are validated before anything is registered, so bad hotkeys fail without leaving a
// session behind to stop.
net::awaitable<TextResult<void>> start_session_and_wait_ready(app::AppHandle& app,
                                                              std::uint64_t generation) {
  const auto config = settings::load();
  if (auto checked =
          validate_elevated_hotkeys(config.recording.hotkey_clip, config.recording.hotkey_toggle);
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto& control = controller(app);
  auto readiness = std::make_shared<Cell<TextResult<void>>>();
  auto watch = std::make_shared<Cell<ShutdownResult>>();
  CancellationToken token;
  const bool registered = control.with_state([&](ControllerState& state) {
    // The check and the registration share one lock, so a shutdown or a newer generation cannot
    // slip in between them.
    if (state.shutting_down || state.generation != generation) return false;
    state.session = SessionHandle{token, watch, generation};
    return true;
  });
  if (!registered)
    co_return std::unexpected(std::string("input session was canceled or superseded"));

  auto session = std::make_shared<Session>(app, control, generation, token,
                                           CellSender<TextResult<void>>(readiness),
                                           CellSender<ShutdownResult>(watch));
  // Spawned after registration, so a stop that comes at any time from here on finds the token and
  // the watch.
  net::co_spawn(app.runtime()->io_context(), run_input_session(std::move(session)), net::detached);

  // No limit here: the launch, the configuration write and the readiness frame each have their own
  // deadline inside the session.
  auto ready = co_await await_cell<void>(readiness, control.timers(), std::nullopt,
                                         "input collector ended before it became ready");
  if (ready && *ready) co_return TextResult<void>{};
  std::string text =
      ready ? ready->error() : std::string("input collector ended before it became ready");
  if (ready && ready->error() == "input collector ended before it became ready") co_return *ready;
  // The failed session may still be tearing down, so its end is confirmed and its entry cleared
  // before the error is returned. If that cannot be confirmed, the shutdown error replaces the
  // original one.
  auto stopped = co_await stop_session_and_confirm(app);
  if (!stopped) co_return stopped;
  co_return std::unexpected(std::move(text));
}

}  // namespace torvex::input_host
