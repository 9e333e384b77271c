// Failed authentications counted per source address, so that a key cannot
// be guessed online.  Up to free_failures failures cost nothing; each one
// after that shuts the source out for a delay that doubles from
// first_delay_us up to ceiling_us.  A source quiet for quiet_us starts
// from nothing again.  Apart from that, a source's digests are judged
// only while it has failed fewer than digests_per_second times in about
// the last second (a bucket of that many, refilled evenly, that each
// failure empties by one), so that many connections opened at once cannot
// try many keys; right digests cost nothing, so a client that reconnects
// often is never slowed.
// Other sources are never slowed: every source has its own entry.
//
// The table holds at most max_sources entries; a new source beyond that
// replaces the one heard from least recently.  Times come from the caller
// (monotonic microseconds), so the curve is tested without waiting.
#pragma once

#include <glib.h>

#include <map>
#include <string>

namespace portserver {

struct BackoffPolicy {
  guint free_failures = 3;
  gint64 first_delay_us = G_USEC_PER_SEC;
  gint64 ceiling_us = 30 * G_USEC_PER_SEC;
  gint64 quiet_us = 60 * G_USEC_PER_SEC;
  guint digests_per_second = 25;
  gsize max_sources = 1024;
};

class AuthBackoff {
public:
  explicit AuthBackoff (const BackoffPolicy &policy = BackoffPolicy ()) : policy_ (policy) {}

  // Microseconds SOURCE must still wait before its next exchange; 0 when
  // it may go on.
  gint64 wait_us (const std::string &source, gint64 now_us);
  // Whether a digest of SOURCE may be judged now.
  bool may_judge (const std::string &source, gint64 now_us);
  // Counts a failed authentication of SOURCE and takes it from its
  // allowance; returns the delay it has from now on (0 while its failures
  // are still free).
  gint64 failed (const std::string &source, gint64 now_us);
  // Failures of SOURCE that count now.
  guint failures (const std::string &source, gint64 now_us);

  const BackoffPolicy &policy () const { return policy_; }
  gsize size () const { return sources_.size (); }

private:
  struct Entry {
    guint failures = 0;
    gint64 last_failure_us = 0;
    gint64 shut_until_us = 0;
    double digests = 0; // allowance left
    gint64 refilled_us = 0;
    gint64 last_seen_us = 0;
  };

  // The entry of SOURCE, made when missing, with its failures decayed.
  Entry &entry (const std::string &source, gint64 now_us);
  void refill (Entry &e, gint64 now_us) const;

  BackoffPolicy policy_;
  std::map<std::string, Entry> sources_;
};

} // namespace portserver
