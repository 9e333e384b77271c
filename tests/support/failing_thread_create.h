// Thread creation that fails while a test asks for it, as it does in a
// process out of memory or threads; otherwise the real pthread_create.
//
// Include this header in exactly one source file of a test binary: it
// defines pthread_create, which then takes the place of the C library's
// for the whole process.  Under a sanitizer the real one is the
// sanitizer's own interceptor, which must see every thread start; without
// one it is the C library's.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace ptztest {

// While true, every pthread_create fails with EAGAIN.
inline std::atomic<bool> threads_fail { false };

} // namespace ptztest

extern "C" int __interceptor_pthread_create (pthread_t *, const pthread_attr_t *,
                                             void *(*) (void *), void *) __attribute__ ((weak));

extern "C" int pthread_create (pthread_t *thread, const pthread_attr_t *attributes,
                               void *(*start) (void *), void *argument)
{
  if (ptztest::threads_fail)
    return EAGAIN;
  using Create = int (*) (pthread_t *, const pthread_attr_t *, void *(*) (void *), void *);
  static const Create real = __interceptor_pthread_create != nullptr
                                 ? __interceptor_pthread_create
                                 : reinterpret_cast<Create> (dlsym (RTLD_NEXT, "pthread_create"));
  return real != nullptr ? real (thread, attributes, start, argument) : EAGAIN;
}
