#include "ptz_log_limited.h"

#include <syslog.h>

#include <cstdarg>

#include "ptz_raii.h"

namespace ptz {

bool LimitedLog::log (int priority, const char *format, ...)
{
  const gint64 now = g_get_monotonic_time ();
  if (logged_once_ && now - last_us_ < interval_us_) {
    suppressed_++;
    return false;
  }
  va_list args;
  va_start (args, format);
  GCharPtr line (g_strdup_vprintf (format, args));
  va_end (args);
  if (suppressed_ > 0)
    syslog (priority, "%s (%u more like it in the last %" G_GINT64_FORMAT " s)", line.get (),
            suppressed_, (now - last_us_) / G_USEC_PER_SEC);
  else
    syslog (priority, "%s", line.get ());
  logged_once_ = true;
  last_us_ = now;
  suppressed_ = 0;
  return true;
}

} // namespace ptz
