#include "ptz_log.h"

#include <cstdarg>

namespace ptz {

void log (int priority, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  vsyslog (priority, format, args);
  va_end (args);
}

void log_cause (int priority, const char *function, const char *call, int error)
{
  log (priority, "%s: %s: %s[%d]", function, call, g_strerror (error), error);
}

} // namespace ptz
