// Sends one device message to many sockets with two threads.
//
// Relaying one device read to N clients costs N sends, and each send on
// a TCP socket runs the kernel's whole transmit path and wakes the peer:
// with a few hundred clients the last one gets its copy a millisecond
// after the first.  Past kParallelFrom sockets, a second thread takes
// sockets from the same list while the main loop's thread sends too, so
// that the fan-out ends in about half the time on a machine with a
// processor to spare; below it, waking the thread would cost more than it
// saves.
//
// Only the send itself runs in the thread.  The caller hands over plain
// descriptors and the bytes, and gets back what each send returned; it
// deals with the results (a partial send queued, a failed client closed)
// in its own thread, after send () returns, when the thread no longer
// touches any of them.  A machine with one processor, or a thread that
// cannot start, sends everything in the caller's thread.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace portserver {

class FanOut {
public:
  static constexpr size_t kParallelFrom = 16;

  // What one send returned: bytes sent, or -1 and its errno.
  struct Result {
    ssize_t sent;
    int error;
  };

  FanOut () = default;
  ~FanOut ();
  FanOut (const FanOut &) = delete;
  FanOut &operator= (const FanOut &) = delete;

  // Sends DATA to each of FDS (non-blocking, no SIGPIPE), one result per
  // descriptor in RESULTS, in the order of FDS.  The descriptors stay open
  // until it returns.
  void send (const std::vector<int> &fds, const guint8 *data, gsize length,
             std::vector<Result> &results);

private:
  static gpointer run_worker (gpointer self);
  bool start_worker ();
  // Sends to the descriptors not taken yet, one at a time, until none are
  // left.
  void take_turns ();

  GThread *worker_ = nullptr;
  bool worker_failed_ = false;
  // Standard locks rather than GLib's, whose futexes the thread
  // sanitizer cannot follow.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Under mutex_: a new job for the worker, the worker inside one, stop.
  guint64 generation_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  // The job; set before generation_ changes, read by both threads.
  const std::vector<int> *fds_ = nullptr;
  const guint8 *data_ = nullptr;
  gsize length_ = 0;
  std::vector<Result> *results_ = nullptr;
  std::atomic<size_t> next_ { 0 };
};

} // namespace portserver
