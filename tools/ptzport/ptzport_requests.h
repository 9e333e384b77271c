// The named requests of the ports with structured data.
#pragma once

#include <string>

#include "ptzport_kinds.h"

namespace ptzport {

extern const RequestSet kOpticsRequests;
extern const RequestSet kWindowRequests;

// TEXT as a whole decimal number (or 0x hex) within [MIN, MAX].
bool parse_int (const std::string &text, long long minimum, long long maximum, long long &out);

} // namespace ptzport
