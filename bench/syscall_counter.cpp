#include "syscall_counter.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

thread_local unsigned long calls = 0;

template <typename F> F next_function (const char *name)
{
  return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}

} // namespace

unsigned long ptzbench::syscalls () { return calls; }

extern "C" {
__attribute__ ((visibility ("default"))) ssize_t read (int fd, void *buffer, size_t count)
{
  static auto next = next_function<ssize_t (*) (int, void *, size_t)> ("read");
  ++calls;
  return next (fd, buffer, count);
}
__attribute__ ((visibility ("default"))) ssize_t write (int fd, const void *buffer, size_t count)
{
  static auto next = next_function<ssize_t (*) (int, const void *, size_t)> ("write");
  ++calls;
  return next (fd, buffer, count);
}
__attribute__ ((visibility ("default"))) ssize_t recv (int fd, void *buffer, size_t count,
                                                       int flags)
{
  static auto next = next_function<ssize_t (*) (int, void *, size_t, int)> ("recv");
  ++calls;
  return next (fd, buffer, count, flags);
}
__attribute__ ((visibility ("default"))) ssize_t send (int fd, const void *buffer, size_t count,
                                                       int flags)
{
  static auto next = next_function<ssize_t (*) (int, const void *, size_t, int)> ("send");
  ++calls;
  return next (fd, buffer, count, flags);
}
__attribute__ ((visibility ("default"))) int poll (struct pollfd *fds, nfds_t count, int timeout)
{
  static auto next = next_function<int (*) (struct pollfd *, nfds_t, int)> ("poll");
  ++calls;
  return next (fds, count, timeout);
}
__attribute__ ((visibility ("default"))) int
ppoll (struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
  static auto next = next_function<int (*) (struct pollfd *, nfds_t, const struct timespec *,
                                            const sigset_t *)> ("ppoll");
  ++calls;
  return next (fds, count, timeout, mask);
}
__attribute__ ((visibility ("default"))) int select (int count, fd_set *r, fd_set *w, fd_set *e,
                                                     struct timeval *timeout)
{
  static auto next
      = next_function<int (*) (int, fd_set *, fd_set *, fd_set *, struct timeval *)> ("select");
  ++calls;
  return next (count, r, w, e, timeout);
}
} // extern "C"
