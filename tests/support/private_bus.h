// A private dbus-daemon serving as the system bus of the test process.
#pragma once

#include <sys/types.h>

#include <string>

namespace ptztest {

class PrivateBus {
public:
  // Starts a bus whose configuration allows everything, plus EXTRA_CONFIG
  // (XML elements placed inside <busconfig>, such as an <includedir>).
  // The daemon also stops when the thread that started it ends.
  explicit PrivateBus (const std::string &extra_config = "", bool permissive = true);
  ~PrivateBus ();
  PrivateBus (const PrivateBus &) = delete;
  PrivateBus &operator= (const PrivateBus &) = delete;

  // "unix:path=SOCKET", the same for the daemons that restart () starts.
  const std::string &address () const { return address_; }
  // Kills the daemon with SIGKILL, as a crash would.
  void crash ();
  // Kills the daemon if it runs and starts a new one listening on the
  // same socket path.
  void restart ();
  pid_t pid () const { return pid_; }

  // The process-wide system bus: started on the first call, with
  // DBUS_SYSTEM_BUS_ADDRESS pointing at it before anything connects;
  // stopped when the process exits.  Call it before the first bus use.
  static PrivateBus &system ();

private:
  void spawn ();

  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  pid_t owner_ = -1; // the process that started the daemon; only it stops it
};

} // namespace ptztest
