// A client of the raw TCP role: the device's bytes both ways, unchanged,
// like ser2net's raw mode; for socat, netcat and pyserial's socket://.
#pragma once

#include "stream_connection.h"

namespace portserver {

class RawConnection final : public StreamConnection {
public:
  using StreamConnection::StreamConnection;

protected:
  void received (const guint8 *data, gsize length) override;
};

} // namespace portserver
