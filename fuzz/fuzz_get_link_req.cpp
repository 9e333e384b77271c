// Arbitrary bytes from a client as a link request; the first byte is the
// digest length the server expects.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Params params (data, size);
  const guint expected = params.byte () % 41;
  fuzz::Feed feed (data, size);
  guint8 *digest = nullptr;
  if (get_link_req (feed.fd (), &digest, expected) == 0 && digest) {
    // Touch every byte handed over: the buffer must hold the expected length.
    volatile guint8 sum = 0;
    for (guint i = 0; i < expected; ++i)
      sum = static_cast<guint8> (sum + digest[i]);
  }
  g_free (digest);
  return 0;
}
