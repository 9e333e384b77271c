/*
 * Turns failed attempts into two limits for a source: a time until which it is shut out and an
 * allowance that refills. The methods reach a source's record through entry (), which also marks
 * it as just seen and forgets failures that are old enough. may_judge () takes nothing from the
 * allowance; failed () does, so the caller must report each wrong digest.
 */
#include "auth_backoff.h"

#include <algorithm>

namespace portserver {

AuthBackoff::Entry &AuthBackoff::entry (const std::string &source, gint64 now_us)
{
  auto found = sources_.find (source);
  if (found == sources_.end ()) {
    // The second test keeps a max_sources of 0 from erasing in an empty map.
    if (sources_.size () >= policy_.max_sources && !sources_.empty ()) {
      const auto oldest = std::min_element (sources_.begin (), sources_.end (),
                                            [] (const auto &a, const auto &b) {
                                              return a.second.last_seen_us < b.second.last_seen_us;
                                            });
      sources_.erase (oldest);
    }
    Entry fresh;
    fresh.digests = policy_.digests_per_second;
    fresh.refilled_us = now_us;
    found = sources_.emplace (source, fresh).first;
  }
  Entry &e = found->second;
  e.last_seen_us = now_us;
  if (e.failures > 0 && now_us - e.last_failure_us >= policy_.quiet_us) {
    e.failures = 0;
    e.shut_until_us = 0;
  }
  return e;
}

gint64 AuthBackoff::wait_us (const std::string &source, gint64 now_us)
{
  // An unknown source is answered without making an entry, so asking evicts nobody.
  const auto found = sources_.find (source);
  if (found == sources_.end ())
    return 0;
  return std::max<gint64> (0, entry (source, now_us).shut_until_us - now_us);
}

void AuthBackoff::refill (Entry &e, gint64 now_us) const
{
  const double rate = policy_.digests_per_second;
  // At 25 per second an empty allowance is back to 5 after 200 ms.
  e.digests = std::min (
      rate, e.digests + rate * static_cast<double> (now_us - e.refilled_us) / G_USEC_PER_SEC);
  e.refilled_us = now_us;
}

bool AuthBackoff::may_judge (const std::string &source, gint64 now_us)
{
  Entry &e = entry (source, now_us);
  refill (e, now_us);
  return e.digests >= 1.0;
}

gint64 AuthBackoff::failed (const std::string &source, gint64 now_us)
{
  Entry &e = entry (source, now_us);
  refill (e, now_us);
  e.digests = std::max (0.0, e.digests - 1.0);
  if (e.failures < G_MAXUINT)
    e.failures++;
  e.last_failure_us = now_us;
  if (e.failures <= policy_.free_failures)
    return 0;
  gint64 delay = policy_.first_delay_us;
  // By default the 4th failure costs 1 s, the 5th 2 s and the 8th 16 s; the 9th doubles to 32 s
  // and is cut to 30 s.
  for (guint step = policy_.free_failures + 1; step < e.failures && delay < policy_.ceiling_us;
       step++)
    delay *= 2;
  delay = std::min (delay, policy_.ceiling_us);
  e.shut_until_us = now_us + delay;
  return delay;
}

guint AuthBackoff::failures (const std::string &source, gint64 now_us)
{
  if (sources_.find (source) == sources_.end ())
    return 0;
  return entry (source, now_us).failures;
}

} // namespace portserver
