/*
 * Hands received bytes to the host as they are, unparsed.
 */
#include "raw_connection.h"

namespace portserver {

void RawConnection::received (const guint8 *data, gsize length)
{
  host_.stream_data (*this, data, length);
}

} // namespace portserver
