/*
 * Formats bytes as spaced upper-case hex, reserving three characters a byte: two digits and a
 * separator.
 */
#include "ptz_hex.h"

#include <cstdio>

namespace ptz {

std::string hex_words (const guint8 *bytes, size_t count)
{
  std::string out;
  out.reserve (count * 3);
  char two[4];
  for (size_t i = 0; i < count; i++) {
    std::snprintf (two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    out += two;
  }
  return out;
}

} // namespace ptz
