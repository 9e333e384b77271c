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

std::string hex (const guint8 *bytes, size_t count)
{
  std::string out;
  char two[4];
  for (size_t i = 0; i < count; i++) {
    std::snprintf (two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    out += two;
  }
  return out;
}

} // namespace headsim
