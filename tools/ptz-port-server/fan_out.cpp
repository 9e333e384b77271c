/*
 * Splits one list of sends between the calling thread and a lasting worker, each drawing its next
 * index from an atomic counter. send () publishes the job under mutex_, wakes the worker through
 * generation_ and sends too. It clears the job only once busy_ is false.
 */
#include "fan_out.h"

#include <sys/socket.h>

#include <cerrno>

namespace portserver {

FanOut::~FanOut ()
{
  if (worker_ == nullptr)
    return;
  {
    std::lock_guard<std::mutex> hold (mutex_);
    stop_ = true;
  }
  wake_.notify_one ();
  g_thread_join (worker_);
}

bool FanOut::start_worker ()
{
  if (worker_ != nullptr)
    return true;
  if (worker_failed_)
    return false;
  GError *error = nullptr;
  if (g_get_num_processors () >= 2)
    worker_ = g_thread_try_new ("ptz_fan_out", run_worker, this, &error);
  // No log line when it cannot start: everything goes from the main
  // thread, as it would with fewer clients.
  g_clear_error (&error);
  // One processor counts as a failure too, so later sends skip the attempt.
  worker_failed_ = worker_ == nullptr;
  return !worker_failed_;
}

void FanOut::send (const std::vector<int> &fds, const guint8 *data, gsize length,
                   std::vector<Result> &results)
{
  results.resize (fds.size ());
  const bool shared = fds.size () >= kParallelFrom && start_worker ();
  {
    std::lock_guard<std::mutex> hold (mutex_);
    fds_ = &fds;
    data_ = data;
    length_ = length;
    results_ = &results;
    next_.store (0, std::memory_order_relaxed);
    if (shared) {
      ++generation_;
      busy_ = true;
    }
  }
  if (shared)
    wake_.notify_one ();
  take_turns ();
  std::unique_lock<std::mutex> hold (mutex_);
  // An exhausted list does not mean finished sends: the worker may still be in its last one, or
  // only now waking to read fds_.
  done_.wait (hold, [this] { return !busy_; });
  fds_ = nullptr;
  data_ = nullptr;
  results_ = nullptr;
}

void FanOut::take_turns ()
{
  const std::vector<int> &fds = *fds_;
  // Relaxed order is enough: the counter only has to give out each index once, and mutex_
  // publishes the job.
  for (size_t i = next_.fetch_add (1, std::memory_order_relaxed); i < fds.size ();
       i = next_.fetch_add (1, std::memory_order_relaxed)) {
    ssize_t sent;
    do
      sent = ::send (fds[i], data_, length_, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    (*results_)[i] = Result { sent, sent < 0 ? errno : 0 };
  }
}

gpointer FanOut::run_worker (gpointer data)
{
  auto *self = static_cast<FanOut *> (data);
  guint64 seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold (self->mutex_);
      // A first job posted before this wait is not lost: generation_ is then 1 while seen is 0.
      self->wake_.wait (hold, [&] { return self->stop_ || self->generation_ != seen; });
      if (self->stop_)
        return nullptr;
      seen = self->generation_;
    }
    self->take_turns ();
    {
      std::lock_guard<std::mutex> hold (self->mutex_);
      self->busy_ = false;
    }
    self->done_.notify_one ();
  }
}

} // namespace portserver
