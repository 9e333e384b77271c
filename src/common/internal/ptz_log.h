// One logging entry for every unit: messages go to the system log.
#pragma once

#include <glib.h>
#include <syslog.h>

namespace ptz {

// Sends one message to syslog at PRIORITY (LOG_ERR, LOG_WARNING, LOG_INFO).
void log (int priority, const char *format, ...) G_GNUC_PRINTF (2, 3);

} // namespace ptz
