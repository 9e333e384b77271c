// Arbitrary bytes from a server as a connect response.  The first byte
// chooses whether a challenge is accepted and how many retries there are.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Params params (data, size);
  const uint8_t choice = params.byte ();
  fuzz::Feed feed (data, size);
  guint8 *challenge = nullptr;
  guint length = 0;
  const bool take_challenge = choice & 1;
  const gint status = get_connect_resp (feed.fd (), take_challenge ? &challenge : nullptr,
                                        take_challenge ? &length : nullptr, (choice >> 1) & 3);
  if (status == 0 && challenge != nullptr && length != 64)
    __builtin_trap ();
  g_free (challenge);
  return 0;
}
