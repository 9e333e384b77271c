// The README's driver-author tutorial: the README shows demo/tutorial.c
// as it is, and the program built from it talks to a head.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "private_bus.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

TEST (Tutorial, ReadmeShowsTheProgramVerbatim)
{
  const std::string code = ptztest::read_file (PTZ_TEST_SOURCE_DIR "/demo/tutorial.c");
  const std::string readme = ptztest::read_file (PTZ_TEST_SOURCE_DIR "/README.md");
  ASSERT_FALSE (code.empty ());
  EXPECT_NE (readme.find ("```c\n" + code + "```\n"), std::string::npos)
      << "README.md must show demo/tutorial.c unchanged in a ```c block";
}

TEST (Tutorial, AsksTheHeadSimulatorWhereItPoints)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  // The head's device by a link of this test's own (see PtyPair).
  const std::string path = stores.dir ().file ("head");
  ptztest::ToolProcess head (
      { ptztest::tool_path ("ptz-head-sim"), "--link", path, "--print-path" });
  ASSERT_FALSE (head.read_line ().empty ()) << head.err ();
  const std::string tutorial = PTZ_TEST_BINARY_DIR "/demo/ptzport-tutorial";

  const auto first = ptztest::run_tool ({ tutorial, path });
  EXPECT_EQ (first.exit_code, 0) << first.err;
  EXPECT_EQ (first.out.rfind ("serial port 1 opened on descriptor ", 0), 0u) << first.out;
  EXPECT_NE (first.out.find ("\npan position: 0.00 degrees\n"), std::string::npos) << first.out;

  // Send the head to 45 degrees, then ask again until it is there.
  const auto moved = ptztest::run_tool ({ ptztest::tool_path ("ptzport"), "--quiet", "serial",
                                          "1", "--device", path, "ff01004b1194f1" });
  ASSERT_EQ (moved.exit_code, 0) << moved.err;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (5);
  while (std::chrono::steady_clock::now () < deadline) {
    last = ptztest::run_tool ({ tutorial, path }).out;
    if (last.find ("pan position: 45.00 degrees\n") != std::string::npos)
      break;
    usleep (50000);
  }
  EXPECT_NE (last.find ("pan position: 45.00 degrees\n"), std::string::npos) << last;
}

TEST (Tutorial, ReportsAMissingDevice)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  const auto result = ptztest::run_tool (
      { PTZ_TEST_BINARY_DIR "/demo/ptzport-tutorial", stores.dir ().file ("no-tty") });
  EXPECT_EQ (result.exit_code, 1);
  EXPECT_EQ (result.err, "cannot open the port\n");
}

} // namespace
