// A log line that a flood would repeat (a refused connection, dropped
// data): the first one goes out at once; the ones that follow within the
// interval are only counted, and the next line after it says how many
// there were.  One instance per kind of line.
#pragma once

#include <glib.h>

namespace ptz {

class LimitedLog {
public:
  explicit LimitedLog (guint interval_seconds = 5) : interval_us_ (static_cast<gint64> (interval_seconds) * G_USEC_PER_SEC) {}

  // Logs like ptz::log, or counts the line when one went out less than
  // the interval ago.  Returns whether it went out.
  bool log (int priority, const char *format, ...) G_GNUC_PRINTF (3, 4);

  // Lines counted and not yet reported.
  guint suppressed () const { return suppressed_; }

private:
  const gint64 interval_us_;
  gint64 last_us_ = 0;
  bool logged_once_ = false;
  guint suppressed_ = 0;
};

} // namespace ptz
