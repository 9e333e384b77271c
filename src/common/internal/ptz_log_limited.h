// A log line that a flood would repeat (a refused connection, dropped
// data): the first ones go out at once; the ones that follow within the
// interval are only counted, and the next line after it says how many
// there were.  One instance per kind of line; an instance may be shared
// by threads.
#pragma once

#include <glib.h>

#include <mutex>

namespace ptz {

class LimitedLog {
public:
  // BURST lines go out per INTERVAL_SECONDS before the rest are counted:
  // 1 for lines a flood repeats, more for lines that an ordinary client
  // also writes (a connection accepted and closed).
  explicit LimitedLog (guint interval_seconds = 5, guint burst = 1)
      : interval_us_ (static_cast<gint64> (interval_seconds) * G_USEC_PER_SEC),
        burst_ (burst > 0 ? burst : 1)
  {}

  // Logs like ptz::log, or counts the line when the interval's lines have
  // gone out already.  Returns whether it went out.
  bool log (int priority, const char *format, ...) G_GNUC_PRINTF (3, 4);

  // Lines counted and not yet reported.
  guint suppressed () const;

private:
  const gint64 interval_us_;
  const guint burst_;
  mutable std::mutex mutex_;
  gint64 window_start_us_ = 0;
  guint sent_in_window_ = 0;
  bool logged_once_ = false;
  guint suppressed_ = 0;
};

} // namespace ptz

// A line that a peer can cause once per message (a malformed or
// unexpected answer, a time-out, a refusal), logged through a limit of its
// own at this place in the code: up to 16 lines per 5 s go out, then they
// are counted.  The burst keeps the lines of ordinary failures whole.
#define PTZ_LOG_LIMITED(priority, ...)                                                             \
  do {                                                                                             \
    static ::ptz::LimitedLog ptz_log_limit_ (5, 16);                                               \
    ptz_log_limit_.log ((priority), __VA_ARGS__);                                                  \
  } while (0)
