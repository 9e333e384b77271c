/*
 * Turns each reported step into one output record, either a readable line with an optional hex
 * dump or a single JSON object. Both forms are built from the same list of fields, and differ in
 * how a value is turned into text. Times count from the construction of the Report, so it should
 * be created early. Events go to standard output and are flushed one by one, while failures also
 * go to standard error.
 */
#include "ptzport_report.h"

#include <cmath>
#include <cstdio>

namespace ptzport {
namespace {

// Infinity and NaN become null because JSON has no notation for them. The string case comes last,
// when the other alternatives have been ruled out, so std::get cannot throw there.
std::string json_value (const Value &value)
{
  if (std::holds_alternative<std::monostate> (value))
    return "null";
  if (const auto *integer = std::get_if<long long> (&value))
    return std::to_string (*integer);
  if (const auto *real = std::get_if<double> (&value)) {
    if (!std::isfinite (*real))
      return "null";
    char text[64];
    std::snprintf (text, sizeof text, "%.9g", *real);
    return text;
  }
  if (const auto *flag = std::get_if<bool> (&value))
    return *flag ? "true" : "false";
  return json_quote (std::get<std::string> (value));
}

// Handles the types that read differently in text, such as strings without quotes and shorter
// reals; integers and flags fall through to the JSON form.
std::string text_value (const Value &value)
{
  if (std::holds_alternative<std::monostate> (value))
    return "(none)";
  if (const auto *real = std::get_if<double> (&value)) {
    char text[64];
    std::snprintf (text, sizeof text, "%g", *real);
    return text;
  }
  if (const auto *text = std::get_if<std::string> (&value))
    return *text;
  return json_value (value);
}

// 16 bytes a line: offset, hex, printable characters.
void hex_dump (const guint8 *bytes, size_t count)
{
  for (size_t line = 0; line < count; line += 16) {
    std::printf ("               %04zx ", line);
    for (size_t i = 0; i < 16; i++) {
      if (line + i < count)
        std::printf (" %02x", bytes[line + i]);
      else
        std::printf ("   ");
    }
    std::printf ("  ");
    for (size_t i = 0; i < 16 && line + i < count; i++) {
      const guint8 c = bytes[line + i];
      std::putchar (c >= 0x20 && c < 0x7F ? c : '.');
    }
    std::putchar ('\n');
  }
}

} // namespace

std::string json_quote (const std::string &text)
{
  std::string out = "\"";
  for (const unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char escaped[8];
        std::snprintf (escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char> (c);
      }
    }
  }
  // Texts from devices or services need not be UTF-8; JSON must be.
  if (!g_utf8_validate (out.data (), static_cast<gssize> (out.size ()), nullptr)) {
    // Invalid bytes are replaced by the Unicode replacement character; the new string belongs to
    // this function and is freed after the copy.
    gchar *valid = g_utf8_make_valid (out.data (), static_cast<gssize> (out.size ()));
    out = valid;
    g_free (valid);
  }
  return out + "\"";
}

Report::Report (bool json) : json_ (json), start_us_ (g_get_monotonic_time ()) {}

// The clock is monotonic and counts microseconds, so a change of the system time does not disturb
// the timings.
double Report::now_ms () const { return (g_get_monotonic_time () - start_us_) / 1000.0; }

void Report::event (const char *step, const Fields &fields, const guint8 *bytes, size_t count,
                    double step_ms)
{
  const double at = now_ms ();
  if (json_) {
    std::string line = "{\"t_ms\":" + json_value (at) + ",\"step\":" + json_quote (step);
    for (const auto &field : fields)
      line.append (",").append (json_quote (field.name)).append (":").append (
          json_value (field.value));
    if (bytes)
      line += ",\"bytes\":" + json_quote (hex_string (bytes, count));
    if (step_ms >= 0)
      line += ",\"ms\":" + json_value (step_ms);
    line += "}";
    std::printf ("%s\n", line.c_str ());
  } else {
    std::printf ("[%10.3f ms] %s", at, step);
    // The first field follows a colon and later ones a comma, as in "write: code 3, value 1";
    // without fields neither is printed.
    const char *separator = ": ";
    for (const auto &field : fields) {
      std::printf ("%s%s %s", separator, field.name.c_str (), text_value (field.value).c_str ());
      separator = ", ";
    }
    if (step_ms >= 0)
      std::printf (" (%.3f ms)", step_ms);
    std::putchar ('\n');
    if (bytes)
      hex_dump (bytes, count);
  }
  // Flushing makes each step visible at once to a script reading a pipe, even if the next step
  // blocks.
  std::fflush (stdout);
}

void Report::error (const char *what, const std::string &message)
{
  std::fprintf (stderr, "ptzport: %s: %s\n", what, message.c_str ());
  std::fflush (stderr);
  if (json_)
    event ("error", { { "what", std::string (what) }, { "message", message } });
}

} // namespace ptzport
