/* The common PTZ library: serialisation, settings store, parameter
 * handler, name conversion and the parity and port-mode enumerations. */
#ifndef PTZMIREL_COMMON_H
#define PTZMIREL_COMMON_H

#include <glib-object.h>

#include "ptz_port_export.h"

G_BEGIN_DECLS

/* Serialisation.  32-bit values are big-endian; a string is its 32-bit
 * length followed by its bytes, with the length 0xFFFFFFFF standing for
 * NULL.  A reader that would run past the array reads nothing, returns
 * 0 (or NULL) and sets the offset to G_MAXUINT, so every later read
 * fails too and ptz_deserialize_failed() tells the caller. */
PTZ_API GArray *ptz_serialize_create_array (void);
PTZ_API void ptz_serialize_32bit (GArray *array, gint32 value);
PTZ_API void ptz_serialize_string (GArray *array, const gchar *string);
PTZ_API gint32 ptz_deserialize_32bit (GArray *array, guint *offset);
PTZ_API gchar *ptz_deserialize_string (GArray *array, guint *offset);
PTZ_API gboolean ptz_deserialize_failed (guint offset);

/* Settings store: an INI key file; groups such as "Serial.Ser1". */
PTZ_API gchar *ptz_settings_get_custom_string (const gchar *group, const gchar *key);
PTZ_API gboolean ptz_settings_get_custom_int (const gchar *group, const gchar *key, gint *out);
PTZ_API gboolean ptz_settings_get_custom_boolean (const gchar *group, const gchar *key,
                                                  gboolean *out);
PTZ_API gchar *ptz_settings_get_string (const gchar *prefix, gint index, const gchar *key);
PTZ_API gboolean ptz_settings_get_int (const gchar *prefix, gint index, const gchar *key,
                                       gint *out);
PTZ_API gboolean ptz_settings_get_boolean (const gchar *prefix, gint index, const gchar *key,
                                           gboolean *out);

/* Shell settings: a KEY=value file; the key is FORMAT applied to INDEX
 * ("SERIAL%d_MODE").  FORMAT takes exactly one int conversion. */
PTZ_API gchar *ptz_settings_shell_get_string (const gchar *format, gint index);
PTZ_API gboolean ptz_settings_shell_get_boolean (gboolean *out, const gchar *format, gint index);

/* Parameter handler: "root.…" parameters kept in their own file.  All
 * writes go through one queue that a worker thread applies in order;
 * ptz_parhand_sync() waits at most SECONDS for it to drain and returns
 * 0 when it did, -1 otherwise. */
PTZ_API gint ptz_parhand_index_set (const gchar *root, const gchar *group, gint index,
                                    const gchar *key, const gchar *value, gint option_a,
                                    gint option_b, gint option_c);
PTZ_API gint ptz_parhand_sync (gint seconds);
PTZ_API gint ptz_parhand_async_push_set_param (const gchar *value, const gchar *name_format, ...)
    G_GNUC_PRINTF (2, 3);
/* The stored value of a parameter as a new string, or NULL. */
PTZ_API gchar *ptz_parhand_get_param (const gchar *name);

/* "FlowControlRTSCTS" -> "flow_control_rtscts".  The result is interned:
 * callers never free it. */
PTZ_API const gchar *CamelCase2uscore (const gchar *name);

typedef enum {
  PTZ_PARITY_NONE = 0,
  PTZ_PARITY_EVEN = 1,
  PTZ_PARITY_ODD = 2,
  PTZ_PARITY_MARK = 3,
  PTZ_PARITY_SPACE = 4
} PTZParity;

typedef enum {
  PTZ_PORT_MODE_NONE = 0,
  PTZ_PORT_MODE_RS485 = 1,
  PTZ_PORT_MODE_RS485_4 = 2,
  PTZ_PORT_MODE_RS422 = 3,
  PTZ_PORT_MODE_RS232 = 4
} PTZPortMode;

/* Value names "None", "Even", "Odd", "Mark", "Space". */
PTZ_API GType ptz_parity_get_type (void);
/* Value names "RS485", "RS485_4", "RS422", "RS232"; 0 has no value. */
PTZ_API GType ptz_port_mode_get_type (void);

G_END_DECLS

#endif /* PTZMIREL_COMMON_H */
