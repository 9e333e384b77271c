// The Python example of the README, run with PyGObject against the real
// head simulator on its pseudo-terminal and a real ptz-port-server, on a
// private system bus.  Built only with the introspection data.
#include <gtest/gtest.h>

#include <string>

#include "private_bus.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

// Runs the example on the head simulator's terminal and expects both
// driver sessions to read the pan position.
void expect_both_sessions_answer (ptztest::TempStores &stores)
{
  ptztest::ScopedEnv socket_prefix ("PTZPORT_PORTMANAGER_SOCKET", stores.dir ().file ("pm"));
  ptztest::ScopedEnv typelibs ("GI_TYPELIB_PATH", PTZ_TEST_BINARY_DIR);
  ptztest::ScopedEnv libraries ("LD_LIBRARY_PATH", PTZ_TEST_BINARY_DIR);
  // The head's device by a link of this test's own, which the head
  // removes as it stops: the server the example starts can never reach the
  // pseudo-terminal that next gets the head's number.
  const std::string path = stores.dir ().file ("head");
  ptztest::ToolProcess head (
      { ptztest::tool_path ("ptz-head-sim"), "--link", path, "--print-path" });
  ASSERT_FALSE (head.read_line ().empty ()) << head.err ();

  const auto result = ptztest::run_tool (
      { PTZ_TEST_PYTHON, PTZ_TEST_SOURCE_DIR "/examples/where_is_the_head.py", path,
        ptztest::tool_path ("ptz-port-server") },
      "", 15000);
  EXPECT_EQ (result.exit_code, 0) << result.err;
  EXPECT_EQ (result.out, "serial port 1: opened\n"
                         "serial port 1: pan position 0.00 degrees\n"
                         "client port 1: pan position 0.00 degrees\n")
      << result.err;
}

TEST (PythonExample, AsksTheHeadDirectlyAndThroughThePortServer)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  expect_both_sessions_answer (stores);
}

// Where no bus daemon listens, the server's Manager cannot own its name;
// the example still goes on once the server says so.
TEST (PythonExample, RunsWithoutASystemBus)
{
  ptztest::TempStores stores;
  ptztest::ScopedEnv no_bus ("DBUS_SYSTEM_BUS_ADDRESS",
                             "unix:path=" + stores.dir ().file ("no-bus"));
  expect_both_sessions_answer (stores);
}

// Also exits at once: the release of the binding's callback data, which
// needs the interpreter's lock, never runs in the parameter writer thread
// that the exit waits for.
TEST (PythonExample, ReportsAMissingDevice)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  ptztest::ScopedEnv typelibs ("GI_TYPELIB_PATH", PTZ_TEST_BINARY_DIR);
  ptztest::ScopedEnv libraries ("LD_LIBRARY_PATH", PTZ_TEST_BINARY_DIR);
  const auto result = ptztest::run_tool ({ PTZ_TEST_PYTHON,
                                           PTZ_TEST_SOURCE_DIR "/examples/where_is_the_head.py",
                                           stores.dir ().file ("no-tty"), "/bin/false" },
                                         "", 8000);
  EXPECT_EQ (result.exit_code, 1);
  EXPECT_EQ (result.out, "");
  EXPECT_EQ (result.err, "serial port 1: cannot open the port: ptz_port_serial_open: cannot open \""
                             + stores.dir ().file ("no-tty") + "\": No such file or directory\n");
}

// A server that does not start is reported with its own words.
TEST (PythonExample, ShowsWhyTheServerDidNotStart)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  const std::string socket_prefix = stores.dir ().file ("no-dir/pm");
  ptztest::ScopedEnv socket_env ("PTZPORT_PORTMANAGER_SOCKET", socket_prefix);
  ptztest::ScopedEnv typelibs ("GI_TYPELIB_PATH", PTZ_TEST_BINARY_DIR);
  ptztest::ScopedEnv libraries ("LD_LIBRARY_PATH", PTZ_TEST_BINARY_DIR);
  ptztest::ToolProcess head ({ ptztest::tool_path ("ptz-head-sim"), "--print-path" });
  const std::string path = head.read_line ();
  ASSERT_FALSE (path.empty ()) << head.err ();
  const std::string server = ptztest::tool_path ("ptz-port-server");
  const auto result = ptztest::run_tool (
      { PTZ_TEST_PYTHON, PTZ_TEST_SOURCE_DIR "/examples/where_is_the_head.py", path, server }, "",
      15000);
  EXPECT_EQ (result.exit_code, 1);
  EXPECT_NE (result.err.find ("]: cannot bind " + socket_prefix + "1: No such file or directory\n"
                              + server + " did not start (exit status 1)\n"),
             std::string::npos)
      << result.err;
}

} // namespace
