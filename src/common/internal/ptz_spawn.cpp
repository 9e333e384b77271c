#include "ptz_spawn.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ptz {

namespace {

// Writes all of TEXT to FD, as far as it goes; safe between fork and exec.
void write_all (int fd, const char *text, size_t size)
{
  while (size > 0) {
    const ssize_t n = write (fd, text, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    size -= static_cast<size_t> (n);
  }
}

} // namespace

pid_t spawn (const std::vector<std::string> &argv, const SpawnOptions &options)
{
  if (argv.empty ()) {
    errno = EINVAL;
    return -1;
  }
  // Everything the child needs is made before the fork: a child of a
  // process with threads may only make async-signal-safe calls.
  std::vector<char *> args;
  for (const std::string &word : argv)
    args.push_back (const_cast<char *> (word.c_str ()));
  args.push_back (nullptr);
  const std::string failure = "cannot run " + argv[0] + ": ";
  const pid_t parent = getpid ();

  const pid_t pid = fork ();
  if (pid != 0)
    return pid;
  if (options.own_group)
    setpgid (0, 0);
  if (options.die_with_parent) {
    prctl (PR_SET_PDEATHSIG, SIGTERM);
    if (getppid () != parent)
      _exit (127); // the parent ended before the request took effect
  }
  if (options.stdin_fd >= 0)
    dup2 (options.stdin_fd, STDIN_FILENO);
  if (options.stdout_fd >= 0)
    dup2 (options.stdout_fd, STDOUT_FILENO);
  if (options.stderr_fd >= 0)
    dup2 (options.stderr_fd, STDERR_FILENO);
  if (options.search_path)
    execvp (args[0], args.data ());
  else
    execv (args[0], args.data ());
  const char *reason = strerror (errno);
  write_all (STDERR_FILENO, failure.data (), failure.size ());
  write_all (STDERR_FILENO, reason, strlen (reason));
  write_all (STDERR_FILENO, "\n", 1);
  _exit (127);
}

} // namespace ptz
