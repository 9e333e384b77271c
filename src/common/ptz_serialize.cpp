// Serialisation of 32-bit values and strings into byte arrays.
#include "ptzmirel_common.h"

#include <cstring>

namespace {

// Written in place of a length for a NULL string, which keeps it apart from "", stored as length
// 0.
constexpr guint32 kNullStringLength = 0xFFFFFFFFu;
// Lies beyond the end of the data, so after one failure the later reads fail too and a caller can
// check once, after the last read.
constexpr guint kFailedOffset = G_MAXUINT;

void append_be32 (GArray *array, guint32 value)
{
  // Shifting makes the byte order independent of the host: 0x01020304 is stored as 01 02 03 04.
  const guint8 bytes[4] = { static_cast<guint8> (value >> 24), static_cast<guint8> (value >> 16),
                            static_cast<guint8> (value >> 8), static_cast<guint8> (value) };
  g_array_append_vals (array, bytes, sizeof bytes);
}

// Reads a big-endian 32-bit value if four bytes remain at *offset.
bool read_be32 (GArray *array, guint *offset, guint32 *value)
{
  // The offset is compared with the length first, so that the unsigned subtraction cannot wrap.
  if (array == nullptr || offset == nullptr || *offset > array->len || array->len - *offset < 4) {
    if (offset)
      *offset = kFailedOffset;
    return false;
  }
  const auto *p = reinterpret_cast<const guint8 *> (array->data) + *offset;
  *value = (guint32 (p[0]) << 24) | (guint32 (p[1]) << 16) | (guint32 (p[2]) << 8) | p[3];
  *offset += 4;
  return true;
}

} // namespace

GArray *ptz_serialize_create_array (void)
{
  // Elements of one byte make the array's length and the offsets count bytes.
  return g_array_new (FALSE, FALSE, 1);
}

void ptz_serialize_32bit (GArray *array, gint32 value)
{
  g_return_if_fail (array != NULL);
  append_be32 (array, static_cast<guint32> (value));
}

void ptz_serialize_string (GArray *array, const gchar *string)
{
  g_return_if_fail (array != NULL);
  if (string == nullptr) {
    append_be32 (array, kNullStringLength);
    return;
  }
  const size_t length = strlen (string);
  g_return_if_fail (length < kNullStringLength);
  append_be32 (array, static_cast<guint32> (length));
  g_array_append_vals (array, string, static_cast<guint> (length));
}

gint32 ptz_deserialize_32bit (GArray *array, guint *offset)
{
  guint32 value = 0;
  if (!read_be32 (array, offset, &value))
    return 0;
  return static_cast<gint32> (value);
}

gchar *ptz_deserialize_string (GArray *array, guint *offset)
{
  guint32 length = 0;
  if (!read_be32 (array, offset, &length))
    return nullptr;
  // A stored NULL leaves the offset just past the length field, so ptz_deserialize_failed() tells
  // it from a broken array.
  if (length == kNullStringLength)
    return nullptr;
  if (array->len - *offset < length) {
    *offset = kFailedOffset;
    return nullptr;
  }
  // Adds the terminator that the array does not hold; the caller frees the copy.
  gchar *string = g_strndup (array->data + *offset, length);
  *offset += length;
  return string;
}

gboolean ptz_deserialize_failed (guint offset)
{
  return offset == kFailedOffset;
}
