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

/**
 * ptz_serialize_create_array:
 *
 * A new empty byte array for the serialisation calls.
 *
 * Returns: (transfer full) (element-type guint8): the array; free it with
 *   `g_array_unref()`
 */
PTZ_API GArray *ptz_serialize_create_array (void);

/**
 * ptz_serialize_32bit:
 * @array: (element-type guint8): a byte array
 * @value: the value
 *
 * Appends @value as four big-endian bytes.
 */
PTZ_API void ptz_serialize_32bit (GArray *array, gint32 value);

/**
 * ptz_serialize_string:
 * @array: (element-type guint8): a byte array
 * @string: (nullable): the text
 *
 * Appends the 32-bit length of @string and its bytes without the NUL;
 * %NULL is the length 0xFFFFFFFF alone.
 */
PTZ_API void ptz_serialize_string (GArray *array, const gchar *string);

/**
 * ptz_deserialize_32bit:
 * @array: (element-type guint8): a byte array
 * @offset: (inout): where to read; advanced past the value
 *
 * Reads a value written by `ptz_serialize_32bit()`.  A value that would
 * run past the array is not read: @offset becomes %G_MAXUINT.
 *
 * Returns: the value, or 0 when it could not be read
 */
PTZ_API gint32 ptz_deserialize_32bit (GArray *array, guint *offset);

/**
 * ptz_deserialize_string:
 * @array: (element-type guint8): a byte array
 * @offset: (inout): where to read; advanced past the text
 *
 * Reads a text written by `ptz_serialize_string()`.  A text that would run
 * past the array is not read: @offset becomes %G_MAXUINT.
 *
 * Returns: (transfer full) (nullable): the text, or %NULL when it was
 *   %NULL or could not be read
 */
PTZ_API gchar *ptz_deserialize_string (GArray *array, guint *offset);

/**
 * ptz_deserialize_failed:
 * @offset: an offset advanced by the reading calls
 *
 * Whether a read ran past its array.
 *
 * Returns: %TRUE when some read at or before @offset failed
 */
PTZ_API gboolean ptz_deserialize_failed (guint offset);

/* Settings store: an INI key file; groups such as "Serial.Ser1". */

/**
 * ptz_settings_get_custom_string:
 * @group: a settings group, such as "Serial.Ser1"
 * @key: a key of the group
 *
 * Reads a text from the settings store (`PTZPORT_SETTINGS_FILE`).
 *
 * Returns: (transfer full) (nullable): the value, or %NULL when unset
 */
PTZ_API gchar *ptz_settings_get_custom_string (const gchar *group, const gchar *key);

/**
 * ptz_settings_get_custom_int:
 * @group: a settings group
 * @key: a key of the group
 * @out: (out): the value, written only when it is set
 *
 * Reads a number from the settings store.
 *
 * Returns: %TRUE when the key is set to a number
 */
PTZ_API gboolean ptz_settings_get_custom_int (const gchar *group, const gchar *key, gint *out);

/**
 * ptz_settings_get_custom_boolean:
 * @group: a settings group
 * @key: a key of the group
 * @out: (out): the value, written only when it is set
 *
 * Reads a truth value from the settings store.
 *
 * Returns: %TRUE when the key is set to a truth value
 */
PTZ_API gboolean ptz_settings_get_custom_boolean (const gchar *group, const gchar *key,
                                                  gboolean *out);

/**
 * ptz_settings_get_string:
 * @prefix: the group name without its index, such as "Serial.Ser"
 * @index: the index that ends the group name
 * @key: a key of the group
 *
 * Reads a text like `ptz_settings_get_custom_string()`, from the group
 * @prefix followed by @index.
 *
 * Returns: (transfer full) (nullable): the value, or %NULL when unset
 */
PTZ_API gchar *ptz_settings_get_string (const gchar *prefix, gint index, const gchar *key);

/**
 * ptz_settings_get_int:
 * @prefix: the group name without its index
 * @index: the index that ends the group name
 * @key: a key of the group
 * @out: (out): the value, written only when it is set
 *
 * Reads a number like `ptz_settings_get_custom_int()`, from the group
 * @prefix followed by @index.
 *
 * Returns: %TRUE when the key is set to a number
 */
PTZ_API gboolean ptz_settings_get_int (const gchar *prefix, gint index, const gchar *key,
                                       gint *out);

/**
 * ptz_settings_get_boolean:
 * @prefix: the group name without its index
 * @index: the index that ends the group name
 * @key: a key of the group
 * @out: (out): the value, written only when it is set
 *
 * Reads a truth value like `ptz_settings_get_custom_boolean()`, from the
 * group @prefix followed by @index.
 *
 * Returns: %TRUE when the key is set to a truth value
 */
PTZ_API gboolean ptz_settings_get_boolean (const gchar *prefix, gint index, const gchar *key,
                                           gboolean *out);

/* Shell settings: a KEY=value file; the key is FORMAT applied to INDEX
 * ("SERIAL%d_MODE").  FORMAT takes exactly one int conversion. */

/**
 * ptz_settings_shell_get_string:
 * @format: the key as a format with exactly one int conversion, such as
 *   "SERIAL\%d_MODE"
 * @index: the value for the conversion
 *
 * Reads a value from the shell settings (`PTZPORT_SHELL_SETTINGS_FILE`),
 * a file of KEY=value lines that is parsed, never run.
 *
 * Returns: (transfer full) (nullable): the value, or %NULL when unset
 */
PTZ_API gchar *ptz_settings_shell_get_string (const gchar *format, gint index);

/**
 * ptz_settings_shell_get_boolean:
 * @out: (out): the value, written only when it is set
 * @format: the key as a format with exactly one int conversion
 * @index: the value for the conversion
 *
 * Reads a truth value ("yes" or "no") from the shell settings.
 *
 * Returns: %TRUE when the key is set to a truth value
 */
PTZ_API gboolean ptz_settings_shell_get_boolean (gboolean *out, const gchar *format, gint index);

/* Parameter handler: "root.…" parameters kept in their own file.  All
 * writes go through one queue that a worker thread applies in order;
 * ptz_parhand_sync() waits at most SECONDS for it to drain and returns
 * 0 when it did, -1 otherwise. */

/**
 * ptz_parhand_index_set:
 * @root: the first part of the name, such as "root.Serial"
 * @group: the group without its index, such as "Ser"
 * @index: the index after @group
 * @key: the last part of the name, such as "BaudRate"
 * @value: the new value
 * @option_a: unused, pass 0
 * @option_b: unused, pass 0
 * @option_c: unused, pass -1
 *
 * Queues setting the parameter "@root.@group@index.@key" to @value in the
 * parameter store (`PTZPORT_PARAMETER_FILE`).
 *
 * Returns: 0 when queued, -1 on failure (also when the writer thread
 * cannot be started; the write is then lost and logged)
 */
PTZ_API gint ptz_parhand_index_set (const gchar *root, const gchar *group, gint index,
                                    const gchar *key, const gchar *value, gint option_a,
                                    gint option_b, gint option_c);

/**
 * ptz_parhand_sync:
 * @seconds: the longest wait
 *
 * Waits until every queued parameter write is stored, at most @seconds.
 * Processes that share the store rewrite it one at a time, under a lock
 * between processes, so a write another process made meanwhile stays.
 *
 * Returns: 0 when the writes this thread queued since its last sync are
 * in the file, -1 otherwise
 */
PTZ_API gint ptz_parhand_sync (gint seconds);

/**
 * ptz_parhand_async_push_set_param: (skip)
 * @value: the new value
 * @name_format: the parameter's name as a `printf()` format
 * @...: the arguments of @name_format
 *
 * Queues setting the named parameter to @value.  Skipped in bindings for
 * its variable arguments; they use `ptz_parhand_index_set()`.
 *
 * Returns: 0 when queued, -1 on failure (also when the writer thread
 * cannot be started; the write is then lost and logged)
 */
PTZ_API gint ptz_parhand_async_push_set_param (const gchar *value, const gchar *name_format, ...)
    G_GNUC_PRINTF (2, 3);

/**
 * ptz_parhand_get_param:
 * @name: a parameter's full name, such as "root.Serial.Ser1.BaudRate"
 *
 * Reads a stored parameter.
 *
 * Returns: (transfer full) (nullable): the value, or %NULL when unset
 */
PTZ_API gchar *ptz_parhand_get_param (const gchar *name);

/**
 * CamelCase2uscore:
 * @name: a D-Bus property name, such as "FlowControlRTSCTS"
 *
 * The GObject property name of a D-Bus property: lower case, with an
 * underscore before each capital that follows a lower-case letter
 * ("FlowControlRTSCTS" gives "flow_control_rtscts").
 *
 * Returns: (transfer none): the interned name; never free it
 */
PTZ_API const gchar *CamelCase2uscore (const gchar *name);

/**
 * PTZParity:
 * @PTZ_PARITY_NONE: no parity bit ("None")
 * @PTZ_PARITY_EVEN: even parity ("Even")
 * @PTZ_PARITY_ODD: odd parity ("Odd")
 * @PTZ_PARITY_MARK: the parity bit always 1 ("Mark")
 * @PTZ_PARITY_SPACE: the parity bit always 0 ("Space")
 *
 * The parity of a serial line; the value names in brackets are the texts
 * of #PTZPortConfig.parity and of the settings store.
 */
typedef enum {
  PTZ_PARITY_NONE = 0,
  PTZ_PARITY_EVEN = 1,
  PTZ_PARITY_ODD = 2,
  PTZ_PARITY_MARK = 3,
  PTZ_PARITY_SPACE = 4
} PTZParity;

/**
 * PTZPortMode:
 * @PTZ_PORT_MODE_NONE: no mode (no value name; callers treat the text
 *   "None" themselves)
 * @PTZ_PORT_MODE_RS485: two-wire RS-485 ("RS485")
 * @PTZ_PORT_MODE_RS485_4: four-wire RS-485 ("RS485_4")
 * @PTZ_PORT_MODE_RS422: RS-422 ("RS422")
 * @PTZ_PORT_MODE_RS232: RS-232 ("RS232")
 *
 * The transceiver mode of a serial port; the value names in brackets are
 * the texts of #PTZPortConfig.port_mode and of the shell settings.
 */
typedef enum {
  PTZ_PORT_MODE_NONE = 0,
  PTZ_PORT_MODE_RS485 = 1,
  PTZ_PORT_MODE_RS485_4 = 2,
  PTZ_PORT_MODE_RS422 = 3,
  PTZ_PORT_MODE_RS232 = 4
} PTZPortMode;

/**
 * ptz_parity_get_type:
 *
 * Registers the enumeration "PTZParity" with the value names "None",
 * "Even", "Odd", "Mark" and "Space".
 *
 * Returns: the type of #PTZParity
 */
PTZ_API GType ptz_parity_get_type (void);

/**
 * ptz_port_mode_get_type:
 *
 * Registers the enumeration "PTZPortMode" with the value names "RS485",
 * "RS485_4", "RS422" and "RS232"; 0 has no value.
 *
 * Returns: the type of #PTZPortMode
 */
PTZ_API GType ptz_port_mode_get_type (void);

G_END_DECLS

#endif /* PTZMIREL_COMMON_H */
