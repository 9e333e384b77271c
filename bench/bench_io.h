// Blocking transfers for the raw baselines of the bench programs, their
// clock, and the time limit every blocking call of a bench runs under.
#pragma once

#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ptzbench {

// A pseudo-terminal whose slave passes every byte unchanged (raw mode),
// as the device side of a bench; NAME, when given, receives the slave's
// path and must hold 64 bytes.  False, with errno set, when none opened.
inline bool open_raw_pty (int *master, int *slave, char *name = nullptr)
{
  if (openpty (master, slave, name, nullptr, nullptr) != 0)
    return false;
  termios raw {};
  tcgetattr (*slave, &raw);
  cfmakeraw (&raw);
  tcsetattr (*slave, TCSANOW, &raw);
  return true;
}

// The processors this process may run on, in order.
inline std::vector<int> allowed_processors ()
{
  std::vector<int> cpus;
  cpu_set_t allowed;
  if (sched_getaffinity (0, sizeof allowed, &allowed) != 0)
    return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET (cpu, &allowed))
      cpus.push_back (cpu);
  return cpus;
}

// Keeps the calling thread on processor CPU; nothing for -1.  False when
// the kernel refused.
inline bool pin_thread (int cpu)
{
  if (cpu < 0)
    return true;
  cpu_set_t one;
  CPU_ZERO (&one);
  CPU_SET (cpu, &one);
  return sched_setaffinity (0, sizeof one, &one) == 0;
}

// The time of CLOCK in nanoseconds, as the rates and ratios want it.
inline double clock_ns (clockid_t clock)
{
  timespec t {};
  clock_gettime (clock, &t);
  return static_cast<double> (t.tv_sec) * 1e9 + static_cast<double> (t.tv_nsec);
}

// A bound on the blocking calls a thread makes while one is in scope.  A
// watchdog thread interrupts the thread with a signal once the limit has
// passed, and again every 20 ms until the limit leaves scope, so that a
// call that had not yet begun at the first signal is interrupted too; the
// calls return EINTR and the bench gives up with an error.  The calls
// themselves stay the plain blocking ones that the baselines measure:
// entering and leaving a limit is two stores to the thread's own slot,
// no lock and no system call.
class TimeLimit {
public:
  explicit TimeLimit (int milliseconds) : slot_ (own_slot ()), outer_ (slot_.deadline_ns.load ())
  {
    const std::int64_t deadline = now_ns () + std::int64_t (milliseconds) * 1000000;
    slot_.deadline_ns.store (outer_ != 0 ? std::min (outer_, deadline) : deadline);
  }
  ~TimeLimit () { slot_.deadline_ns.store (outer_); }
  TimeLimit (const TimeLimit &) = delete;
  TimeLimit &operator= (const TimeLimit &) = delete;

  // True once the limit has passed.
  bool expired () const { return now_ns () >= slot_.deadline_ns.load (); }

private:
  // One per thread that ever took a limit, listed for the watchdog while
  // the thread lives.
  struct Slot {
    Slot () : thread (pthread_self ())
    {
      Watchdog &dog = watchdog ();
      const std::lock_guard<std::mutex> hold (dog.mutex);
      dog.slots.push_back (this);
    }
    ~Slot ()
    {
      Watchdog &dog = watchdog ();
      const std::lock_guard<std::mutex> hold (dog.mutex);
      dog.slots.erase (std::find (dog.slots.begin (), dog.slots.end (), this));
    }
    const pthread_t thread;
    std::atomic<std::int64_t> deadline_ns { 0 }; // 0: no limit in scope
  };

  struct Watchdog {
    std::mutex mutex;
    std::vector<Slot *> slots;
  };

  static std::int64_t now_ns ()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now ().time_since_epoch ())
        .count ();
  }

  static void on_signal (int) {}

  static Slot &own_slot ()
  {
    thread_local Slot slot;
    return slot;
  }

  // Installs the signal's handler, without SA_RESTART so that a blocking
  // call returns EINTR, and starts the watchdog, once per program.
  static Watchdog &watchdog ()
  {
    static Watchdog *dog = [] {
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset (&action.sa_mask);
      sigaction (SIGUSR2, &action, nullptr);
      auto *made = new Watchdog;
      std::thread ([made] {
        for (;;) {
          std::this_thread::sleep_for (std::chrono::milliseconds (20));
          const std::int64_t now = now_ns ();
          const std::lock_guard<std::mutex> hold (made->mutex);
          for (Slot *slot : made->slots) {
            const std::int64_t deadline = slot->deadline_ns.load ();
            if (deadline != 0 && now >= deadline)
              pthread_kill (slot->thread, SIGUSR2);
          }
        }
      }).detach ();
      return made;
    }();
    return *dog;
  }

  Slot &slot_;
  const std::int64_t outer_;
};

// The limit the benches give one blocking step (a message, a piece of a
// transfer, a handshake): far above any step of a working run, even on a
// loaded machine.
constexpr int kStepLimitMs = 10000;

// Reads exactly LENGTH bytes; false on end of file, an error or an
// interruption (a passed time limit).
inline bool read_all (int fd, void *buffer, size_t length)
{
  const TimeLimit limit (kStepLimitMs);
  auto *bytes = static_cast<unsigned char *> (buffer);
  while (length > 0) {
    const ssize_t got = read (fd, bytes, length);
    if (got <= 0)
      return false;
    bytes += got;
    length -= static_cast<size_t> (got);
  }
  return true;
}

// Writes exactly LENGTH bytes; false on an error or an interruption.
inline bool write_all (int fd, const void *buffer, size_t length)
{
  const TimeLimit limit (kStepLimitMs);
  const auto *bytes = static_cast<const unsigned char *> (buffer);
  while (length > 0) {
    const ssize_t put = write (fd, bytes, length);
    if (put <= 0)
      return false;
    bytes += put;
    length -= static_cast<size_t> (put);
  }
  return true;
}

} // namespace ptzbench
