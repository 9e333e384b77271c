// Starting a program in a child process, shared by the tests' tool
// runner and private bus and by the loopback demo, which all start real
// programs with their standard streams on pipes or files.  Only the start
// is shared: how each caller waits for and stops its child differs (the
// tests' tools are reaped with their whole process group).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ptz {

struct SpawnOptions {
  // Descriptors that become the child's standard input, output and error;
  // -1 leaves the stream as the parent has it.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own, so that what it starts
  // can be stopped with it.  The parent should also set the group, before
  // it signals the group.
  bool own_group = false;
  // The child gets SIGTERM when the thread that started it ends, so that
  // a parent that crashes does not leave it running.
  bool die_with_parent = false;
  // ARGV[0] is looked up in PATH instead of taken as a path.
  bool search_path = false;
};

// Starts ARGV (at least one word) in a child process; returns its pid, or
// -1 with errno set when there is no child.  A child that cannot run
// ARGV[0] writes "cannot run ARGV[0]: REASON" to its standard error and
// exits with status 127.
pid_t spawn (const std::vector<std::string> &argv, const SpawnOptions &options);

} // namespace ptz
