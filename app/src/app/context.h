#pragma once
// The static application context handed to the shell when the application
// is built: the window description, the content security policy, the asset
// scope and the embedded interface. Built once, on its own large-stack
// thread, before the build.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/src/bridge/asset_scope.h"
#include "app/src/bridge/embedded.h"

namespace torvex::app {

/// The cloud service's built-in API origin (a build setting) and web address.
std::string_view built_in_api_base();
std::string_view built_in_web_base();

struct WindowDescription {
  std::string label = "main";
  /// The shell does not create it by itself; setup does.
  bool create_at_start = false;
};

struct AppContext {
  WindowDescription window;
  /// Given the bridge's origin, the policy the interface is served with.
  std::function<std::string(std::string_view origin)> csp;
  std::shared_ptr<bridge::AssetScope> asset_scope;
  std::span<const bridge::EmbeddedFile> interface_files;
};

/// Builds the context; fails when the embedded interface has no entry page
/// (or the simulation says so).
std::expected<AppContext, std::string> build_app_context();

/// Runs `body` on a new thread with an 8 MiB stack and waits for it. Fails
/// when the thread cannot be started.
std::expected<void, std::string> run_on_large_stack(const std::function<void()>& body);

}  // namespace torvex::app
