#pragma once
// Simulation controls of the Core Audio stand-in (platform/wasapi/wasapi.h):
// the endpoints of the simulated machine, what their streams deliver, the
// failure points, and what the capture code asked for. Until a test sets a
// world, the default one answers: one render endpoint serving both roles and
// one active microphone "Microphone (simulated)", default for
// communications, giving a 1 kHz sine of peak 3277 in real time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/wasapi/wasapi.h"

namespace torvex::platform::sim::wasapi {

using platform::wasapi::DataFlow;
using platform::wasapi::Role;
using platform::wasapi::WaveFormat;
using platform::win32::Hresult;

/// One scripted packet. `data` holds the float bytes GetBuffer hands out;
/// nullopt hands out a null pointer.
struct Packet {
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::optional<std::vector<std::uint8_t>> data;
  std::uint64_t device_position = 0;
  std::uint64_t qpc_position = 0;
};

/// Packets delivered one after the other, all pending at once (the packet
/// size reports the frames of all that are left); afterwards the stream
/// stays empty.
struct Script {
  std::vector<Packet> packets;
};

/// A real-time stereo float stream: one 480-frame packet every 10 ms of the
/// process clock after Start, stamped with the performance counter.
struct Sine {
  float peak = 0;  // on the 16-bit scale: 32767 is full scale
  double hz = 1000;
};
/// A float WAV file (stereo 48 kHz), played in real time like Sine, then
/// silent packets.
struct WavFile {
  std::filesystem::path path;
};
using Source = std::variant<Script, Sine, WavFile>;

/// The friendly name property: a text, no value, or a value of another type.
struct NameAbsent {};
struct NameOtherType {};
using FriendlyName = std::variant<std::string, NameAbsent, NameOtherType>;

struct Endpoint {
  std::string id;
  FriendlyName name = std::string("Endpoint");
  DataFlow flow = DataFlow::Capture;
  std::uint32_t state = platform::wasapi::kDeviceStateActive;
  Source source = Script{};
  /// Initialize refuses these formats with AUDCLNT_E_UNSUPPORTED_FORMAT.
  bool refuse_extensible = false;
  bool refuse_plain = false;
  /// GetId fails for this endpoint.
  bool id_fails = false;
  /// After this many packets every stream call fails with
  /// AUDCLNT_E_DEVICE_INVALIDATED.
  std::optional<std::uint32_t> invalidate_after_packets;
};

struct World {
  std::vector<Endpoint> endpoints;
  /// Default endpoint id per flow and role.
  std::map<std::pair<DataFlow, Role>, std::string> defaults;
  /// What process loopback of a process id delivers (the endpoint's id and
  /// name unused); an empty script otherwise.
  std::map<std::uint32_t, Endpoint> process_targets;
};

World default_world();
/// Replaces the world; running streams keep what they had.
void set_world(World world);
/// The world in force now.
World world_now();
/// Marks an endpoint removed mid-stream: every later stream call of its
/// clients fails with AUDCLNT_E_DEVICE_INVALIDATED.
void invalidate_endpoint(std::string_view id);

enum class Point : std::uint8_t {
  CoInitialize,
  CreateEnumerator,
  GetDefaultEndpoint,
  GetDevice,
  EnumEndpoints,
  GetCount,
  Item,
  OpenPropertyStore,
  GetValue,
  Activate,
  ProcessLoopbackActivate,
  CreateEvent,
  SetEventHandle,
  GetService,
  Start,
  Stop,
  GetNextPacketSize,
  GetBuffer,
  ReleaseBuffer,
  Wait,
};
/// Every later call at `point` fails with `code`; 0 makes an
/// object-returning call succeed without an object.
void fail_at(Point point, Hresult code);
void clear(Point point);

/// GetDefaultAudioEndpoint of this role fails (for the endpoint probe).
void fail_default_role(DataFlow flow, Role role, Hresult code);

struct InitializeCall {
  std::string target;  // endpoint id, or "process:<pid>"
  std::uint32_t flags = 0;
  WaveFormat format;
  bool accepted = false;
};
std::vector<InitializeCall> initialize_calls();

struct LoopbackActivation {
  std::string device;
  std::uint32_t process_id = 0;
  bool include_tree = false;
};
std::vector<LoopbackActivation> loopback_activations();

/// Audio clients alive now (each capture holds one until its tear-down).
std::int64_t live_clients();
/// Waits (real time, at most `limit`) until no audio client lives.
bool wait_no_live_clients(std::chrono::milliseconds limit);

/// The default world, no faults, nothing recorded.
void reset();

}  // namespace torvex::platform::sim::wasapi
