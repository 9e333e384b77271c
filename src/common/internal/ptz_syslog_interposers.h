// The system-log entry points for a program that keeps the libraries'
// messages to itself instead of sending them to the machine's log: the
// tests record them, the loopback demo shows them, the fuzz targets drop
// them.  Shared by those programs; the libraries never include it.
//
// The libraries call syslog () (or, with _FORTIFY_SOURCE, __syslog_chk ());
// a program that defines these symbols itself gets every call.  Expand
//
//   PTZ_DEFINE_SYSLOG_INTERPOSERS (sink)
//
// once in one source file of the program, at file scope, after declaring
// `void sink (int priority, const char *format, va_list args)` with a
// printf format attribute on (2, 0).
#pragma once

#include <syslog.h>

#include <cstdarg>

#define PTZ_DEFINE_SYSLOG_INTERPOSERS(sink)                                                        \
  extern "C" {                                                                                     \
  void __vsyslog_chk (int priority, int flag, const char *format, va_list args)                    \
      __attribute__ ((format (printf, 3, 0)));                                                     \
  void __syslog_chk (int priority, int flag, const char *format, ...)                              \
      __attribute__ ((format (printf, 3, 4)));                                                     \
                                                                                                   \
  __attribute__ ((visibility ("default"))) void vsyslog (int priority, const char *format,         \
                                                         va_list args)                             \
  {                                                                                                \
    sink (priority, format, args);                                                                 \
  }                                                                                                \
                                                                                                   \
  __attribute__ ((visibility ("default"))) void syslog (int priority, const char *format, ...)     \
  {                                                                                                \
    va_list args;                                                                                  \
    va_start (args, format);                                                                       \
    sink (priority, format, args);                                                                 \
    va_end (args);                                                                                 \
  }                                                                                                \
                                                                                                   \
  __attribute__ ((visibility ("default"))) void __vsyslog_chk (int priority, int,                  \
                                                               const char *format, va_list args)   \
  {                                                                                                \
    sink (priority, format, args);                                                                 \
  }                                                                                                \
                                                                                                   \
  __attribute__ ((visibility ("default"))) void __syslog_chk (int priority, int,                   \
                                                              const char *format, ...)             \
  {                                                                                                \
    va_list args;                                                                                  \
    va_start (args, format);                                                                       \
    sink (priority, format, args);                                                                 \
    va_end (args);                                                                                 \
  }                                                                                                \
  }
