// The port configuration record: serialise, deserialise, copy, free.
#include "ptz_port_config.h"

#include "ptz_log.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

namespace {

// Builds and handles port configuration records, whose type tag (none, serial or coax) decides
// which other fields count. Serialising writes the tag and then the fields of that type;
// deserialising reads the tag, follows the same field order and returns a new record. A record
// owns its texts as heap strings, and copy, free and the setters all go by the type when they
// touch them. Copy and free also serve as the functions of the boxed type.
constexpr const char *kNotImplemented = "%s: PTZPortConfigType %d - not implemented";

PTZPortConfig *new_record (gint32 type)
{
  // Zeroed memory leaves the text pointers NULL, so a record can be freed before its fields are
  // filled in.
  auto *config = g_new0 (PTZPortConfig, 1);
  config->type = type;
  return config;
}

// A record of a type nobody can build by deserialising is a programming
// error: report it and stop, naming this unit and the function.
[[noreturn]] void abort_unknown_type (const char *function, gint32 type)
{
  ptz::log (LOG_ERR, kNotImplemented, function, type);
  g_assertion_message_expr (G_LOG_DOMAIN, "ptz_port_config", __LINE__, function, nullptr);
  __builtin_unreachable ();
}

} // namespace

// Returns a new array that the caller owns, or NULL for an unknown type. A NULL record is written
// like an empty one, so reading it back gives a record of type NONE, not NULL.
GArray *ptz_port_config_serialize (const PTZPortConfig *config)
{
  GArray *array = ptz_serialize_create_array ();
  if (config == nullptr || config->type == PTZ_PORT_CONFIG_NONE) {
    ptz_serialize_32bit (array, PTZ_PORT_CONFIG_NONE);
    return array;
  }
  switch (config->type) {
  case PTZ_PORT_CONFIG_SERIAL:
    ptz_serialize_32bit (array, PTZ_PORT_CONFIG_SERIAL);
    // The order and width of these fields are the format itself: ptz_port_config_deserialize reads
    // them in the same sequence, so a change here needs the same change there.
    ptz_serialize_string (array, config->port_mode);
    ptz_serialize_32bit (array, config->baud_rate);
    ptz_serialize_32bit (array, config->data_bits);
    ptz_serialize_32bit (array, config->stop_bits);
    ptz_serialize_string (array, config->parity);
    ptz_serialize_32bit (array, config->flow_control_rtscts);
    ptz_serialize_32bit (array, config->flow_control_xonxoff);
    ptz_serialize_32bit (array, config->bias);
    ptz_serialize_32bit (array, config->termination);
    return array;
  case PTZ_PORT_CONFIG_COAX:
    ptz_serialize_32bit (array, PTZ_PORT_CONFIG_COAX);
    // Only the mode travels for coax; the serial fields of the record that is read back are zero.
    ptz_serialize_string (array, config->port_mode);
    return array;
  default:
    ptz::log (LOG_ERR, kNotImplemented, "ptz_port_config_serialize", config->type);
    g_array_unref (array);
    return nullptr;
  }
}

// Returns a new record to be freed with ptz_port_config_deallocate, or NULL when the array is
// missing, empty, cut short or of an unknown type. Bytes after the last expected field are
// ignored.
PTZPortConfig *ptz_port_config_deserialize (GArray *array)
{
  if (array == nullptr || array->len == 0)
    return nullptr;

  guint offset = 0;
  const gint32 type = ptz_deserialize_32bit (array, &offset);
  // The tag is checked before the switch, so that the result of a failed read is never taken for a
  // type.
  if (ptz_deserialize_failed (offset)) {
    ptz::log (LOG_ERR, "%s: truncated record (%u bytes)", "ptz_port_config_deserialize",
              array->len);
    return nullptr;
  }

  PTZPortConfig *config = nullptr;
  switch (type) {
  case PTZ_PORT_CONFIG_NONE:
    return new_record (PTZ_PORT_CONFIG_NONE);
  case PTZ_PORT_CONFIG_SERIAL:
    config = new_record (PTZ_PORT_CONFIG_SERIAL);
    // The fields are read without a check on each one; the offset is tested once after the switch.
    config->port_mode = ptz_deserialize_string (array, &offset);
    config->baud_rate = ptz_deserialize_32bit (array, &offset);
    config->data_bits = ptz_deserialize_32bit (array, &offset);
    config->stop_bits = ptz_deserialize_32bit (array, &offset);
    config->parity = ptz_deserialize_string (array, &offset);
    config->flow_control_rtscts = ptz_deserialize_32bit (array, &offset);
    config->flow_control_xonxoff = ptz_deserialize_32bit (array, &offset);
    config->bias = ptz_deserialize_32bit (array, &offset);
    config->termination = ptz_deserialize_32bit (array, &offset);
    break;
  case PTZ_PORT_CONFIG_COAX:
    config = new_record (PTZ_PORT_CONFIG_COAX);
    config->port_mode = ptz_deserialize_string (array, &offset);
    break;
  default:
    ptz::log (LOG_ERR, kNotImplemented, "ptz_port_config_deserialize", type);
    return nullptr;
  }

  if (ptz_deserialize_failed (offset)) {
    ptz::log (LOG_ERR, "%s: truncated record (%u bytes)", "ptz_port_config_deserialize",
              array->len);
    // Frees the texts read so far along with the record, so a half-filled record never reaches the
    // caller.
    ptz_port_config_deallocate (config);
    return nullptr;
  }
  return config;
}

PTZPortConfig *ptz_port_config_copy (const PTZPortConfig *config)
{
  if (config == nullptr) {
    ptz::log (LOG_ERR, "Can not copy PTZPortConfig. Got NULL pointer");
    return nullptr;
  }
  switch (config->type) {
  case PTZ_PORT_CONFIG_SERIAL: {
    PTZPortConfig *copy = new_record (PTZ_PORT_CONFIG_SERIAL);
    *copy = *config;
    // The assignment above copied the pointers as well. Without these duplicates both records
    // would own the same strings and free them twice. g_strdup turns NULL into NULL.
    copy->port_mode = g_strdup (config->port_mode);
    copy->parity = g_strdup (config->parity);
    return copy;
  }
  case PTZ_PORT_CONFIG_NONE:
    return new_record (PTZ_PORT_CONFIG_NONE);
  case PTZ_PORT_CONFIG_COAX: {
    PTZPortConfig *copy = new_record (PTZ_PORT_CONFIG_COAX);
    // Only the mode is carried over, so a value in another field, such as baud_rate, is zero in
    // the copy.
    copy->port_mode = g_strdup (config->port_mode);
    return copy;
  }
  default:
    abort_unknown_type ("ptz_port_config_copy", config->type);
  }
}

void ptz_port_config_deallocate (PTZPortConfig *config)
{
  if (config == nullptr)
    return;
  // The type decides which texts are released, so it must not change during the record's life. An
  // unknown type stops the process before anything is freed.
  switch (config->type) {
  case PTZ_PORT_CONFIG_SERIAL:
    g_free (config->port_mode);
    g_free (config->parity);
    break;
  case PTZ_PORT_CONFIG_NONE:
    break;
  case PTZ_PORT_CONFIG_COAX:
    g_free (config->port_mode);
    break;
  default:
    abort_unknown_type ("ptz_port_config_deallocate", config->type);
  }
  g_free (config);
}

// A GValue holding such a record now copies and frees it through these two functions, so each
// value has texts of its own.
G_DEFINE_BOXED_TYPE (PTZPortConfig, ptz_port_config, ptz_port_config_copy,
                     ptz_port_config_deallocate)

PTZPortConfig *ptz_port_config_new (PTZPortConfigType type)
{
  // Copy and free stop the process on a type they do not know, so such a
  // record is never made here.
  g_return_val_if_fail (type == PTZ_PORT_CONFIG_NONE || type == PTZ_PORT_CONFIG_SERIAL
                            || type == PTZ_PORT_CONFIG_COAX,
                        NULL);
  return new_record (type);
}

void ptz_port_config_set_port_mode (PTZPortConfig *config, const gchar *port_mode)
{
  g_return_if_fail (config != NULL);
  // A record of type NONE is turned away because ptz_port_config_deallocate frees no text for it,
  // and the string would leak.
  g_return_if_fail (config->type == PTZ_PORT_CONFIG_SERIAL
                    || config->type == PTZ_PORT_CONFIG_COAX);
  g_free (config->port_mode);
  config->port_mode = g_strdup (port_mode);
}

void ptz_port_config_set_parity (PTZPortConfig *config, const gchar *parity)
{
  g_return_if_fail (config != NULL);
  // Only a serial record owns its parity text; a copy or a free of
  // another type would lose it.
  g_return_if_fail (config->type == PTZ_PORT_CONFIG_SERIAL);
  // The record keeps its own duplicate, so the caller's text may go away afterwards; NULL clears
  // the field.
  g_free (config->parity);
  config->parity = g_strdup (parity);
}
