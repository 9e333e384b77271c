// What the server bench needs from the relays it measures: starting and
// stopping one as a child process, and reading the CPU time and the system
// calls it spends, from outside, the same way for every relay.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ptzbench {

// A relay program run as a child with its output in a log file.
class RelayProcess {
public:
  RelayProcess () = default;
  ~RelayProcess () { stop (); }
  RelayProcess (const RelayProcess &) = delete;
  RelayProcess &operator= (const RelayProcess &) = delete;

  // Starts ARGV[0] (searched on PATH) with standard output and error
  // appended to LOG, on processor CPU when that is not -1; false with
  // ERROR set when it could not be started.
  bool start (const std::vector<std::string> &argv, const std::string &log, int cpu,
              std::string &error);
  // SIGTERM, then SIGKILL after a second; reaps the child.
  void stop ();
  // False once the child has exited (it is reaped then).
  bool running ();
  pid_t pid () const { return pid_; }

private:
  pid_t pid_ = -1;
};

// CPU time and system calls of every thread of a process between begin ()
// and end ().  System calls are counted by the kernel's raw_syscalls
// tracepoint through perf_event_open where that is allowed; otherwise the
// read and write calls of /proc/PID/io stand in (which miss send, recv and
// the waits), and source () says so.
class ProcessCounters {
public:
  explicit ProcessCounters (pid_t pid) : pid_ (pid) {}
  ~ProcessCounters ();
  ProcessCounters (const ProcessCounters &) = delete;
  ProcessCounters &operator= (const ProcessCounters &) = delete;

  void begin ();
  void end ();
  double cpu_ns () const { return cpu_ns_; }
  double syscalls () const { return syscalls_; }
  // "perf" or "io", for the table's label.
  static const char *source ();

private:
  double read_cpu_ns () const;
  double read_syscalls () const;

  pid_t pid_;
  std::vector<int> perf_fds_;
  double cpu_start_ = 0, calls_start_ = 0;
  double cpu_ns_ = 0, syscalls_ = 0;
};

} // namespace ptzbench
