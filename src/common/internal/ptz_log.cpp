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

} // namespace ptz
