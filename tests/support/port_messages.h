// Messages and digests as a peer of a port builds them, for tests that
// play that peer by hand.
#pragma once

#include <string>

#include "ptz_port_config.h"
#include "scripted_peer.h"

namespace ptztest {

// A configuration request carrying RECORD, serialised by the library.
Bytes config_message (const PTZPortConfig &record);

// The HMAC-SHA1 of DATA under KEY, computed with OpenSSL directly.
Bytes reference_digest (const std::string &key, const Bytes &data);

} // namespace ptztest
