// What ptzport prints: one event per step, as readable lines with a hex
// dump and timings, or as JSON Lines (one object per line) for scripts.
#pragma once

#include <glib.h>

#include <string>
#include <variant>
#include <vector>

#include "ptz_hex.h"

namespace ptzport {

// std::monostate is JSON's null (shown as "(none)" in text).
using Value = std::variant<std::monostate, long long, double, bool, std::string>;

struct Field {
  std::string name;
  Value value;
};
using Fields = std::vector<Field>;

class Report {
public:
  explicit Report (bool json);

  // Milliseconds since the program started.
  double now_ms () const;

  // One step: STEP names it ("open", "write"...), FIELDS describe the
  // outcome, BYTES (may be empty) are dumped, STEP_MS is its duration
  // (negative: not timed).
  void event (const char *step, const Fields &fields, const guint8 *bytes = nullptr,
              size_t count = 0, double step_ms = -1);

  // A failure: one line on standard error naming what failed, and an
  // "error" event for JSON readers.
  void error (const char *what, const std::string &message);

private:
  bool json_;
  gint64 start_us_;
};

// "FF 01 00 51"
inline std::string hex_string (const guint8 *bytes, size_t count)
{
  return ptz::hex_words (bytes, count);
}
// A JSON string literal with the escapes JSON requires.
std::string json_quote (const std::string &text);

} // namespace ptzport
