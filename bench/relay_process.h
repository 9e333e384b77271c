// What the server bench needs from the relays it measures: starting and
// stopping one as a child process, and reading the CPU time and the system
// calls it spends, from outside, the same way for every relay.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <utility>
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
  // appended to LOG, on the processors CPUS when that is not null; false with
  // ERROR set when it could not be started.
  bool start (const std::vector<std::string> &argv, const std::string &log, const cpu_set_t *cpus,
              std::string &error);
  // SIGTERM, then SIGKILL after a second; reaps the child.
  void stop ();
  // False once the child has exited (it is reaped then).
  bool running ();
  pid_t pid () const { return pid_; }

private:
  pid_t pid_ = -1;
};

// CPU time of every thread of a process between begin () and end ().
class ProcessCounters {
public:
  explicit ProcessCounters (pid_t pid) : pid_ (pid) {}
  ProcessCounters (const ProcessCounters &) = delete;
  ProcessCounters &operator= (const ProcessCounters &) = delete;

  void begin () { cpu_start_ = read_cpu_ns (); }
  void end () { cpu_ns_ = read_cpu_ns () - cpu_start_; }
  double cpu_ns () const { return cpu_ns_; }

private:
  double read_cpu_ns () const;

  pid_t pid_;
  double cpu_start_ = 0;
  double cpu_ns_ = 0;
};

// Every system call of every thread of a process between begin () and
// end (), counted as the kernel enters them: through the raw_syscalls
// tracepoint (perf_event_open) where that is allowed, else by strace -c -f
// attached to the process (ptrace, the way strace counts).  Both slow the
// process down, so the bench counts in passes of their own, never while
// it times.  source () names the counter, or is nullptr when neither
// works; then there is no figure (the read and write counts of
// /proc/PID/io miss poll, send, recv and epoll, and would compare relays
// by the calls it cannot see).
class SyscallCounter {
public:
  // LOG names the file strace writes its summary to.
  SyscallCounter (pid_t pid, std::string log) : pid_ (pid), log_ (std::move (log)) {}
  ~SyscallCounter ();
  SyscallCounter (const SyscallCounter &) = delete;
  SyscallCounter &operator= (const SyscallCounter &) = delete;

  // False, with ERROR set, when counting could not start or end.
  bool begin (std::string &error);
  bool end (std::string &error);
  double calls () const { return calls_; }
  // "perf", "strace" or nullptr.
  static const char *source ();

private:
  bool attach_strace (std::string &error);
  bool detach_strace (std::string &error);

  pid_t pid_;
  std::string log_;
  std::vector<int> perf_fds_;
  pid_t strace_ = -1;
  double start_ = 0;
  double calls_ = 0;
};

} // namespace ptzbench
