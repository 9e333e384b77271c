// A program a test started ends with the test, and so does everything it
// started in turn: a server left running would reopen its device path
// after the test and take a pseudo-terminal of another test.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deadline.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

// True once process PID is gone (or a zombie nobody reaps) within TIMEOUT_MS.
bool ends (pid_t pid, int timeout_ms = 5000)
{
  const auto deadline = ptztest::deadline_after (timeout_ms);
  for (;;) {
    const std::string stat = ptztest::read_file ("/proc/" + std::to_string (pid) + "/stat");
    const size_t name_end = stat.rfind (')');
    if (stat.empty () || (name_end != std::string::npos && stat.compare (name_end, 4, ") Z ") == 0))
      return true;
    if (ptztest::ms_left (deadline) == 0)
      return false;
    usleep (10000);
  }
}

// A shell that starts a long sleep in the background, prints its process
// number and then does WHAT.
std::vector<std::string> shell_leaving_a_sleep (const std::string &what)
{
  return { "/bin/sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!; " + what };
}

TEST (ToolFixtures, WhatAToolStartedEndsWithIt)
{
  const auto done = ptztest::run_tool (shell_leaving_a_sleep ("exit 0"));
  ASSERT_EQ (done.exit_code, 0) << done.err;
  EXPECT_TRUE (ends (std::stoi (done.out))) << "after a tool that exited";

  const auto timed_out = ptztest::run_tool (shell_leaving_a_sleep ("sleep 60"), "", 500);
  ASSERT_TRUE (timed_out.timed_out);
  EXPECT_TRUE (ends (std::stoi (timed_out.out))) << "after a tool that was killed";

  ptztest::ToolProcess stopped (shell_leaving_a_sleep ("wait"));
  const std::string sleeper = stopped.read_line ();
  ASSERT_FALSE (sleeper.empty ());
  stopped.stop (SIGTERM, 3000);
  EXPECT_TRUE (ends (std::stoi (sleeper))) << "after a background tool that was stopped";
}

} // namespace
