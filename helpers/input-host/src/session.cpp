/*
 * Connects to the owner's pipe, makes sure the owner serves it and then runs Session's loop as one
 * coroutine on a single-threaded io_context. Finished reads and due ticks set a flag and wake the
 * loop, which handles one of them at a time and starts the next read or tick when that is done, so
 * the session's state needs no lock. The first handler that returns a text ends the loop, and that
 * text is the result. With a clock other than RealClock, helper threads do the waiting and post
 * back to the same io_context.
 */
#include "helpers/input-host/src/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "core/src/input_host/frames.h"
#include "helpers/input-host/src/checks.h"
#include "platform/win32/error.h"

namespace torvex::input_host {
namespace asio = boost::asio;
namespace proc = platform::process;
using platform::clock::SteadyTime;
namespace {

// Errors come back as values, not exceptions; a cancelled wait on wake_ is therefore an ordinary
// result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Calls back on the io_context once `clock` reaches a deadline. On the
// real clock that is the runtime's own timer; a test's clock is waited on
// by a helper thread, which posts the end back to the runtime.
class ClockTimer {
 public:
  ClockTimer(asio::io_context& io, platform::clock::Clock& clock)
      : io_(io),
        clock_(clock),
        real_(dynamic_cast<platform::clock::RealClock*>(&clock) != nullptr),
        timer_(io) {}
  ~ClockTimer() { cancel(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  void wait_until(SteadyTime deadline, std::function<void()> done) {
    cancel();
    if (real_) {
      // A wait that expired just before it was cancelled still completes
      // without an error: the generation tells it apart.
      timer_.expires_at(deadline);
      // cancel() raises the count: a wait started as generation 1 finds 2 when it completes late,
      // and its done is dropped.
      timer_.async_wait([this, generation = generation_,
                         done = std::move(done)](const boost::system::error_code& ec) {
        if (!ec && generation == generation_) done();
      });
      return;
    }
    // A fresh flag for each wait: the posted handler can run after a newer wait has begun and must
    // still see its own cancellation.
    auto cancelled = std::make_shared<bool>(false);
    cancelled_ = cancelled;
    waiter_ = std::thread([this, deadline, done = std::move(done), cancelled]() mutable {
      std::unique_lock lock(mutex_);
      if (clock_.wait_until(lock, cv_, deadline, [&] { return *cancelled; })) return;
      // done touches session state, so it runs on the io_context's thread. The flag is read again
      // there because cancel() may come between this post and its handler.
      asio::post(io_, [done = std::move(done), cancelled] {
        if (!*cancelled) done();
      });
    });
  }

  // The flag is set under the mutex so the waiter can't miss the wake-up, and the mutex is
  // released before join, since the waiter needs it to leave its wait.
  void cancel() {
    ++generation_;
    timer_.cancel();
    if (waiter_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        *cancelled_ = true;
      }
      cv_.notify_all();
      waiter_.join();
    }
  }

 private:
  asio::io_context& io_;
  platform::clock::Clock& clock_;
  bool real_;
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<bool> cancelled_;
  std::thread waiter_;
};

using Hotkeys = std::pair<ElevatedHotkey, ElevatedHotkey>;

struct WriteTexts {
  const char* timed_out;
  const char* failed;
};
constexpr WriteTexts kReadyTexts{"session readiness write timed out",
                                 "session readiness write failed: "};
constexpr WriteTexts kEventTexts{"input event write timed out", "input event write failed: "};

class Session {
 public:
  // stream_ closes its descriptor itself, hence the dup: the PipeClient keeps its own.
  Session(asio::io_context& io, platform::clock::Clock& clock, platform::pipe::PipeClient& pipe,
          proc::ProcessHandle& owner, const SessionProbe& probe)
      : io_(io),
        clock_(clock),
        owner_(owner),
        probe_(probe),
        stream_(io, ::dup(pipe.fd())),
        tick_(io, clock),
        deadline_(io, clock),
        wake_(io, SteadyTime::max()) {}

  asio::awaitable<std::string> run() {
    const auto start = clock_.now_steady();
    // Counting from the start lets check_session_alive end a session whose owner sends no
    // configuration.
    last_configuration_ = start;
    first_tick_ = start;
    next_tick_ = start;
    start_read();
    start_tick();
    std::mt19937 coin{std::random_device{}()};
    for (;;) {
      // wake_ is used as a signal. Handlers run on this same thread, so none can slip in between
      // this test and the wait; after a wake-up both flags are looked at again.
      if (!read_ready_ && !tick_ready_) {
        wake_.expires_at(SteadyTime::max());
        co_await wake_.async_wait(kAwait);
        continue;
      }
      // With both ready the coin decides, so a busy pipe can't keep ticks waiting for good, nor
      // ticks the pipe.
      const bool take_read = read_ready_ && (!tick_ready_ || (coin() & 1) != 0);
      std::optional<std::string> end;
      if (take_read) {
        read_ready_ = false;
        end = co_await on_bytes();
        if (!end) start_read();
        if (!end && configured_now_ && probe_.after_configuration) probe_.after_configuration();
      } else {
        tick_ready_ = false;
        end = co_await on_tick();
        if (!end) start_tick();
        if (!end && probe_.after_tick) probe_.after_tick();
      }
      if (end) {
        // Closing cancels the read and timers still pending; io.run() would otherwise go on
        // waiting for them and not return.
        close();
        co_return std::move(*end);
      }
    }
  }

 private:
  // Fills buffer_ from where the last read stopped: with 10 bytes there, the next go in at offset
  // 10. The loop keeps one read open at a time, as buffer_ is decoded in place.
  void start_read() {
    stream_.async_read_some(asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_),
                            [this](const boost::system::error_code& ec, std::size_t n) {
                              read_error_ = ec;
                              read_count_ = n;
                              read_ready_ = true;
                              wake_.cancel();
                            });
  }

  void start_tick() {
    tick_.wait_until(next_tick_, [this] {
      tick_ready_ = true;
      wake_.cancel();
    });
  }

  asio::awaitable<std::optional<std::string>> on_bytes() {
    configured_now_ = false;
    if (read_error_ == asio::error::eof || read_error_ == asio::error::connection_reset ||
        read_error_ == asio::error::broken_pipe || (!read_error_ && read_count_ == 0)) {
      co_return "session pipe closed";
    }
    if (read_error_) co_return "session configuration read failed: " + read_error_.message();
    if (auto code = platform::pipe::read_failure()) {
      co_return "session configuration read failed: " + platform::win32::io_error_text(*code);
    }
    filled_ += read_count_;
    if (filled_ < buffer_.size()) co_return std::nullopt;
    filled_ = 0;
    const auto decoded = decode_session_config(buffer_);
    if (!decoded) co_return "invalid session configuration";
    // A complete, valid configuration renews the lifetime; a partial one returned above without
    // touching it.
    last_configuration_ = clock_.now_steady();
    const bool first = !current_;
    if (first) {
      if (auto failed = co_await write_frame(CollectorFrameKind::Ready, kReadyTexts)) {
        co_return failed;
      }
    }
    // A hotkey already down when it is configured counts as reported and sends nothing until
    // released. An equal configuration must skip this, or a press since the last tick would be
    // marked as reported and lost.
    if (first || *decoded != *current_) {
      pressed_[0] = elevated_hotkey_pressed(decoded->first);
      pressed_[1] = elevated_hotkey_pressed(decoded->second);
    }
    current_ = *decoded;
    configured_now_ = true;
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> on_tick() {
    const auto now = clock_.now_steady();
    // Missed ticks are skipped: a late tick runs now, the next one is back
    // on the grid counted from the first.
    next_tick_ += kCollectorTick;
    if (next_tick_ <= now) {
      // With the first tick at 0 ms and now at 130, 130 / 25 gives 5, so the next tick is due at 6
      // * 25 = 150 ms.
      next_tick_ = first_tick_ + ((now - first_tick_) / kCollectorTick + 1) * kCollectorTick;
    }
    // A failed query counts as an owner that has exited.
    const auto running = proc::still_running(owner_);
    if (auto alive = check_session_alive(last_configuration_, now, running && *running); !alive) {
      co_return alive.error();
    }
    if (!current_) co_return std::nullopt;
    const ElevatedHotkey* hotkeys[] = {&current_->first, &current_->second};
    const CollectorFrameKind kinds[] = {CollectorFrameKind::ClipHotkey,
                                        CollectorFrameKind::ToggleHotkey};
    for (int i = 0; i < 2; ++i) {
      // One frame per press: a key held over four ticks is sent at the first and skipped by
      // pressed_ in the other three; a tick that finds it up arms it again.
      if (!elevated_hotkey_pressed(*hotkeys[i])) {
        pressed_[i] = false;
        continue;
      }
      if (pressed_[i]) continue;
      if (auto failed = co_await write_frame(kinds[i], kEventTexts)) co_return failed;
      pressed_[i] = true;
    }
    co_return std::nullopt;
  }

  // The whole frame within the deadline; a stuck write is cancelled.
  asio::awaitable<std::optional<std::string>> write_frame(CollectorFrameKind kind,
                                                          WriteTexts texts) {
    const auto frame = encode_collector_frame(kind);
    bool timed_out = false;
    std::optional<asio::posix::stream_descriptor> held;
    // The callback refers to this coroutine's locals, so deadline_ has to be cancelled before they
    // go. Cancelling stream_ also ends a pending read, but the timeout text ends the session
    // before that read is handled.
    deadline_.wait_until(clock_.now_steady() + kCollectorWriteDeadline, [&] {
      timed_out = true;
      if (held) held->cancel();
      stream_.cancel();
    });
    if (const int gate = platform::pipe::held_write_gate(); gate >= 0) {
      held.emplace(io_, gate);
      co_await held->async_wait(asio::posix::descriptor_base::wait_read, kAwait);
    }
    // If the deadline ran out at the gate, the cancel is already past and wouldn't stop a write
    // begun now, so none is begun.
    auto [ec, n] = timed_out ? std::tuple{boost::system::error_code(asio::error::operation_aborted),
                                          std::size_t{0}}
                             : co_await asio::async_write(stream_, asio::buffer(frame), kAwait);
    deadline_.cancel();
    // Tested before ec, because the cancelled write reports an aborted operation and would get the
    // other text.
    if (timed_out) co_return texts.timed_out;
    if (ec) co_return std::string(texts.failed) + ec.message();
    if (n != frame.size()) co_return std::string(texts.failed) + "short write";
    co_return std::nullopt;
  }

  void close() {
    tick_.cancel();
    deadline_.cancel();
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

  asio::io_context& io_;
  platform::clock::Clock& clock_;
  proc::ProcessHandle& owner_;
  const SessionProbe& probe_;
  bool configured_now_ = false;
  asio::posix::stream_descriptor stream_;
  ClockTimer tick_;
  ClockTimer deadline_;
  asio::steady_timer wake_;
  InputSessionConfig buffer_{};
  std::size_t filled_ = 0;
  bool read_ready_ = false;
  bool tick_ready_ = false;
  boost::system::error_code read_error_;
  std::size_t read_count_ = 0;
  std::optional<Hotkeys> current_;
  // True while a press already reported, or found at configuration, is still held; index 0 is the
  // first hotkey, 1 the second.
  bool pressed_[2] = {false, false};
  SteadyTime last_configuration_, first_tick_, next_tick_;
};

}  // namespace

std::expected<platform::pipe::PipeClient, std::string> connect_session_pipe(
    const std::string& name) {
  // A local socket's connect completes or fails at once, well inside the
  // open's deadline.
  auto client = platform::pipe::open_pipe(name);
  if (!client) {
    return std::unexpected("cannot connect session pipe: " +
                           platform::win32::io_error_text(client.error()));
  }
  return std::move(*client);
}

std::expected<void, std::string> verify_pipe_server(const platform::pipe::PipeClient& pipe,
                                                    std::uint32_t owner_pid) {
  auto server = pipe.server_process_id();
  if (!server) {
    return std::unexpected("cannot verify pipe server: " +
                           platform::win32::io_error_text(server.error()));
  }
  if (*server != owner_pid)
    return std::unexpected("session pipe server is not the requested owner");
  return {};
}

std::expected<void, std::string> check_session_alive(SteadyTime last_configuration, SteadyTime now,
                                                     bool owner_running) {
  if (!owner_running) return std::unexpected("owner process exited");
  if (now - last_configuration > kConfigurationLifetime) {
    return std::unexpected("session configuration timed out");
  }
  return {};
}

bool elevated_hotkey_pressed(const ElevatedHotkey& hotkey) { return hotkey_held(hotkey); }

std::string run_collector_session(const CollectorArgs& args, platform::clock::Clock& clock) {
  auto owner = run_collector_checks(args);
  if (!owner) return owner.error();
  return run_checked_session(args, std::move(*owner), clock);
}

// owner is taken by value and outlives the Session, which holds it by reference; the server check
// comes before a byte is exchanged.
std::string run_checked_session(const CollectorArgs& args, proc::ProcessHandle owner,
                                platform::clock::Clock& clock, const SessionProbe& probe) {
  auto pipe = connect_session_pipe(args.pipe_name);
  if (!pipe) return pipe.error();
  if (auto ok = verify_pipe_server(*pipe, args.owner_pid); !ok) return ok.error();
  asio::io_context io(1);
  std::string end;
  {
    Session session(io, clock, *pipe, owner, probe);
    asio::co_spawn(io, session.run(), [&](std::exception_ptr error, std::string text) {
      end = error ? "session failed" : std::move(text);
    });
    io.run();
  }
  return end;
}

}  // namespace torvex::input_host
