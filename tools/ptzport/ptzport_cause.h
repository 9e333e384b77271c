// Why a port did not open, in words the user can act on.  The ports report
// only a status, and the same one ("error") for a server that is not
// there and for one that refused the connection (full, say): ptzport then
// tries the way itself and tells the two apart.
#pragma once

#include <string>

#include "ptz_port.h"

namespace ptzport {

// The cause of PORT's failed open, which returned OPENED; DEVICE is its
// device path, or empty for ports without one; CAUSE is the error the
// library gave, or NULL.
std::string open_failure_cause (PTZPort *port, const std::string &device, gint opened,
                                const GError *cause);

// A distinct text for each port status.
const char *status_name (gint status);

} // namespace ptzport
