// The cause of a port operation's failure, kept for the callers that take
// a GError.  The slots return plain values; where one fails it records its
// cause with port_fail, and the GError-taking functions hand that cause on.
#pragma once

#include "ptz_port.h"

namespace ptz {

// Records why the slot running on PORT failed, replacing any cause
// recorded before.  Costs nothing until a slot fails.
void port_fail (PTZPort *port, PTZPortError code, const char *format, ...) G_GNUC_PRINTF (3, 4);

// Forgets the cause recorded on PORT; the GError-taking functions call it
// before they call a slot, so an old cause never describes a new failure.
void port_clear_failure (PTZPort *port);

// Whether a cause is recorded on PORT: how a slot that returns nothing
// (config) tells a refusal.
bool port_has_failure (PTZPort *port);

// Moves the cause recorded on PORT into ERROR; without one, ERROR says
// that OPERATION failed.  The record is swapped atomically, so a cause
// recorded from another thread is never freed twice; which call it
// describes is the caller's affair, as a port is driven by one thread at
// a time.
void port_take_failure (PTZPort *port, const char *operation, GError **error);

} // namespace ptz
