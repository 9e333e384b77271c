// Runs the project's programs as real child processes: to completion with
// their output collected, or in the background until stopped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ptztest {

// PTZ_TEST_BINARY_DIR/tools/NAME/NAME
std::string tool_path (const std::string &name);

// The command that runs ARGV.  In a cross build the first word that is a
// program of the build tree, whether ARGV starts with it or a host program
// (a launcher) runs it, gets the emulator that CTest runs the test binaries
// with in front: neither the host nor an emulated process can execute a
// target program itself.  Anything else, and everything in a native build,
// runs as it is.
std::vector<std::string> launch_argv (const std::vector<std::string> &argv);

struct ToolResult {
  int exit_code = -1; // -1 when the program ended by a signal or did not end in time
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0; // from start to exit
};

// Runs ARGV (argv[0] a path, see launch_argv), feeds INPUT on standard input, waits at most
// TIMEOUT_MS (then kills the program).  The environment is the test's.
ToolResult run_tool (const std::vector<std::string> &argv, const std::string &input = "",
                     int timeout_ms = 20000);

// A program running in the background.  Its standard output is read line
// by line; its standard error goes to a file, read at any time.  The
// destructor stops it with SIGTERM (then SIGKILL).
class ToolProcess {
public:
  explicit ToolProcess (const std::vector<std::string> &argv);
  ~ToolProcess ();
  ToolProcess (const ToolProcess &) = delete;
  ToolProcess &operator= (const ToolProcess &) = delete;

  pid_t pid () const { return pid_; }
  // The next line of standard output without its newline; empty when none
  // came within TIMEOUT_MS.
  std::string read_line (int timeout_ms = 10000);
  // Everything the program wrote to standard error so far.
  std::string err () const;
  // Sends SIGNAL and waits at most TIMEOUT_MS for the exit; returns the
  // exit code, or -1 (ended by a signal or still running, then killed).
  int stop (int signal_number, int timeout_ms = 10000);
  bool running ();

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string err_path_;
  std::string buffered_;
  int status_ = -1;
};

} // namespace ptztest
