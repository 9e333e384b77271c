/*
 * Builds test messages and digests: a configuration request is the fixed eight-byte header with
 * its length filled in and the serialized record appended, and the digest comes from one OpenSSL
 * call.
 */
#include "port_messages.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ptztest {

Bytes config_message (const PTZPortConfig &record)
{
  GArray *serialized = ptz_port_config_serialize (&record);
  Bytes message = from_hex (wire::kEmptyConfig);
  // The length goes into bytes 4 and 5, high byte first: 300 becomes 01 2C. It counts the record
  // without the header and has to fit in 16 bits.
  message[4] = static_cast<unsigned char> (serialized->len >> 8);
  message[5] = static_cast<unsigned char> (serialized->len);
  message.insert (message.end (), serialized->data, serialized->data + serialized->len);
  g_array_unref (serialized);
  return message;
}

Bytes reference_digest (const std::string &key, const Bytes &data)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC (EVP_sha1 (), key.data (), static_cast<int> (key.size ()), data.data (), data.size (),
        digest, &length);
  // SHA-1 fills 20 bytes of the larger buffer; only those are returned.
  return Bytes (digest, digest + length);
}

} // namespace ptztest
