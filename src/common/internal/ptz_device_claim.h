// One owner per device.  Two programs reading one serial line steal each
// other's replies, so a program that owns a line takes it exclusively:
// an advisory flock () on the open device, which binds root too and goes
// away with the descriptor, even when the process dies; and on terminals
// TIOCEXCL, which also keeps out programs that never look at locks
// (except root's).
#pragma once

#include <string>

#include "ptz_raii.h"

namespace ptz {

// Takes the open device FD for this open file alone.  False when another
// open of the device holds it; HOLDER then names that process where the
// kernel tells ("process 1234 (ser2net)"), otherwise "another program".
bool claim_device (int fd, std::string &holder);

// The holder of the device at PATH, described as claim_device () does:
// for an open () refused with EBUSY because the device is exclusive.
std::string device_holder (const char *path);

// Undoes TIOCEXCL before FD is closed, so that the terminal does not stay
// exclusive while other descriptors of it (a test's, a getty's) live on.
// The flock () goes with the close.
void release_device (int fd);

// A claim on a device path that outlives the device's descriptor: a
// program that closes its device to open it again (a line that hung up, a
// pseudo-terminal made anew, a reload) keeps the path while it is closed,
// so that a second server started meanwhile does not take it.  The claim
// is a listening Unix socket in the abstract namespace named after the
// path as given (a hash of it), so it needs no file and goes away with
// the process, however it ends.
class PathClaim {
public:
  // Takes the claim on PATH, or keeps it when this object holds it
  // already.  False when another process holds it; HOLDER then names it
  // as claim_device () does.
  bool take (const std::string &path, std::string &holder);
  bool held () const { return socket_.valid (); }

private:
  UniqueFd socket_;
};

} // namespace ptz
