// The head simulator's own log: lines on standard error, and the hex form
// every frame is shown in.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "ptz_hex.h"

namespace headsim {

// Every frame received and sent is logged too (--verbose).
extern bool verbose;

void log_line (const char *format, ...) G_GNUC_PRINTF (1, 2);

// "FF 01 00 51": upper-case hex words separated by single spaces.
inline std::string hex (const guint8 *bytes, size_t count) { return ptz::hex_words (bytes, count); }
inline std::string hex (const std::vector<guint8> &bytes)
{
  return hex (bytes.data (), bytes.size ());
}

} // namespace headsim
