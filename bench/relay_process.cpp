/*
 * Runs a program as a child process with its output in a log, and reads a process's CPU time and
 * system calls from outside it. CPU time is summed over the threads listed in /proc. System calls
 * come from one perf counter per thread where the kernel allows that, otherwise from an strace
 * child whose summary is parsed once it has ended. A count needs begin before end, since end works
 * on the descriptors or the strace process that begin left behind. The choice of counter is made
 * once and kept for the life of the program.
 */
#include "relay_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace ptzbench {

bool RelayProcess::start (const std::vector<std::string> &argv, const std::string &log,
                          const cpu_set_t *cpus, std::string &error)
{
  // One object holds at most one child, so an earlier one is ended and reaped before its pid is
  // overwritten.
  stop ();
  const int log_fd = open (log.c_str (), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    error = "cannot open " + log + ": " + strerror (errno);
    return false;
  }
  std::vector<char *> args;
  // The pointers borrow the strings of argv, which outlive the exec; building the array before the
  // fork spares the child any allocation.
  for (const auto &arg : argv)
    args.push_back (const_cast<char *> (arg.c_str ()));
  args.push_back (nullptr);
  // The exec failure travels back through a close-on-exec pipe.
  int report[2];
  if (pipe2 (report, O_CLOEXEC) != 0) {
    close (log_fd);
    error = std::string ("pipe: ") + strerror (errno);
    return false;
  }
  const pid_t pid = fork ();
  if (pid == 0) {
    // A bench that dies must not leave its relays running.
    prctl (PR_SET_PDEATHSIG, SIGTERM);
    if (cpus != nullptr)
      sched_setaffinity (0, sizeof *cpus, cpus);
    // dup2 leaves close-on-exec off on the copies, so the log stays open as output across the exec
    // while log_fd itself closes.
    dup2 (log_fd, STDOUT_FILENO);
    dup2 (log_fd, STDERR_FILENO);
    const int null_fd = open ("/dev/null", O_RDONLY);
    if (null_fd >= 0)
      dup2 (null_fd, STDIN_FILENO);
    execvp (args[0], args.data ());
    const int failure = errno;
    if (write (report[1], &failure, sizeof failure) < 0)
      _exit (127);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit (127);
  }
  close (log_fd);
  // The parent's write end must be closed before the read, or the read would never see end of
  // file. A successful exec closes the child's end and the read gives 0; a failed one delivers its
  // errno, so got > 0 means the program did not start.
  close (report[1]);
  int failure = 0;
  const ssize_t got = pid > 0 ? read (report[0], &failure, sizeof failure) : -1;
  close (report[0]);
  if (pid < 0 || got > 0) {
    if (pid > 0)
      waitpid (pid, nullptr, 0);
    error = "cannot run " + argv[0] + ": " + strerror (pid < 0 ? errno : failure);
    return false;
  }
  pid_ = pid;
  return true;
}

void RelayProcess::stop ()
{
  // kill with 0 or -1 would signal the whole process group or every process it may reach.
  if (pid_ <= 0)
    return;
  kill (pid_, SIGTERM);
  // 100 polls of 10 ms give the child about one second to end by itself.
  for (int waited = 0; waited < 100; waited++) {
    if (waitpid (pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep (10 * 1000);
  }
  kill (pid_, SIGKILL);
  waitpid (pid_, nullptr, 0);
  pid_ = -1;
}

bool RelayProcess::running ()
{
  if (pid_ <= 0)
    return false;
  if (waitpid (pid_, nullptr, WNOHANG) == pid_) {
    // Once reaped, the pid may be reused, so it is forgotten here lest stop signal a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

namespace {

std::vector<pid_t> threads_of (pid_t pid)
{
  std::vector<pid_t> threads;
  const std::string dir = "/proc/" + std::to_string (pid) + "/task";
  // A process that is gone has no task directory and yields an empty list.
  DIR *listing = opendir (dir.c_str ());
  if (listing == nullptr)
    return threads;
  while (const dirent *entry = readdir (listing))
    if (entry->d_name[0] != '.')
      threads.push_back (static_cast<pid_t> (atoi (entry->d_name)));
  closedir (listing);
  return threads;
}

long syscall_tracepoint_id ()
{
  // The first path is tracefs at its own mount point, the second the same tree below debugfs.
  for (const char *path : { "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                            "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id" }) {
    std::ifstream file (path);
    long id = -1;
    if (file >> id)
      return id;
  }
  return -1;
}

int open_syscall_counter (pid_t thread)
{
  static const long id = syscall_tracepoint_id ();
  if (id < 0)
    return -1;
  perf_event_attr attributes {};
  attributes.type = PERF_TYPE_TRACEPOINT;
  attributes.size = sizeof attributes;
  attributes.config = static_cast<__u64> (id);
  // The event follows this one thread on whichever processor it runs, and counts from the moment
  // it is opened because the disabled bit is left zero.
  return static_cast<int> (
      syscall (SYS_perf_event_open, &attributes, thread, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

bool perf_usable ()
{
  static const bool usable = [] {
    // Opening a counter on the bench itself shows whether the tracepoint is readable and the
    // kernel permits its use.
    const int fd = open_syscall_counter (getpid ());
    if (fd < 0)
      return false;
    close (fd);
    return true;
  }();
  return usable;
}

} // namespace

double ProcessCounters::read_cpu_ns () const
{
  double total = 0;
  for (pid_t thread : threads_of (pid_)) {
    std::ifstream file ("/proc/" + std::to_string (pid_) + "/task/" + std::to_string (thread)
                        + "/schedstat");
    // The first field of schedstat is the time spent on a processor, in nanoseconds.
    double on_cpu = 0;
    if (file >> on_cpu)
      total += on_cpu;
  }
  return total;
}

SyscallCounter::~SyscallCounter ()
{
  for (int fd : perf_fds_)
    close (fd);
  std::string ignored;
  detach_strace (ignored);
}

const char *SyscallCounter::source ()
{
  if (perf_usable ())
    return "perf";
  static const bool have_strace = system ("strace -V >/dev/null 2>&1") == 0;
  return have_strace ? "strace" : nullptr;
}

namespace {

// The process that traces THREAD, 0 for none, -1 when it is gone.
pid_t tracer_of (pid_t pid, pid_t thread)
{
  std::ifstream file ("/proc/" + std::to_string (pid) + "/task/" + std::to_string (thread)
                      + "/status");
  if (!file)
    return -1;
  std::string line;
  while (std::getline (file, line))
    if (line.rfind ("TracerPid:", 0) == 0)
      return static_cast<pid_t> (atoi (line.c_str () + 10));
  return -1;
}

// The calls of strace -c's summary: the count column of its "total" line
// (% time, seconds, usecs/call, calls, errors when any, "total").
bool strace_total (const std::string &log, double &calls)
{
  std::ifstream file (log);
  std::string line;
  while (std::getline (file, line)) {
    double share = 0, seconds = 0, per_call = 0, count = 0;
    // For "100.00 0.000912 4 228 3 total", end is the final "l", the six characters up to it are "
    // total", and the fourth number gives 228 calls. The errors column comes after it, so its
    // absence changes nothing.
    const size_t end = line.find_last_not_of (" \t");
    if (end != std::string::npos && end >= 5 && line.compare (end - 5, 6, " total") == 0
        && sscanf (line.c_str (), "%lf %lf %lf %lf", &share, &seconds, &per_call, &count) == 4) {
      calls = count;
      return true;
    }
  }
  // A process that made no call at all leaves a summary without a total.
  calls = 0;
  // A log that could not be opened fails without reaching end of file, which tells it from an
  // empty summary.
  return file.eof ();
}

} // namespace

bool SyscallCounter::attach_strace (std::string &error)
{
  const std::string pid = std::to_string (pid_);
  // Removes the summary of an earlier pass, so that it cannot be read as the result of this one.
  unlink (log_.c_str ());
  const pid_t child = fork ();
  if (child < 0) {
    error = std::string ("fork: ") + strerror (errno);
    return false;
  }
  if (child == 0) {
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = open ("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2 (null_fd, STDIN_FILENO);
      dup2 (null_fd, STDOUT_FILENO);
      dup2 (null_fd, STDERR_FILENO);
    }
    execlp ("strace", "strace", "-c", "-f", "-q", "-o", log_.c_str (), "-p", pid.c_str (),
            static_cast<char *> (nullptr));
    _exit (127);
  }
  strace_ = child;
  // Counting starts once strace traces every thread.
  for (int waited = 0; waited < 1000; waited++) {
    bool all = true;
    for (pid_t thread : threads_of (pid_))
      all = all && tracer_of (pid_, thread) == child;
    if (all)
      return true;
    // An strace that could not be run or was refused exits early, which ends the wait at once.
    if (waitpid (child, nullptr, WNOHANG) == child) {
      strace_ = -1;
      error = "strace could not attach to process " + pid;
      return false;
    }
    usleep (10 * 1000);
  }
  error = "strace did not attach to process " + pid + " within 10 s";
  detach_strace (error);
  return false;
}

// Ends strace, which writes its summary as it detaches; false when it
// had to be killed or wrote none.
bool SyscallCounter::detach_strace (std::string &error)
{
  // Having no strace to end counts as success, so the destructor can call this after either kind
  // of count.
  if (strace_ <= 0)
    return true;
  kill (strace_, SIGINT);
  bool ended = false;
  int status = 0;
  for (int waited = 0; waited < 1000 && !ended; waited++) {
    ended = waitpid (strace_, &status, WNOHANG) == strace_;
    if (!ended)
      usleep (10 * 1000);
  }
  if (!ended) {
    kill (strace_, SIGKILL);
    waitpid (strace_, nullptr, 0);
    error = "strace did not end within 10 s of SIGINT";
  }
  strace_ = -1;
  return ended;
}

bool SyscallCounter::begin (std::string &error)
{
  calls_ = 0;
  if (perf_usable ()) {
    // Drops counters left by a begin that had no end or failed halfway.
    for (int fd : perf_fds_)
      close (fd);
    perf_fds_.clear ();
    for (pid_t thread : threads_of (pid_)) {
      const int fd = open_syscall_counter (thread);
      if (fd < 0) {
        error = std::string ("perf_event_open: ") + strerror (errno);
        return false;
      }
      perf_fds_.push_back (fd);
    }
    // Counters opened first already run while the rest are opened, so their readings are taken as
    // a starting point. With readings of 5 and 7 here and a total of 112 at the end, calls_
    // becomes 100.
    start_ = 0;
    for (int fd : perf_fds_) {
      __u64 count = 0;
      if (read (fd, &count, sizeof count) == sizeof count)
        start_ += static_cast<double> (count);
    }
    return true;
  }
  if (source () == nullptr) {
    error = "no system call counter (neither the raw_syscalls tracepoint nor strace)";
    return false;
  }
  return attach_strace (error);
}

bool SyscallCounter::end (std::string &error)
{
  // Open descriptors show that begin took the perf path.
  if (!perf_fds_.empty ()) {
    double total = 0;
    for (int fd : perf_fds_) {
      __u64 count = 0;
      if (read (fd, &count, sizeof count) == sizeof count)
        total += static_cast<double> (count);
      close (fd);
    }
    perf_fds_.clear ();
    calls_ = total - start_;
    return true;
  }
  // strace must have ended before its log is read, since it writes the summary only as it
  // finishes.
  if (!detach_strace (error))
    return false;
  if (!strace_total (log_, calls_)) {
    error = "no summary from strace in " + log_;
    return false;
  }
  return true;
}

} // namespace ptzbench
