#include "app/src/bridge/runtime.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "app/src/bridge/runtime_impl.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"

namespace torvex::bridge {
namespace {

// A handler that throws ends only its own work (for a connection: that
// connection, whose state unwinds with it); the worker goes on serving.
void run_guarded(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      TORVEX_WARN("torvex_desktop_lib::bridge", "a network task failed",
                  log::display("error", e.what()));
    } catch (...) {
      TORVEX_WARN("torvex_desktop_lib::bridge", "a network task failed");
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking) : impl_(std::make_unique<Impl>()) {
  impl_->guard.emplace(impl_->io.get_executor());
  impl_->blocking.emplace(blocking);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([io = &impl_->io, i] {
      base::set_current_thread_name("torvex-runtime-" + std::to_string(i));
      run_guarded(*io);
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) {
  if (impl_->blocking) boost::asio::post(*impl_->blocking, std::move(task));
}

boost::asio::io_context& Runtime::io_context() { return impl_->io; }

void Runtime::stop() {
  if (impl_->guard) {
    impl_->guard.reset();
    impl_->io.stop();
  }
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->workers.clear();
  if (impl_->blocking) {
    impl_->blocking->stop();
    impl_->blocking->join();
    impl_->blocking.reset();
  }
}

}  // namespace torvex::bridge
