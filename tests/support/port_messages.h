// Messages and digests as a peer of a port builds them, for tests that
// play that peer by hand.
#pragma once

#include <string>

#include "ptz_port_config.h"
#include "scripted_peer.h"

namespace ptztest {

// The fixed eight-byte messages, in the hex form ScriptedPeer speaks.
namespace wire {
constexpr const char *kConnect = "00 00 01 05 00 00 00 00";
constexpr const char *kConnectOk = "00 00 01 06 00 00 00 00";
constexpr const char *kEmptyConfig = "00 00 01 04 00 00 00 00";
constexpr const char *kLinkEmpty = "00 00 01 07 00 00 00 00";
constexpr const char *kLinkOk = "00 00 01 08 00 00 00 00";
constexpr const char *kLock1 = "00 00 01 02 00 00 00 01";
constexpr const char *kLock2 = "00 00 01 02 00 00 00 02";
constexpr const char *kRelease = "00 00 01 02 00 00 00 03";
constexpr const char *kLock1Granted = "00 00 01 03 00 00 00 01";
constexpr const char *kLock2Granted = "00 00 01 03 00 00 00 02";
constexpr const char *kLock1Refused = "00 00 01 03 00 00 04 01";
} // namespace wire

// A configuration request carrying RECORD, serialised by the library.
Bytes config_message (const PTZPortConfig &record);

// The HMAC-SHA1 of DATA under KEY, computed with OpenSSL directly.
Bytes reference_digest (const std::string &key, const Bytes &data);

} // namespace ptztest
