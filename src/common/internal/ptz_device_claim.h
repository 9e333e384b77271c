// One owner per device.  Two programs reading one serial line steal each
// other's replies, so a program that owns a line takes it exclusively:
// an advisory flock () on the open device, which binds root too and goes
// away with the descriptor, even when the process dies; and on terminals
// TIOCEXCL, which also keeps out programs that never look at locks
// (except root's).
#pragma once

#include <string>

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

} // namespace ptz
