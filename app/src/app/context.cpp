/*
 * Gathers what the shell needs before it can serve the interface: the policy function, the asset
 * scope and the embedded files. Building stops with an error text before any of this is made if
 * the entry page is absent. The helper that runs a body on a larger stack reports a failed start
 * of the thread, while a failure inside the body has to be carried out by the body itself.
 */
#include "app/src/app/context.h"

#include <pthread.h>

#include <cstring>

#include "app/src/bridge/csp.h"
#include "app/src/commands/storage/registry.h"
#include "app/src/diagnostics/crash_endpoint.h"
#include "platform/shell/fail_points.h"
#include "platform/sim/threads.h"

namespace torvex::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Thread entry: arg points at the caller's std::function, which is borrowed and not freed here.
extern "C" void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::string_view built_in_api_base() { return TORVEX_API_BASE_BUILD; }
std::string_view built_in_web_base() { return TORVEX_WEB_BASE_BUILD; }

std::expected<AppContext, std::string> build_app_context() {
  if (platform::shell::should_fail(platform::shell::FailPoint::ContextBuild)) {
    return std::unexpected("simulated context build failure");
  }
  if (!bridge::find_embedded("/index.html")) {
    return std::unexpected("the embedded interface has no /index.html");
  }
  AppContext context;
  // The page posts its own crash reports, so the report service's origin
  // is allowed too (only a well-formed address).
  std::string crash_origin;
  if (auto endpoint = diagnostics::parse_crash_endpoint(diagnostics::configured_crash_endpoint())) {
    crash_origin = endpoint->scheme + "://" + endpoint->host;
    if (endpoint->port) crash_origin += ":" + std::to_string(*endpoint->port);
  }
  context.csp = [crash_origin](std::string_view origin) {
    return bridge::content_security_policy(origin, built_in_api_base(), built_in_web_base(),
                                           crash_origin);
  };
  context.asset_scope = std::make_shared<bridge::AssetScope>();
  for (const auto& root : bridge::default_asset_roots()) context.asset_scope->add_root(root);
  // The registry file is the only record of the storage locations.
  context.asset_scope->set_changing_roots([] {
    // Reads the registry at each call, so a changed storage location is picked up without
    // rebuilding the context.
    std::vector<std::filesystem::path> roots;
    for (const auto& location : commands::storage::load_storage_registry().locations) {
      roots.emplace_back(location.path);
    }
    return roots;
  });
  context.interface_files = bridge::embedded_files();
  return context;
}

std::expected<void, std::string> run_on_large_stack(const std::function<void()>& body) {
  if (platform::shell::should_fail(platform::shell::FailPoint::ContextThread)) {
    return std::unexpected("simulated thread creation failure");
  }
  if (auto e = platform::sim::threads::spawn_failure()) return std::unexpected(std::strerror(*e));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // The cast only fits the void pointer parameter; run_body restores the const. The pointer stays
  // valid because the join below holds this frame until the body is done.
  int rc = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace torvex::app
