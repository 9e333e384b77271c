#include "ptz_device_claim.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <glib.h>

namespace ptz {

namespace {

// The process that holds a flock () on the file INFO describes, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"); 0 when
// none is found.
long flock_holder (const struct stat &info)
{
  FILE *locks = fopen ("/proc/locks", "re");
  if (locks == nullptr)
    return 0;
  long holder = 0;
  char line[256];
  while (holder == 0 && fgets (line, sizeof line, locks) != nullptr) {
    char kind[16], mode[16];
    long pid = 0;
    unsigned int major_number = 0, minor_number = 0;
    uintmax_t inode = 0;
    if (sscanf (line, "%*d: %15s %*s %15s %ld %x:%x:%" SCNuMAX, kind, mode, &pid, &major_number,
                &minor_number, &inode)
        != 6)
      continue; // also the "->" lines of waiters
    if (strcmp (kind, "FLOCK") == 0 && major_number == major (info.st_dev)
        && minor_number == minor (info.st_dev) && inode == static_cast<uintmax_t> (info.st_ino))
      holder = pid;
  }
  fclose (locks);
  return holder;
}

std::string describe_process (long pid)
{
  if (pid <= 0)
    return "another program";
  std::string name;
  char path[64];
  snprintf (path, sizeof path, "/proc/%ld/comm", pid);
  if (FILE *comm = fopen (path, "re")) {
    char text[64] = "";
    if (fgets (text, sizeof text, comm) != nullptr) {
      text[strcspn (text, "\n")] = '\0';
      name = text;
    }
    fclose (comm);
  }
  std::string description = "process " + std::to_string (pid);
  if (!name.empty ())
    description += " (" + name + ")";
  return description;
}

} // namespace

bool claim_device (int fd, std::string &holder)
{
  int result;
  do
    result = flock (fd, LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Only a lock held elsewhere is a refusal; a file system without
    // flock () support leaves TIOCEXCL alone to do the work.
    if (errno == EWOULDBLOCK) {
      struct stat info {};
      holder = describe_process (fstat (fd, &info) == 0 ? flock_holder (info) : 0);
      return false;
    }
  }
  // Best effort: where the driver refuses it, the flock () still keeps out
  // every program that asks.
  if (isatty (fd))
    (void) ioctl (fd, TIOCEXCL);
  return true;
}

std::string device_holder (const char *path)
{
  struct stat info {};
  return describe_process (stat (path, &info) == 0 ? flock_holder (info) : 0);
}

void release_device (int fd)
{
  if (fd >= 0 && isatty (fd))
    (void) ioctl (fd, TIOCNXCL);
}

bool PathClaim::take (const std::string &path, std::string &holder)
{
  if (socket_.valid ())
    return true;
  GCharPtr digest (g_compute_checksum_for_string (G_CHECKSUM_SHA256, path.c_str (),
                                                  static_cast<gssize> (path.size ())));
  const std::string name = std::string ("ptzport-device/") + digest.get ();
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Abstract: a leading NUL, then the name, not NUL-terminated.
  memcpy (address.sun_path + 1, name.data (), name.size ());
  const auto length = static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + name.size ());
  UniqueFd fd (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid ())
    return true; // no claim without descriptors; the device's flock () still holds
  if (bind (fd.get (), reinterpret_cast<const sockaddr *> (&address), length) == 0
      && listen (fd.get (), 4) == 0) {
    socket_ = std::move (fd);
    return true;
  }
  if (errno != EADDRINUSE)
    return true;
  // The holder's credentials come with a connection to its claim.
  long pid = 0;
  UniqueFd probe (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ucred credentials {};
  socklen_t credentials_length = sizeof credentials;
  if (probe.valid ()
      && connect (probe.get (), reinterpret_cast<const sockaddr *> (&address), length) == 0
      && getsockopt (probe.get (), SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_length) == 0)
    pid = credentials.pid;
  holder = describe_process (pid);
  return false;
}

} // namespace ptz
