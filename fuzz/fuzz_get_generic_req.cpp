// Arbitrary bytes from a client as requests to a server; the first byte
// is the read buffer size.  Requests are read until one fails.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Params params (data, size);
  const guint buffer_size = params.byte () * 4u;
  fuzz::Feed feed (data, size);
  std::vector<guint8> buffer (buffer_size);
  for (int requests = 0; requests < 4096; ++requests) {
    gint type = -1, lock_type = -1;
    const gint length = get_generic_req (feed.fd (), buffer.data (), buffer_size, &type, &lock_type);
    if (length > static_cast<gint> (buffer_size))
      __builtin_trap ();
    if (length < 0)
      break;
  }
  return 0;
}
