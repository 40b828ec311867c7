// Process memory counters read from this process, scripted, or failing.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "platform/psapi/psapi.h"
#include "platform/psapi/sim.h"
#include "platform/sim/sim.h"

namespace torvex::platform::psapi {
namespace {

// Compares two readings around a large allocation; the fixed relations between the fields follow
// from which /proc line fills which counter.
TEST(ProcessMemory, RealCountersFollowAnAllocation) {
  sim::ScopedReset reset{sim::psapi::reset};
  auto before = get_process_memory_info();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->cb, 80u);
  EXPECT_GT(before->working_set_size, 0u);
  EXPECT_GT(before->private_usage, 0u);
  EXPECT_EQ(before->pagefile_usage, before->private_usage);
  EXPECT_GE(before->peak_working_set_size, before->working_set_size);
  EXPECT_EQ(before->peak_pagefile_usage, before->peak_working_set_size);

  // 64 MiB touched: private usage and the peak grow by most of it.
  constexpr std::size_t kBytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);
  // Writing the pages is what makes them count: fresh anonymous memory that has not been touched
  // is not resident, so the allocation alone would hardly move RssAnon or VmHWM.
  std::memset(block.get(), 1, kBytes);
  auto after = get_process_memory_info();
  ASSERT_TRUE(after);
  // Half the block, 32 MiB, is asked for, so that other memory given back in between does not fail
  // the test.
  EXPECT_GE(after->private_usage, before->private_usage + kBytes / 2);
  EXPECT_GE(after->peak_working_set_size, before->peak_working_set_size + kBytes / 2);
  // Reading the block here keeps the allocation and its writes in use until after the second
  // reading.
  EXPECT_EQ(block[kBytes - 1], 1);
}

TEST(ProcessMemory, ScriptedZerosOrFailure) {
  sim::ScopedReset reset{sim::psapi::reset};
  sim::psapi::set_counters(ProcessMemoryCountersEx{});
  auto zeros = get_process_memory_info();
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->working_set_size, 0u);
  EXPECT_EQ(zeros->private_usage, 0u);

  // The scripted zeros are still set, so this also shows that a failure wins over scripted
  // counters.
  sim::psapi::fail(win32::kEAccessDenied);
  auto failed = get_process_memory_info();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, win32::kEAccessDenied);

  sim::psapi::reset();
  EXPECT_GT(get_process_memory_info()->working_set_size, 0u);
}

}  // namespace
}  // namespace torvex::platform::psapi
