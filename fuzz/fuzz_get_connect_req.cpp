// Arbitrary bytes from a client as a connect request.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Feed feed (data, size);
  get_connect_req (feed.fd ());
  return 0;
}
