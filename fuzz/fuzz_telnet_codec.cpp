// Arbitrary bytes from a peer of the RFC 2217 role, fed to the Telnet
// codec in pieces.  The first byte is the piece size.  The codec must
// return, keep its subnegotiations bounded, read nothing after an error,
// and give back the data it decoded when that is encoded and decoded again.
#include "fuzz_support.h"
#include "telnet_codec.h"

#include <algorithm>
#include <vector>

using portserver::telnet::Codec;
using portserver::telnet::Events;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::Params params (data, size);
  const size_t step = params.byte () + 1u;
  Codec codec;
  codec.greeting ();
  Events events;
  for (size_t offset = 0; offset < size; offset += step) {
    const bool broken = !events.error.empty ();
    const size_t data_before = events.data.size ();
    codec.feed (data + offset, std::min (step, size - offset), events);
    if (broken && events.data.size () != data_before)
      __builtin_trap ();
  }
  if (events.data.size () > size)
    __builtin_trap ();
  for (const auto &request : events.requests)
    if (request.value.size () > portserver::telnet::kMaxSubnegotiation
        || request.data_before > events.data.size ())
      __builtin_trap ();

  // Two fresh codecs agree on the data: what one encodes, the other decodes.
  Codec sender;
  Codec receiver;
  std::vector<guint8> encoded;
  sender.encode_data (events.data.data (), events.data.size (), encoded);
  Events decoded;
  receiver.feed (encoded.data (), encoded.size (), decoded);
  if (decoded.data != events.data || !decoded.error.empty ())
    __builtin_trap ();
  return 0;
}
