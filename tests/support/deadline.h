// Deadlines and elapsed time on the monotonic clock, for the fixtures'
// waiting loops and the tests' bounds on how long a call took.
#pragma once

#include <chrono>

namespace ptztest {

using Clock = std::chrono::steady_clock;

// The point TIMEOUT_MS from now.
inline Clock::time_point deadline_after (int timeout_ms)
{
  return Clock::now () + std::chrono::milliseconds (timeout_ms);
}

// Milliseconds from now to DEADLINE, 0 once it has passed: a poll () time-out.
inline int ms_left (Clock::time_point deadline)
{
  const auto left
      = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ()).count ();
  return left > 0 ? static_cast<int> (left) : 0;
}

// Whole milliseconds, and seconds, since START.
inline long ms_since (Clock::time_point start)
{
  return static_cast<long> (
      std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now () - start).count ());
}

inline double seconds_since (Clock::time_point start)
{
  return std::chrono::duration<double> (Clock::now () - start).count ();
}

} // namespace ptztest
