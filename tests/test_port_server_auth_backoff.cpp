// The per-address table of failed authentications of ptz-port-server,
// driven with times of its own: the back-off curve, its decay after a
// quiet period, the digest allowance, and that no source slows another.
#include <gtest/gtest.h>

#include "auth_backoff.h"

namespace {

using portserver::AuthBackoff;
using portserver::BackoffPolicy;

constexpr gint64 kSecond = G_USEC_PER_SEC;

// Delay after each failure with the default policy: three free ones,
// then 1 s doubling to the 30 s ceiling.
TEST (AuthBackoff, DelayDoublesFromTheFourthFailureUpToTheCeiling)
{
  AuthBackoff table;
  const gint64 expected[] = { 0, 0, 0, 1, 2, 4, 8, 16, 30, 30, 30 };
  gint64 now = 1000 * kSecond;
  for (gint64 seconds : expected) {
    EXPECT_EQ (table.failed ("192.0.2.1", now), seconds * kSecond);
    EXPECT_EQ (table.wait_us ("192.0.2.1", now), seconds * kSecond);
    now += seconds * kSecond + 1;
    EXPECT_EQ (table.wait_us ("192.0.2.1", now), 0);
  }
  EXPECT_EQ (table.failures ("192.0.2.1", now), 11u);
  // Another address is not slowed at all.
  EXPECT_EQ (table.wait_us ("192.0.2.2", now), 0);
  EXPECT_TRUE (table.may_judge ("192.0.2.2", now));
}

TEST (AuthBackoff, FailuresDecayAfterAQuietPeriod)
{
  AuthBackoff table;
  gint64 now = 1000 * kSecond;
  for (int i = 0; i < 5; i++)
    table.failed ("192.0.2.1", now);
  EXPECT_EQ (table.wait_us ("192.0.2.1", now), 2 * kSecond);
  now += table.policy ().quiet_us - 1;
  EXPECT_EQ (table.failures ("192.0.2.1", now), 5u);
  now += 1;
  EXPECT_EQ (table.failures ("192.0.2.1", now), 0u);
  EXPECT_EQ (table.failed ("192.0.2.1", now), 0);
}

// Wrong digests are judged at most 25 a second, even with the back-off
// out of the way; right ones cost nothing.
TEST (AuthBackoff, AtMostTheAllowanceOfWrongDigestsPerSecond)
{
  BackoffPolicy policy;
  policy.free_failures = G_MAXUINT;
  AuthBackoff table (policy);
  const gint64 start = 1000 * kSecond;
  int judged = 0;
  // Ten seconds of a wrong digest every millisecond.
  for (gint64 now = start; now < start + 10 * kSecond; now += 1000)
    if (table.may_judge ("192.0.2.1", now)) {
      judged++;
      table.failed ("192.0.2.1", now);
    }
  EXPECT_GE (judged, 25 * 10);
  EXPECT_LE (judged, 25 * 10 + 25);
  EXPECT_TRUE (table.may_judge ("192.0.2.9", start + 10 * kSecond));
  // Right digests (judged, not failed) leave the allowance alone.
  for (int i = 0; i < 1000; i++)
    EXPECT_TRUE (table.may_judge ("192.0.2.8", start + i));
}

TEST (AuthBackoff, TableStaysWithinItsSize)
{
  BackoffPolicy policy;
  policy.max_sources = 8;
  AuthBackoff table (policy);
  for (int i = 0; i < 100; i++)
    table.failed ("192.0.2." + std::to_string (i), kSecond + i);
  EXPECT_EQ (table.size (), 8u);
  // The most recent ones are kept.
  EXPECT_EQ (table.failures ("192.0.2.99", 200 * kSecond / 100), 1u);
}

} // namespace
