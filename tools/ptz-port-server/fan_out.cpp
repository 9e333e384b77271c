#include "fan_out.h"

#include <sys/socket.h>

#include <cerrno>

namespace portserver {

FanOut::~FanOut ()
{
  if (worker_ == nullptr)
    return;
  g_mutex_lock (&mutex_);
  stop_ = true;
  g_cond_signal (&wake_);
  g_mutex_unlock (&mutex_);
  g_thread_join (worker_);
  g_cond_clear (&wake_);
  g_cond_clear (&done_);
  g_mutex_clear (&mutex_);
}

bool FanOut::start_worker ()
{
  if (worker_ != nullptr)
    return true;
  if (worker_failed_)
    return false;
  if (g_get_num_processors () < 2) {
    worker_failed_ = true;
    return false;
  }
  g_mutex_init (&mutex_);
  g_cond_init (&wake_);
  g_cond_init (&done_);
  GError *error = nullptr;
  worker_ = g_thread_try_new ("ptz_fan_out", run_worker, this, &error);
  if (worker_ == nullptr) {
    // Not worth a log line: everything goes from the main thread, as it
    // would with fewer clients.
    g_clear_error (&error);
    g_cond_clear (&wake_);
    g_cond_clear (&done_);
    g_mutex_clear (&mutex_);
    worker_failed_ = true;
    return false;
  }
  return true;
}

void FanOut::send (const std::vector<int> &fds, const guint8 *data, gsize length,
                   std::vector<Result> &results)
{
  results.resize (fds.size ());
  fds_ = &fds;
  data_ = data;
  length_ = length;
  results_ = &results;
  next_.store (0, std::memory_order_relaxed);
  const bool shared = fds.size () >= kParallelFrom && start_worker ();
  if (shared) {
    g_mutex_lock (&mutex_);
    ++generation_;
    busy_ = true;
    g_cond_signal (&wake_);
    g_mutex_unlock (&mutex_);
  }
  take_turns ();
  if (shared) {
    g_mutex_lock (&mutex_);
    while (busy_)
      g_cond_wait (&done_, &mutex_);
    g_mutex_unlock (&mutex_);
  }
  fds_ = nullptr;
  data_ = nullptr;
  results_ = nullptr;
}

void FanOut::take_turns ()
{
  const std::vector<int> &fds = *fds_;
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
    g_mutex_lock (&self->mutex_);
    while (!self->stop_ && self->generation_ == seen)
      g_cond_wait (&self->wake_, &self->mutex_);
    if (self->stop_) {
      g_mutex_unlock (&self->mutex_);
      return nullptr;
    }
    seen = self->generation_;
    g_mutex_unlock (&self->mutex_);

    self->take_turns ();

    g_mutex_lock (&self->mutex_);
    self->busy_ = false;
    g_cond_signal (&self->done_);
    g_mutex_unlock (&self->mutex_);
  }
}

} // namespace portserver
