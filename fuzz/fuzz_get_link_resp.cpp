// Arbitrary bytes from a server as a link response; the first byte
// chooses the retries.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Params params (data, size);
  const guint retries = params.byte () & 3;
  fuzz::Feed feed (data, size);
  get_link_resp (feed.fd (), retries);
  return 0;
}
