// Arbitrary bytes from a server read as data messages, call after call
// with the continuation count carried across, until nothing more comes.
// The first byte is the read buffer size.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Params params (data, size);
  const guint buffer_size = params.byte () + 1u;
  fuzz::Feed feed (data, size);
  std::vector<guint8> buffer (buffer_size);
  guint pending = 0;
  gboolean is_config = FALSE;
  for (int calls = 0; calls < 4096; ++calls) {
    const gint got = get_serial_data (feed.fd (), buffer.data (), buffer_size, 0, &pending,
                                      &is_config);
    if (got < 0 || static_cast<guint> (got) > buffer_size || pending > 65535)
      __builtin_trap ();
    if (got == 0)
      break;
  }
  return 0;
}
