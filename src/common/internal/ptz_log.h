// One logging entry for every unit: messages go to the system log.
#pragma once

#include <glib.h>
#include <syslog.h>

// GLib's precondition warnings name the failing function with G_STRFUNC,
// which C++ compilers spell as the whole signature; drivers and logs
// expect the plain C name.
#undef G_STRFUNC
#define G_STRFUNC ((const char *) (__func__))

namespace ptz {

// Sends one message to syslog at PRIORITY (LOG_ERR, LOG_WARNING, LOG_INFO).
void log (int priority, const char *format, ...) G_GNUC_PRINTF (2, 3);

// The cause of a failed system call, as a line of its own after the
// message that says what failed: "FUNCTION: CALL: <strerror>[<errno>]".
void log_cause (int priority, const char *function, const char *call, int error);

// A text for a log line; "(null)" stands for an absent one.
inline const char *text_or_null (const char *text)
{
  return text ? text : "(null)";
}

} // namespace ptz
