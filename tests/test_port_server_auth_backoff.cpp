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
  EXPECT_TRUE (table.take_digest ("192.0.2.2", now));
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

TEST (AuthBackoff, AtMostTheAllowanceOfDigestsPerSecond)
{
  AuthBackoff table;
  const gint64 start = 1000 * kSecond;
  int taken = 0;
  // Ten seconds of a digest every millisecond.
  for (gint64 now = start; now < start + 10 * kSecond; now += 1000)
    taken += table.take_digest ("192.0.2.1", now) ? 1 : 0;
  EXPECT_GE (taken, 25 * 10);
  EXPECT_LE (taken, 25 * 10 + 25);
  EXPECT_TRUE (table.take_digest ("192.0.2.9", start + 10 * kSecond));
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
