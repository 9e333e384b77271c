#include "modem_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "fd_watch.h"
#include "ptz_log.h"

namespace portserver {

namespace {

constexpr int kModemLines = TIOCM_RNG | TIOCM_DSR | TIOCM_CD | TIOCM_CTS;
// How often, and how long apart, the stop signal is sent before the
// waiter is given up: it may be between two waits when one arrives.
constexpr int kStopTries = 200;
constexpr gulong kStopTryMicroseconds = 1000;

void interrupt_wait (int) {}

// The handler only makes the wait return with EINTR.
void install_stop_handler ()
{
  static std::once_flag once;
  std::call_once (once, [] {
    struct sigaction action {};
    action.sa_handler = interrupt_wait;
    sigemptyset (&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait must return
    sigaction (SIGUSR2, &action, nullptr);
  });
}

} // namespace

ModemWait::ModemWait (int device_fd, std::function<void ()> on_change)
    : on_change_ (std::move (on_change))
{
  install_stop_handler ();
  device_fd_ = device_fd >= 0 ? fcntl (device_fd, F_DUPFD_CLOEXEC, 0) : -1;
  event_fd_ = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (device_fd_ < 0 || event_fd_ < 0) {
    failed_ = true;
    return;
  }
  event_watch_ = watch_fd (event_fd_, G_IO_IN, on_event, this);
  thread_ = std::thread ([this] { wait_loop (); });
}

ModemWait::~ModemWait ()
{
  if (thread_.joinable ()) {
    stop_ = true;
    for (int i = 0; i < kStopTries && !done_.load (); i++) {
      pthread_kill (thread_.native_handle (), SIGUSR2);
      g_usleep (kStopTryMicroseconds);
    }
    if (done_.load ()) {
      thread_.join ();
    } else {
      // A driver whose wait does not return to a signal: the thread and
      // its two descriptors are left to the end of the process rather
      // than stall the server.
      ptz::log (LOG_WARNING, "modem line waiter does not stop; leaving it");
      thread_.detach ();
      device_fd_ = -1;
      event_fd_ = -1;
    }
  }
  event_watch_.reset ();
  if (device_fd_ >= 0)
    close (device_fd_);
  if (event_fd_ >= 0)
    close (event_fd_);
}

void ModemWait::wait_loop ()
{
  while (!stop_.load ()) {
    if (ioctl (device_fd_, TIOCMIWAIT, kModemLines) != 0) {
      if (errno == EINTR)
        continue;
      failed_ = true;
    }
    const uint64_t one = 1;
    (void)!write (event_fd_, &one, sizeof one);
    if (failed_.load ())
      break;
  }
  done_ = true;
}

gboolean ModemWait::on_event (gint fd, GIOCondition, gpointer data)
{
  auto *self = static_cast<ModemWait *> (data);
  uint64_t count = 0;
  (void)!read (fd, &count, sizeof count);
  if (!self->failed ()) {
    self->on_change_ ();
    return G_SOURCE_CONTINUE;
  }
  // The owner drops a waiter that failed, maybe from this callback: the
  // source and the callback must not be its any more by then.
  self->event_watch_.release ();
  const std::function<void ()> on_change = self->on_change_;
  on_change ();
  return G_SOURCE_REMOVE;
}

} // namespace portserver
