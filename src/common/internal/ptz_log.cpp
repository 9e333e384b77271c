#include "ptz_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace ptz {

namespace {

// The GLib level of a syslog priority.  Every message goes out at INFO
// (DEBUG for LOG_DEBUG): GLib's default writer shows those only when
// G_MESSAGES_DEBUG names "ptzport", so programs that copy the system log
// to standard error (ptzport does, with LOG_PERROR) do not print each
// line twice, and a failure the library reports and survives never
// aborts a program that made warnings fatal (G_DEBUG=fatal-warnings, the
// GLib test harness).  The syslog priority itself travels in the field
// PTZPORT_PRIORITY, for writers that want it.
GLogLevelFlags glib_level (int priority)
{
  return LOG_PRI (priority) == LOG_DEBUG ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_INFO;
}

} // namespace

void log (int priority, const char *format, ...)
{
  // A caller names the cause of a failed call after logging it: errno
  // stays as it was.
  const int saved_errno = errno;
  va_list args;
  va_start (args, format);
  gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  syslog (priority, "%s", text);

  // The same line in GLib's structured log, for the writers a program
  // installs (journald, a Python logging bridge).
  char priority_text[4];
  snprintf (priority_text, sizeof priority_text, "%d", LOG_PRI (priority));
  const GLogField fields[] = {
    { "GLIB_DOMAIN", "ptzport", -1 },
    { "MESSAGE", text, -1 },
    { "PTZPORT_PRIORITY", priority_text, -1 },
  };
  g_log_structured_array (glib_level (priority), fields, G_N_ELEMENTS (fields));
  g_free (text);
  errno = saved_errno;
}

void log_cause (int priority, const char *function, const char *call, int error)
{
  log (priority, "%s: %s: %s[%d]", function, call, g_strerror (error), error);
}

} // namespace ptz
