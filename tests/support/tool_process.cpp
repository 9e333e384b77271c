#include "tool_process.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "deadline.h"
#include "ptz_nonblocking.h"
#include "ptz_spawn.h"
#include "ptz_test_emulator.h"
#include "temp_dir.h"

namespace ptztest {
namespace {

// The wait status of PID once it ended, after every other process of its
// group has been killed; -1 while it runs, -2 when PID is no child to
// wait for.  The leader is reaped only
// after the kill, so that its number, still in use, cannot name another
// group.
int reap_group (pid_t pid, bool block)
{
  siginfo_t info {};
  if (waitid (P_PID, static_cast<id_t> (pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0)
    return errno == ECHILD ? -2 : -1;
  if (info.si_pid != pid)
    return -1;
  kill (-pid, SIGKILL);
  int status = 0;
  waitpid (pid, &status, 0);
  return status;
}

// Waits for PID at most TIMEOUT_MS; returns the wait status or -1.
int wait_for (pid_t pid, int timeout_ms)
{
  const auto deadline = deadline_after (timeout_ms);
  while (true) {
    const int status = reap_group (pid, false);
    if (status >= 0)
      return status;
    if (status == -2 || ms_left (deadline) <= 0)
      return -1;
    g_usleep (5000);
  }
}

// Kills PID and its group and reaps it.
void kill_group (pid_t pid)
{
  kill (-pid, SIGKILL);
  kill (pid, SIGKILL);
  reap_group (pid, true);
}

int exit_code_of (int status)
{
  return status >= 0 && WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

} // namespace

std::string tool_path (const std::string &name)
{
  return std::string (PTZ_TEST_BINARY_DIR) + "/tools/" + name + "/" + name;
}

std::vector<std::string> launch_argv (const std::vector<std::string> &argv)
{
  static const std::vector<std::string> emulator = { PTZ_TEST_EMULATOR_ARGV };
  const std::string build_tree = std::string (PTZ_TEST_BINARY_DIR) + "/";
  const auto target_program = [&] (const std::string &word) {
    return word.compare (0, build_tree.size (), build_tree) == 0
           && g_file_test (word.c_str (), G_FILE_TEST_IS_REGULAR)
           && access (word.c_str (), X_OK) == 0;
  };
  const auto program = std::find_if (argv.begin (), argv.end (), target_program);
  if (emulator.empty () || program == argv.end ())
    return argv;
  std::vector<std::string> out (argv.begin (), program);
  out.insert (out.end (), emulator.begin (), emulator.end ());
  out.insert (out.end (), program, argv.end ());
  return out;
}

namespace {

// A death test of the thread-safe style runs its statement in a fresh
// execution of the test binary, which under the emulator has to be started
// through the emulator as well.
class EmulatedDeathTests : public ::testing::Environment {
public:
  void SetUp () override
  {
    const auto argv = testing::internal::GetArgvs ();
    const auto command = launch_argv (argv);
    if (command.size () != argv.size ())
      testing::internal::SetInjectableArgvs (command);
  }
};

[[maybe_unused]] ::testing::Environment *const emulated_death_tests
    = ::testing::AddGlobalTestEnvironment (new EmulatedDeathTests);

} // namespace

// Each program runs as the leader of a process group of its own, so that
// what it started goes with it: a helper it left running (a server a
// script started and did not stop, or whose script was killed) would
// outlive the test and, reopening its device by path a moment later, take
// the pseudo-terminal of another test running in parallel.
constexpr bool kOwnGroup = true;

ToolResult run_tool (const std::vector<std::string> &argv, const std::string &input, int timeout_ms)
{
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2 (in_pipe, O_CLOEXEC) || pipe2 (out_pipe, O_CLOEXEC) || pipe2 (err_pipe, O_CLOEXEC))
    throw std::runtime_error ("pipe failed");
  const auto started = Clock::now ();
  const auto command = launch_argv (argv);
  ptz::SpawnOptions options;
  options.stdin_fd = in_pipe[0];
  options.stdout_fd = out_pipe[1];
  options.stderr_fd = err_pipe[1];
  options.own_group = kOwnGroup;
  const pid_t pid = ptz::spawn (command, options);
  const int spawn_errno = errno;
  close (in_pipe[0]);
  close (out_pipe[1]);
  close (err_pipe[1]);
  if (pid < 0) {
    // Without a child there is no group to kill and nothing to wait for.
    close (in_pipe[1]);
    close (out_pipe[0]);
    close (err_pipe[0]);
    throw std::runtime_error ("cannot start " + command[0] + ": " + g_strerror (spawn_errno));
  }
  setpgid (pid, pid); // also here: the group must exist before any kill of it
  ptz::set_nonblocking (in_pipe[1]);

  ToolResult result;
  const auto deadline = started + std::chrono::milliseconds (timeout_ms);
  size_t fed = 0;
  int in_fd = in_pipe[1];
  if (input.empty ()) {
    close (in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    const int left = ms_left (deadline);
    if (left == 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3] = { { out_fd, POLLIN, 0 }, { err_fd, POLLIN, 0 }, { in_fd, POLLOUT, 0 } };
    if (poll (fds, 3, left) < 0)
      continue;
    char buffer[4096];
    for (int i = 0; i < 2; i++) {
      int &fd = i == 0 ? out_fd : err_fd;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read (fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append (buffer, static_cast<size_t> (n));
        } else {
          close (fd);
          fd = -1;
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write (in_fd, input.data () + fed, input.size () - fed);
      if (n > 0)
        fed += static_cast<size_t> (n);
      if (n < 0 || fed == input.size ()) {
        close (in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : { in_fd, out_fd, err_fd })
    if (fd >= 0)
      close (fd);
  int status = wait_for (pid, result.timed_out ? 0 : ms_left (deadline));
  if (status < 0) {
    result.timed_out = true;
    kill_group (pid);
  }
  result.exit_code = exit_code_of (status);
  result.seconds = std::chrono::duration<double> (Clock::now () - started).count ();
  return result;
}

ToolProcess::ToolProcess (const std::vector<std::string> &argv)
{
  gchar *err_name = nullptr;
  const int err_fd = g_file_open_tmp ("ptzport-tool-XXXXXX.err", &err_name, nullptr);
  if (err_fd < 0)
    throw std::runtime_error ("cannot make a temporary file");
  err_path_ = err_name;
  g_free (err_name);
  int out_pipe[2];
  if (pipe2 (out_pipe, O_CLOEXEC))
    throw std::runtime_error ("pipe failed");
  const auto command = launch_argv (argv);
  const int null_fd = open ("/dev/null", O_RDONLY | O_CLOEXEC);
  ptz::SpawnOptions options;
  options.stdin_fd = null_fd;
  options.stdout_fd = out_pipe[1];
  options.stderr_fd = err_fd;
  options.own_group = kOwnGroup;
  pid_ = ptz::spawn (command, options);
  const int spawn_errno = errno;
  if (null_fd >= 0)
    close (null_fd);
  close (out_pipe[1]);
  close (err_fd);
  if (pid_ < 0) {
    // Without a child there is no group to kill and nothing to wait for.
    close (out_pipe[0]);
    unlink (err_path_.c_str ());
    throw std::runtime_error ("cannot start " + command[0] + ": " + g_strerror (spawn_errno));
  }
  setpgid (pid_, pid_);
  out_ = out_pipe[0];
}

ToolProcess::~ToolProcess ()
{
  if (running ())
    stop (SIGTERM);
  if (out_ >= 0)
    close (out_);
  unlink (err_path_.c_str ());
}

std::string ToolProcess::read_line (int timeout_ms)
{
  const auto deadline = deadline_after (timeout_ms);
  while (true) {
    const size_t newline = buffered_.find ('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr (0, newline);
      buffered_.erase (0, newline + 1);
      return line;
    }
    const int left = ms_left (deadline);
    if (out_ < 0 || left == 0)
      return "";
    pollfd p { out_, POLLIN, 0 };
    if (poll (&p, 1, left) <= 0)
      continue;
    char buffer[1024];
    const ssize_t n = read (out_, buffer, sizeof buffer);
    if (n <= 0) {
      close (out_);
      out_ = -1;
    } else {
      buffered_.append (buffer, static_cast<size_t> (n));
    }
  }
}

std::string ToolProcess::err () const { return read_file (err_path_); }

bool ToolProcess::running ()
{
  if (pid_ < 0)
    return false;
  const int status = reap_group (pid_, false);
  if (status >= 0) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

int ToolProcess::stop (int signal_number, int timeout_ms)
{
  if (running ()) {
    kill (pid_, signal_number);
    const int status = wait_for (pid_, timeout_ms);
    if (status < 0)
      kill_group (pid_);
    status_ = status;
    pid_ = -1;
  }
  return exit_code_of (status_);
}

} // namespace ptztest
