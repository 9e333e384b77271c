// The hex form in which the tools show bytes, shared by ptzport, the head
// simulator, the loopback demo and the tests that compare with them, so
// that a frame reads the same wherever it is printed.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>

namespace ptz {

// "FF 01 00 51": upper-case hex words separated by single spaces; empty
// for no bytes.
std::string hex_words (const guint8 *bytes, size_t count);

} // namespace ptz
