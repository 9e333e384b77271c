// Arbitrary bytes from a client as a configuration request.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Feed feed (data, size);
  PTZPortConfig *config = get_config_req (feed.fd (), 1000);
  ptz_port_config_deallocate (config);
  return 0;
}
