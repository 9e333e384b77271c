/*
 * Limits repeated log lines by a window that opens with a line sent, not on a fixed clock grid.
 * The mutex is held through the syslog call.
 */
#include "ptz_log_limited.h"

#include <syslog.h>

#include <cstdarg>

#include "ptz_raii.h"

namespace ptz {

bool LimitedLog::log (int priority, const char *format, ...)
{
  const gint64 now = g_get_monotonic_time ();
  std::lock_guard<std::mutex> guard (mutex_);
  const bool window_open = logged_once_ && now - window_start_us_ < interval_us_;
  if (window_open && sent_in_window_ >= burst_) {
    suppressed_++;
    return false;
  }
  va_list args;
  va_start (args, format);
  GCharPtr line (g_strdup_vprintf (format, args));
  va_end (args);
  // With burst 1 and 5 s, lines at 0, 1, 2 and 7 s send the first and last, which adds "2 more
  // like it in the last 7 s".
  if (suppressed_ > 0)
    syslog (priority, "%s (%u more like it in the last %" G_GINT64_FORMAT " s)", line.get (),
            suppressed_, (now - window_start_us_) / G_USEC_PER_SEC);
  else
    syslog (priority, "%s", line.get ());
  if (!window_open) {
    window_start_us_ = now;
    sent_in_window_ = 0;
  }
  sent_in_window_++;
  logged_once_ = true;
  suppressed_ = 0;
  return true;
}

guint LimitedLog::suppressed () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return suppressed_;
}

} // namespace ptz
