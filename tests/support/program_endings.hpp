// How a run of the built program ended, checked the same way wherever tests expect one ending.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace hollimar::testsupport {

// A stable started for sharing, with the tunnel tool found nowhere: the program stopped the
// stable in order and ended by itself with exit code 1 and the install hint as its only error.
// A fatal failure when it did not end; callers wrap the call in ASSERT_NO_FATAL_FAILURE.
inline void expect_ended_without_the_tunnel_tool(const ProgramResult& r) {
  ASSERT_FALSE(r.timed_out) << "the program did not end: " << r.out;
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err,
            "Error: cloudflared is not installed; run again with --install-cloudflared to "
            "download it\n");
  EXPECT_THAT(r.out, ::testing::HasSubstr("world server stopping"));
}

}  // namespace hollimar::testsupport
