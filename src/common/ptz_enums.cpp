// The parity and port-mode enumerations and the property name converter.
#include "ptzmirel_common.h"

#include <string>

// g_once_init_enter admits one thread to register the type while others wait for its id; a second
// registration under the same name would fail.
GType ptz_parity_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    static const GEnumValue values[] = {
      { PTZ_PARITY_NONE, "None", "none" },   { PTZ_PARITY_EVEN, "Even", "even" },
      { PTZ_PARITY_ODD, "Odd", "odd" },      { PTZ_PARITY_MARK, "Mark", "mark" },
      { PTZ_PARITY_SPACE, "Space", "space" }, { 0, nullptr, nullptr },
    };
    g_once_init_leave (&type_id, g_enum_register_static ("PTZParity", values));
  }
  return type_id;
}

GType ptz_port_mode_get_type (void)
{
  static gsize type_id = 0;
  if (g_once_init_enter (&type_id)) {
    // Static because GLib keeps a pointer to this table instead of copying it; the zero entry
    // marks its end.
    static const GEnumValue values[] = {
      { PTZ_PORT_MODE_RS485, "RS485", "rs485" },
      { PTZ_PORT_MODE_RS485_4, "RS485_4", "rs485-4" },
      { PTZ_PORT_MODE_RS422, "RS422", "rs422" },
      { PTZ_PORT_MODE_RS232, "RS232", "rs232" },
      { 0, nullptr, nullptr },
    };
    g_once_init_leave (&type_id, g_enum_register_static ("PTZPortMode", values));
  }
  return type_id;
}

// Puts an underscore where an upper-case letter follows a lower-case one: "BaudRate" gives
// "baud_rate", but "RS485Mode" gives "rs485mode", since a digit is not lower-case. The result is
// interned, so the caller must not free it.
const gchar *CamelCase2uscore (const gchar *name)
{
  g_return_val_if_fail (name != NULL, NULL);
  std::string converted;
  bool previous_lower = false;
  for (const gchar *p = name; *p; ++p) {
    const bool upper = g_ascii_isupper (*p);
    if (upper && previous_lower)
      converted += '_';
    converted += g_ascii_tolower (*p);
    previous_lower = g_ascii_islower (*p);
  }
  return g_intern_string (converted.c_str ());
}
