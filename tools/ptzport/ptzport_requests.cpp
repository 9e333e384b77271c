/*
 * Converts number words for the request parsers, leaving the output untouched on failure.
 */
#include "ptzport_requests.h"

#include <glib.h>

namespace ptzport {

bool parse_int (const std::string &text, long long minimum, long long maximum, long long &out)
{
  // The prefix is skipped here because GLib's converter refuses it.
  const bool hex = text.size () > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  gint64 value = 0;
  if (!g_ascii_string_to_signed (hex ? text.c_str () + 2 : text.c_str (), hex ? 16 : 10, minimum,
                                 maximum, &value, nullptr))
    return false;
  out = value;
  return true;
}

} // namespace ptzport
