/* The port configuration record and its serialised form. */
#ifndef PTZ_PORT_CONFIG_H
#define PTZ_PORT_CONFIG_H

#include <glib-object.h>

#include "ptz_port_export.h"

G_BEGIN_DECLS

/**
 * PTZPortConfigType:
 * @PTZ_PORT_CONFIG_NONE: a record without settings
 * @PTZ_PORT_CONFIG_SERIAL: serial line settings: every field of the record
 * @PTZ_PORT_CONFIG_COAX: the mode of the coax control port: only
 *   #PTZPortConfig.port_mode
 *
 * The kind of a #PTZPortConfig, stored in #PTZPortConfig.type.
 */
typedef enum {
  PTZ_PORT_CONFIG_NONE = 0,
  PTZ_PORT_CONFIG_SERIAL = 1,
  PTZ_PORT_CONFIG_COAX = 2
} PTZPortConfigType;

/**
 * PTZPortConfig:
 * @type: a #PTZPortConfigType
 * @port_mode: (nullable): serial records: a port-mode name ("RS485",
 *   "RS485_4", "RS422", "RS232"); coax records: a coax mode name
 *   ("coaxctrl"); owned by the record
 * @baud_rate: line speed in baud
 * @data_bits: data bits per character (the serial port takes 7 or 8)
 * @stop_bits: stop bits (the serial port takes 1 or 2)
 * @parity: (nullable): a parity name ("None", "Even", "Odd", "Mark",
 *   "Space"); owned by the record
 * @flow_control_rtscts: non-zero for hardware flow control
 * @flow_control_xonxoff: non-zero for software flow control
 * @bias: non-zero for the RS-485 bias resistors
 * @termination: non-zero for the RS-485 termination resistor
 *
 * How a port's line is to be set up, handed to `ptz_port_config()`.  One
 * structure serves every record type: a serial record uses all fields, a
 * coax record only @type and @port_mode, a none record only @type.
 * Records made by the library are allocated whole and zero-filled; free
 * them with `ptz_port_config_deallocate()`.  From a binding, make one with
 * `ptz_port_config_new()` and set the texts with
 * `ptz_port_config_set_port_mode()` and `ptz_port_config_set_parity()`.
 */
typedef struct _PTZPortConfig {
  gint32 type;               /* a PTZPortConfigType */
  gchar *port_mode;          /* owned, may be NULL */
  gint32 baud_rate;
  gint32 data_bits;
  gint32 stop_bits;
  gchar *parity;             /* owned, may be NULL */
  gint32 flow_control_rtscts;
  gint32 flow_control_xonxoff;
  gint32 bias;
  gint32 termination;
} PTZPortConfig;

/**
 * PTZ_TYPE_PORT_CONFIG:
 *
 * The boxed type of #PTZPortConfig, copied with `ptz_port_config_copy()`
 * and freed with `ptz_port_config_deallocate()`.
 */
#define PTZ_TYPE_PORT_CONFIG (ptz_port_config_get_type ())

/**
 * ptz_port_config_get_type:
 *
 * Registers the boxed type "PTZPortConfig" on the first call.
 *
 * Returns: the boxed type of #PTZPortConfig
 */
PTZ_API GType ptz_port_config_get_type (void);

/**
 * ptz_port_config_new:
 * @type: a #PTZPortConfigType
 *
 * A zero-filled record of @type: no texts, every number 0.
 *
 * Returns: (transfer full): the new record; free it with
 *   `ptz_port_config_deallocate()`
 */
PTZ_API PTZPortConfig *ptz_port_config_new (PTZPortConfigType type);

/**
 * ptz_port_config_set_port_mode:
 * @config: a serial or coax record
 * @port_mode: (nullable): the new port-mode name
 *
 * Replaces the record's port-mode name with a copy of @port_mode.
 */
PTZ_API void ptz_port_config_set_port_mode (PTZPortConfig *config, const gchar *port_mode);

/**
 * ptz_port_config_set_parity:
 * @config: a serial record
 * @parity: (nullable): the new parity name
 *
 * Replaces the record's parity name with a copy of @parity.
 */
PTZ_API void ptz_port_config_set_parity (PTZPortConfig *config, const gchar *parity);

/**
 * ptz_port_config_serialize:
 * @config: (nullable): a record; %NULL serialises like a none record
 *
 * The serialised form of @config, as the client ports send it: the type as
 * a 32-bit value, then the fields of that type in the order of the
 * structure, each number big-endian and each text as its 32-bit length and
 * bytes (0xFFFFFFFF for %NULL).  A type outside #PTZPortConfigType is
 * logged as an error.
 *
 * Returns: (transfer full) (element-type guint8) (nullable): the bytes,
 *   or %NULL for a type outside #PTZPortConfigType
 */
PTZ_API GArray *ptz_port_config_serialize (const PTZPortConfig *config);

/**
 * ptz_port_config_deserialize:
 * @array: (element-type guint8) (nullable): a serialised record; not
 *   changed
 *
 * Reads a record back from its serialised form.  Bytes after the record
 * are ignored; a truncated record or a type outside #PTZPortConfigType is
 * logged as an error.
 *
 * Returns: (transfer full) (nullable): the new record, or %NULL when
 *   @array is %NULL or empty, truncated or of an unknown type
 */
PTZ_API PTZPortConfig *ptz_port_config_deserialize (GArray *array);

/**
 * ptz_port_config_copy:
 * @config: a record
 *
 * A copy of @config with its own copies of the texts.  Copying %NULL is
 * logged as an error; copying a record whose type is outside
 * #PTZPortConfigType ends the process with an assertion failure.
 *
 * Returns: (transfer full) (nullable): the copy, or %NULL for %NULL
 */
PTZ_API PTZPortConfig *ptz_port_config_copy (const PTZPortConfig *config);

/**
 * ptz_port_config_deallocate:
 * @config: (nullable) (transfer full): a record made by the library
 *
 * Frees the record and the texts of its type.  %NULL does nothing; a
 * record whose type is outside #PTZPortConfigType ends the process with
 * an assertion failure.
 */
PTZ_API void ptz_port_config_deallocate (PTZPortConfig *config);

G_END_DECLS

#endif /* PTZ_PORT_CONFIG_H */
