/*
 * Holds the simulated audio machine that the device and stream code consults, along with a log of
 * what that code asked for. Tests write the world, faults and removed endpoints through the sim
 * functions, and the detail functions hand them to the implementation. Most of it sits in one
 * mutex-guarded object, with point faults in a table of their own. Streams report their birth and
 * death here, which lets a test wait until all have gone.
 */
#include "platform/wasapi/sim.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/wasapi/world.h"
#include "platform/win32/fault.h"

namespace torvex::platform::sim::wasapi {
namespace {

// The mutex guards the other fields. clients_changed is notified when a client dies and is waited
// on together with live_clients.
struct State {
  std::mutex mutex;
  std::condition_variable clients_changed;
  std::optional<World> world;  // nullopt: the default world
  std::set<std::string> invalidated;
  std::map<std::pair<DataFlow, Role>, Hresult> role_faults;
  std::vector<InitializeCall> initialize_calls;
  std::vector<LoopbackActivation> activations;
  std::int64_t live_clients = 0;
};

State& state() {
  static State s;
  return s;
}

platform::win32::FaultTable<Point>& faults() {
  static platform::win32::FaultTable<Point> table;
  return table;
}

}  // namespace

World default_world() {
  World w;
  Endpoint speakers;
  speakers.id = "{0.0.0.00000000}.{4f0c1a52-7e4b-4c57-9a61-2d0b8f1e0001}";
  speakers.name = std::string("Speakers (simulated)");
  speakers.flow = DataFlow::Render;
  // A peak of 0 makes the speakers deliver silence in real time, with packets still arriving.
  speakers.source = Sine{0, 1000};
  Endpoint microphone;
  microphone.id = "{0.0.1.00000000}.{9b3e7d20-51c8-4a0e-8d2f-6c4a1e7b0002}";
  microphone.name = std::string("Microphone (simulated)");
  microphone.flow = DataFlow::Capture;
  // 3277 of 32767 is about a tenth of full scale, or a float amplitude near 0.1.
  microphone.source = Sine{3277, 1000};
  w.defaults[{DataFlow::Render, Role::Console}] = speakers.id;
  w.defaults[{DataFlow::Render, Role::Multimedia}] = speakers.id;
  w.defaults[{DataFlow::Render, Role::Communications}] = speakers.id;
  w.defaults[{DataFlow::Capture, Role::Console}] = microphone.id;
  w.defaults[{DataFlow::Capture, Role::Multimedia}] = microphone.id;
  w.defaults[{DataFlow::Capture, Role::Communications}] = microphone.id;
  w.endpoints = {speakers, microphone};
  return w;
}

void set_world(World world) {
  std::lock_guard lock(state().mutex);
  state().world = std::move(world);
}

World world_now() { return platform::wasapi::detail::world(); }

void invalidate_endpoint(std::string_view id) {
  // The id needn't exist in the current world. The mark lasts until reset, and set_world doesn't
  // lift it.
  std::lock_guard lock(state().mutex);
  state().invalidated.emplace(id);
}

void fail_at(Point point, Hresult code) { faults().set(point, code); }
void clear(Point point) { faults().clear(point); }

void fail_default_role(DataFlow flow, Role role, Hresult code) {
  std::lock_guard lock(state().mutex);
  // A later call for the same flow and role replaces the code; other roles keep working.
  state().role_faults[{flow, role}] = code;
}

std::vector<InitializeCall> initialize_calls() {
  std::lock_guard lock(state().mutex);
  return state().initialize_calls;
}

std::vector<LoopbackActivation> loopback_activations() {
  std::lock_guard lock(state().mutex);
  return state().activations;
}

std::int64_t live_clients() {
  std::lock_guard lock(state().mutex);
  return state().live_clients;
}

bool wait_no_live_clients(std::chrono::milliseconds limit) {
  std::unique_lock lock(state().mutex);
  // The count is tested before waiting and after each wake-up, with the mutex held. The result is
  // false if clients still live when the limit runs out.
  return state().clients_changed.wait_for(lock, limit, [] { return state().live_clients == 0; });
}

void reset() {
  // The fault table is outside the state mutex, so it is cleared separately. live_clients is left
  // alone: clients that still exist subtract themselves later, and zeroing it here would drive the
  // count negative.
  faults().reset();
  std::lock_guard lock(state().mutex);
  state().world.reset();
  state().invalidated.clear();
  state().role_faults.clear();
  state().initialize_calls.clear();
  state().activations.clear();
}

}  // namespace torvex::platform::sim::wasapi

namespace torvex::platform::wasapi::detail {

using namespace sim::wasapi;

// nullopt means the call proceeds. A present code 0 is still a scripted outcome, so callers test
// the optional and not the number.
std::optional<Hresult> fault(Point point) { return faults().at(point); }

std::optional<Hresult> default_role_fault(DataFlow flow, Role role) {
  std::lock_guard lock(state().mutex);
  auto it = state().role_faults.find({flow, role});
  if (it == state().role_faults.end()) return std::nullopt;
  return it->second;
}

World world() {
  std::lock_guard lock(state().mutex);
  // Hands out a copy, so callers can search it without the lock. With no world set, the default is
  // built afresh at each call.
  return state().world ? *state().world : default_world();
}

bool endpoint_invalidated(const std::string& id) {
  std::lock_guard lock(state().mutex);
  return state().invalidated.contains(id);
}

void record_initialize(InitializeCall call) {
  std::lock_guard lock(state().mutex);
  state().initialize_calls.push_back(std::move(call));
}

void record_activation(LoopbackActivation activation) {
  std::lock_guard lock(state().mutex);
  // Appended in call order, so a test can check the sequence of attempts.
  state().activations.push_back(std::move(activation));
}

void client_born() {
  std::lock_guard lock(state().mutex);
  ++state().live_clients;
}

void client_died() {
  {
    std::lock_guard lock(state().mutex);
    --state().live_clients;
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  state().clients_changed.notify_all();
}

}  // namespace torvex::platform::wasapi::detail
