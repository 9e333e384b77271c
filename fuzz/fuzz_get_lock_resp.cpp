// Arbitrary bytes from a server while a client awaits its lock answer.
// Parameter bytes: flags (caller buffer or not, retries, flag pointer),
// lock type, buffer size, bytes already in it, pending count.
#include "fuzz_support.h"
#include "ptz_port_protocol.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Params params (data, size);
  const uint8_t flags = params.byte ();
  const gint lock_type = params.byte ();
  const guint buffer_size = params.word () % 2048;
  const guint filled = params.word () % 2100;
  guint pending = params.word () & 0x7ff;
  fuzz::Feed feed (data, size);

  const bool caller_buffer = flags & 1;
  // Exactly the size announced, so that any write past it is caught.
  std::vector<guint8> buffer (caller_buffer ? buffer_size : 0);
  guint async_len = filled;
  gboolean is_config = FALSE;
  const gint status = get_lock_resp (feed.fd (), lock_type, caller_buffer ? buffer.data () : nullptr,
                                     buffer_size, caller_buffer ? &async_len : nullptr, &pending,
                                     (flags >> 1) & 1, (flags & 4) ? &is_config : nullptr);
  if (status == 0 && caller_buffer && async_len != filled && async_len >= buffer_size)
    __builtin_trap ();
  return 0;
}
