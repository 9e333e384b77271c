/*
 * Writes one message to standard error as a fixed prefix, the formatted text and a closing
 * newline.
 */
#include "sim_log.h"

#include <cstdarg>
#include <cstdio>

namespace headsim {

bool verbose = false;

void log_line (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  std::fprintf (stderr, "ptz-head-sim: ");
  std::vfprintf (stderr, format, args);
  std::fputc ('\n', stderr);
  va_end (args);
}

} // namespace headsim
