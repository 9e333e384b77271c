#include "private_bus.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "ptz_private_bus_config.h"
#include "ptz_spawn.h"

namespace ptztest {

PrivateBus::PrivateBus (const std::string &extra_config, bool permissive)
{
  gchar *made = g_dir_make_tmp ("ptzport-bus-XXXXXX", nullptr);
  if (made == nullptr)
    throw std::runtime_error ("cannot make the bus directory");
  dir_ = made;
  g_free (made);
  g_chmod (dir_.c_str (), 0755);

  const std::string config
      = ptz::private_bus_config (dir_ + "/system_bus_socket", permissive, extra_config);
  const std::string config_path = dir_ + "/system.conf";
  g_file_set_contents (config_path.c_str (), config.c_str (), -1, nullptr);

  owner_ = getpid ();
  spawn ();
}

void PrivateBus::spawn ()
{
  const std::string config_path = dir_ + "/system.conf";
  int out[2];
  if (pipe2 (out, O_CLOEXEC) != 0)
    throw std::runtime_error ("pipe failed");
  ptz::SpawnOptions options;
  options.stdout_fd = out[1];
  // A test that crashes never runs its exit handlers: the bus goes with
  // it, instead of holding the test's output open until a time-out.
  options.die_with_parent = true;
  options.search_path = true;
  pid_ = ptz::spawn ({ "dbus-daemon", "--config-file=" + config_path, "--nofork", "--nopidfile",
                       "--print-address=1" },
                     options);
  close (out[1]);
  std::string line;
  char c;
  while (read (out[0], &c, 1) == 1 && c != '\n')
    line += c;
  close (out[0]);
  if (line.empty ())
    throw std::runtime_error ("dbus-daemon did not start");
  // The address stays the same across restarts: the socket path alone,
  // as a system bus is named, without the daemon's guid.
  address_ = "unix:path=" + dir_ + "/system_bus_socket";
}

void PrivateBus::crash ()
{
  if (pid_ > 0) {
    kill (pid_, SIGKILL);
    waitpid (pid_, nullptr, 0);
    pid_ = -1;
  }
}

void PrivateBus::restart ()
{
  crash ();
  // A killed daemon leaves its socket behind, which the new one could
  // not bind.
  const std::string socket = dir_ + "/system_bus_socket";
  g_unlink (socket.c_str ());
  spawn ();
}

PrivateBus::~PrivateBus ()
{
  // A forked child that exits normally must not take its parent's bus down.
  if (getpid () != owner_)
    return;
  if (pid_ > 0) {
    kill (pid_, SIGTERM);
    waitpid (pid_, nullptr, 0);
  }
  const std::string socket = dir_ + "/system_bus_socket";
  g_unlink (socket.c_str ());
  const std::string config = dir_ + "/system.conf";
  g_unlink (config.c_str ());
  g_rmdir (dir_.c_str ());
}

PrivateBus &PrivateBus::system ()
{
  static PrivateBus *bus = [] {
    auto *b = new PrivateBus ();
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", b->address ().c_str (), 1);
    atexit ([] { delete bus; });
    return b;
  }();
  return *bus;
}

} // namespace ptztest
