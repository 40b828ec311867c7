/*
 * Counts living objects in one atomic that constructors raise and the destructor lowers.
 */
#include "platform/win32/live_objects.h"

#include <atomic>

namespace torvex::platform::win32 {
namespace {

std::atomic<std::int64_t> g_live{0};

}  // namespace

LiveObject::LiveObject() { g_live.fetch_add(1, std::memory_order_relaxed); }
// A copy is destroyed separately, so it must add its own one to keep the count balanced.
LiveObject::LiveObject(const LiveObject&) { g_live.fetch_add(1, std::memory_order_relaxed); }
LiveObject::~LiveObject() { g_live.fetch_sub(1, std::memory_order_relaxed); }

std::int64_t live_object_count() { return g_live.load(std::memory_order_relaxed); }

}  // namespace torvex::platform::win32
