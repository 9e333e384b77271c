/*
 * Replaces C library I/O functions with wrappers that add one to a per-thread counter and then
 * forward the call unchanged. A wrapper looks up the library's definition on its first use and
 * keeps the pointer in a static of its own, so later calls cost an increment and an indirect call.
 * Nothing runs after the forwarded call, so its result and errno reach the caller as the library
 * left them. The counter is never reset, so a measurement is the difference between two readings
 * taken on the same thread.
 */
#include "syscall_counter.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Being thread-local, it needs no lock or atomic, and a new thread starts from zero. Calls made by
// a helper thread do not show in the reading of the thread that started it.
thread_local unsigned long calls = 0;

// F must match the library function's exact signature, because the cast turns an untyped address
// into a callable pointer and the compiler cannot check it.
template <typename F> F next_function (const char *name)
{
  // RTLD_NEXT searches the objects after this one in the lookup order. A default lookup could
  // return the wrapper itself, which would then call itself without end.
  return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}

} // namespace

// Readings of 10 before a piece of work and 14 after it mean four counted calls, failed ones
// included, since the increment comes before the forwarding.
unsigned long ptzbench::syscalls () { return calls; }

// Each interposer counts the call and passes it to the C library's own
// definition, found once.
#define PTZ_COUNTED(ret, name, params, args)                                                       \
  __attribute__ ((visibility ("default"))) ret name params                                         \
  {                                                                                                \
    static auto next = next_function<ret (*) params> (#name);                                      \
    ++calls;                                                                                       \
    return next args;                                                                              \
  }

extern "C" {
// C linkage keeps these names unmangled, so they match the library's symbols. The count is per
// call, not per byte or buffer: one writev of three buffers adds one.
PTZ_COUNTED (ssize_t, read, (int fd, void *buffer, size_t count), (fd, buffer, count))
PTZ_COUNTED (ssize_t, write, (int fd, const void *buffer, size_t count), (fd, buffer, count))
PTZ_COUNTED (ssize_t, readv, (int fd, const struct iovec *vector, int count), (fd, vector, count))
PTZ_COUNTED (ssize_t, writev, (int fd, const struct iovec *vector, int count), (fd, vector, count))
PTZ_COUNTED (ssize_t, recv, (int fd, void *buffer, size_t count, int flags),
             (fd, buffer, count, flags))
PTZ_COUNTED (ssize_t, send, (int fd, const void *buffer, size_t count, int flags),
             (fd, buffer, count, flags))
PTZ_COUNTED (ssize_t, recvfrom,
             (int fd, void *buffer, size_t count, int flags, struct sockaddr *from,
              socklen_t *length),
             (fd, buffer, count, flags, from, length))
PTZ_COUNTED (ssize_t, sendto,
             (int fd, const void *buffer, size_t count, int flags, const struct sockaddr *to,
              socklen_t length),
             (fd, buffer, count, flags, to, length))
PTZ_COUNTED (ssize_t, recvmsg, (int fd, struct msghdr *message, int flags), (fd, message, flags))
PTZ_COUNTED (ssize_t, sendmsg, (int fd, const struct msghdr *message, int flags),
             (fd, message, flags))
PTZ_COUNTED (int, poll, (struct pollfd * fds, nfds_t count, int timeout), (fds, count, timeout))
PTZ_COUNTED (int, ppoll,
             (struct pollfd * fds, nfds_t count, const struct timespec *timeout,
              const sigset_t *mask),
             (fds, count, timeout, mask))
PTZ_COUNTED (int, select, (int count, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout),
             (count, r, w, e, timeout))
PTZ_COUNTED (int, pselect,
             (int count, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
              const sigset_t *mask),
             (count, r, w, e, timeout, mask))
PTZ_COUNTED (int, epoll_wait, (int epfd, struct epoll_event *events, int count, int timeout),
             (epfd, events, count, timeout))
PTZ_COUNTED (int, epoll_pwait,
             (int epfd, struct epoll_event *events, int count, int timeout, const sigset_t *mask),
             (epfd, events, count, timeout, mask))
PTZ_COUNTED (int, epoll_ctl, (int epfd, int op, int fd, struct epoll_event *event),
             (epfd, op, fd, event))
PTZ_COUNTED (ssize_t, __read_chk, (int fd, void *buffer, size_t count, size_t size),
             (fd, buffer, count, size))
PTZ_COUNTED (ssize_t, __recv_chk, (int fd, void *buffer, size_t count, size_t size, int flags),
             (fd, buffer, count, size, flags))
PTZ_COUNTED (ssize_t, __recvfrom_chk,
             (int fd, void *buffer, size_t count, size_t size, int flags, struct sockaddr *from,
              socklen_t *length),
             (fd, buffer, count, size, flags, from, length))
PTZ_COUNTED (int, __poll_chk, (struct pollfd * fds, nfds_t count, int timeout, size_t size),
             (fds, count, timeout, size))
} // extern "C"
