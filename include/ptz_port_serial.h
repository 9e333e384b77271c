/* PTZPortSerial: a serial port of the camera, with its line settings,
 * port modes, RS-485 electrical control and the per-port tables. */
#ifndef PTZ_PORT_SERIAL_H
#define PTZ_PORT_SERIAL_H

#include <glib-object.h>
#include <termios.h>

#include "ptz_port.h"
#include "ptz_port_config.h"
#include "ptz_port_export.h"
#include "ptzmirel_common.h"

G_BEGIN_DECLS

/**
 * SERIAL_PORTS:
 *
 * The highest serial port index; the per-port tables have one entry per
 * index 0 to %SERIAL_PORTS.
 */
#define SERIAL_PORTS 2

/* Per-port capability and default tables, indexed by the serial port
 * index.  Plain data that other programs loading the library may read;
 * introspection does not describe data, so they are C only. */

/**
 * SERIAL_DEVICE:
 *
 * The device file of each serial port index ("/dev/ttyS1" for index 1).
 */
/**
 * SERIAL_DEFAULT_PORT_MODE:
 *
 * The port-mode name each index starts with when the shell settings name
 * none.
 */
/**
 * SERIAL_DEFAULT_PARITY:
 *
 * The parity name each index starts with when its settings group has none.
 */
/**
 * SERIAL_DEFAULT_BAUDRATE:
 *
 * The baud rate each index starts with.
 */
/**
 * SERIAL_DEFAULT_DATA_BITS:
 *
 * The data bits each index starts with.
 */
/**
 * SERIAL_DEFAULT_STOP_BITS:
 *
 * The stop bits each index starts with.
 */
/**
 * SERIAL_DEFAULT_FLOW_CONTROL_RTSCTS:
 *
 * Whether each index starts with hardware flow control.
 */
/**
 * SERIAL_DEFAULT_FLOW_CONTROL_XONXOFF:
 *
 * Whether each index starts with software flow control.
 */
/**
 * SERIAL_DEFAULT_TERMINATION:
 *
 * Whether each index starts with the termination resistor on.
 */
/**
 * SERIAL_DEFAULT_BIAS:
 *
 * Whether each index starts with the bias resistors on.
 */
/**
 * SERIAL_MODE_RS232:
 *
 * Non-zero for the indexes that can run RS-232.
 */
/**
 * SERIAL_MODE_RS422:
 *
 * Non-zero for the indexes that can run RS-422.
 */
/**
 * SERIAL_MODE_RS485_2W:
 *
 * Non-zero for the indexes that can run two-wire RS-485.
 */
/**
 * SERIAL_MODE_RS485_4W:
 *
 * Non-zero for the indexes that can run four-wire RS-485.
 */
/**
 * SERIAL_RS485_TERMINATION:
 *
 * Non-zero for the indexes with a switchable termination resistor.
 */
/**
 * SERIAL_RS485_BIAS:
 *
 * Non-zero for the indexes with switchable bias resistors.
 */
/**
 * SERIAL_RTS_CTS:
 *
 * Non-zero for the indexes that have RTS and CTS lines.
 */
/**
 * SERIAL_XON_XOFF:
 *
 * Non-zero for the indexes that can use software flow control.
 */
PTZ_API extern const gchar *SERIAL_DEVICE[SERIAL_PORTS + 1];
PTZ_API extern const gchar *SERIAL_DEFAULT_PORT_MODE[SERIAL_PORTS + 1];
PTZ_API extern const gchar *SERIAL_DEFAULT_PARITY[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_DEFAULT_BAUDRATE[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_DEFAULT_DATA_BITS[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_DEFAULT_STOP_BITS[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_DEFAULT_FLOW_CONTROL_RTSCTS[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_DEFAULT_FLOW_CONTROL_XONXOFF[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_DEFAULT_TERMINATION[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_DEFAULT_BIAS[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_MODE_RS232[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_MODE_RS422[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_MODE_RS485_2W[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_MODE_RS485_4W[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_RS485_TERMINATION[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_RS485_BIAS[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_RTS_CTS[SERIAL_PORTS + 1];
PTZ_API extern gint SERIAL_XON_XOFF[SERIAL_PORTS + 1];

/**
 * PTZ_PORT_SERIAL_IOCTL_RS485_CONTROL:
 *
 * The serial driver's request that takes a #PTZPortSerialRS485Control.
 */
#define PTZ_PORT_SERIAL_IOCTL_RS485_CONTROL 0x5461

/**
 * PTZ_PORT_SERIAL_IOCTL_DUPLEX:
 *
 * The serial driver's request that switches between half and full duplex.
 */
#define PTZ_PORT_SERIAL_IOCTL_DUPLEX 0x5463

/**
 * PTZPortSerialRS485Control:
 * @rts_first: first value of the RTS polarity pair
 * @rts_second: second value of the RTS polarity pair
 * @delay: the delay value of the record
 * @send_control: 1 when the driver controls RS-485 sending
 *
 * The record sent with %PTZ_PORT_SERIAL_IOCTL_RS485_CONTROL, in the
 * platform's byte order: 12 bytes with natural alignment.
 */
typedef struct _PTZPortSerialRS485Control {
  guint16 rts_first;    /* first value of the RTS polarity pair */
  guint16 rts_second;   /* second value of the RTS polarity pair */
  guint32 delay;
  guint16 send_control; /* 1: the driver controls RS-485 sending */
} PTZPortSerialRS485Control;

#define PTZ_TYPE_PORT_SERIAL (ptz_port_serial_get_type ())
#define PTZ_PORT_SERIAL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_SERIAL, PTZPortSerial))
#define PTZ_PORT_SERIAL_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST ((klass), PTZ_TYPE_PORT_SERIAL, PTZPortSerialClass))
#define PTZ_IS_PORT_SERIAL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_SERIAL))
#define PTZ_IS_PORT_SERIAL_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), PTZ_TYPE_PORT_SERIAL))
#define PTZ_PORT_SERIAL_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), PTZ_TYPE_PORT_SERIAL, PTZPortSerialClass))

typedef struct _PTZPortSerial PTZPortSerial;
typedef struct _PTZPortSerialClass PTZPortSerialClass;

/**
 * PTZPortSerial:
 * @serial_port_index: the port's index, 0 to %SERIAL_PORTS, fixed
 * @device: the device file; property #PTZPortSerial:device
 * @port_mode: a #PTZPortMode; property #PTZPortSerial:port-mode
 * @baud_rate: property #PTZPortSerial:baud-rate
 * @data_bits: property #PTZPortSerial:data-bits
 * @stop_bits: property #PTZPortSerial:stop-bits
 * @parity: a #PTZParity; property #PTZPortSerial:parity
 * @flow_control_rtscts: property #PTZPortSerial:flow-control-rtscts
 * @flow_control_xonxoff: property #PTZPortSerial:flow-control-xonxoff
 * @termination: property #PTZPortSerial:termination
 * @bias: property #PTZPortSerial:bias
 * @opened: set by a successful open, cleared by a successful close
 * @has_serial_setup: whether the serial setup command exists, fixed at
 *   construction
 * @dbus_server: the port's publication on the system bus, owned
 *
 * A serial port of the camera.  `ptz_port_serial_new()` reads the port's
 * mode, termination and bias from the shell settings
 * (`SERIAL1_MODE`, …) and its line settings from the group "Serial.Ser1"
 * of the settings store, each missing one from the per-port tables, and
 * publishes the port as "com.korvi.PTZ.Port.Serial.Ser1" (interface
 * "com.korvi.PTZ.Port.Serial", every property write-only).
 * `ptz_port_open()` opens the device non-blocking and applies the line
 * settings and the RS-485 driver requests.  `ptz_port_config()` with a
 * serial record, property writes and writes over the bus change the
 * settings of an open or closed port: a change of mode or resistors runs
 * the setup command (`PTZPORT_SERIAL_SETUP`), the settings go to the
 * parameter store from a background thread, and each applied property
 * write is announced with #PTZPortSerial::serial-port-reconfigured.
 *
 * One "port_serial" thread per process writes the parameters of
 * `ptz_port_config()`; a configuration that comes while the previous one of
 * the same port still waits replaces it, so the store ends with the last.
 * The thread holds no reference to the port: the port's dispose waits
 * until its waiting parameters are written, so dispose and finalize run in
 * the thread that drops the last reference.
 */
struct _PTZPortSerial {
  PTZPort parent_instance;

  gint serial_port_index;           /* 0 .. SERIAL_PORTS, fixed */
  gchar *device;                    /* owned */
  gint port_mode;                   /* a PTZPortMode value */
  gint baud_rate;
  gint data_bits;
  gint stop_bits;
  gint parity;                      /* a PTZParity value */
  gboolean flow_control_rtscts;
  gboolean flow_control_xonxoff;
  gboolean termination;
  gboolean bias;
  gboolean opened;
  gboolean has_serial_setup;        /* fixed at construction */
  struct _PTZPortDBusServer *dbus_server; /* owned */
};

/**
 * PTZPortSerialClass:
 * @parent_class: the parent class
 * @serial_port_reconfigured_signal: the id of
 *   #PTZPortSerial::serial-port-reconfigured
 *
 * The class of #PTZPortSerial.
 */

/**
 * PTZPortSerial::serial-port-reconfigured:
 * @port: the serial port
 * @config: (type PTZPortConfig): the port's settings after the change, a
 *   serial record valid during the emission only
 *
 * Emitted after every applied property write, a driver's or one over the
 * bus, and after `ptz_port_serial_reconfigure()`; `ptz_port_config()` does
 * not emit it.  The signal is detailed; handlers run in the thread that
 * made the change.
 */

/**
 * PTZPortSerial:device:
 *
 * The device file ("/dev/ttyS1" for index 1).  A change while the port is
 * open takes effect at the next open.
 */
/**
 * PTZPortSerial:port-mode:
 *
 * The transceiver mode by name: "RS485", "RS485_4", "RS422" or "RS232"
 * (#PTZPortMode); a name the enumeration does not know, or a mode the
 * port cannot run, is refused with an error line.
 */
/**
 * PTZPortSerial:baud-rate:
 *
 * The line speed in baud, 300 to 460800.
 */
/**
 * PTZPortSerial:data-bits:
 *
 * Data bits per character, 7 or 8.
 */
/**
 * PTZPortSerial:stop-bits:
 *
 * Stop bits, 1 or 2.
 */
/**
 * PTZPortSerial:parity:
 *
 * The parity by name: "None", "Even", "Odd", "Mark" or "Space"
 * (#PTZParity); an unknown name is refused with an error line.
 */
/**
 * PTZPortSerial:flow-control-rtscts:
 *
 * Hardware flow control with the RTS and CTS lines.
 */
/**
 * PTZPortSerial:flow-control-xonxoff:
 *
 * Software flow control with XON and XOFF characters.
 */
/**
 * PTZPortSerial:termination:
 *
 * The RS-485 termination resistor.
 */
/**
 * PTZPortSerial:termination-depr:
 *
 * Write-only twin of #PTZPortSerial:termination for the deprecated
 * parameter of that name.
 */
/**
 * PTZPortSerial:bias:
 *
 * The RS-485 bias resistors.
 */
/**
 * PTZPortSerial:bias-depr:
 *
 * Write-only twin of #PTZPortSerial:bias for the deprecated parameter of
 * that name.
 */
struct _PTZPortSerialClass {
  PTZPortClass parent_class;

  guint serial_port_reconfigured_signal;
};

/**
 * ptz_port_serial_get_type:
 *
 * Registers "PTZPortSerial" on the first call.
 *
 * Returns: the type of #PTZPortSerial
 */
PTZ_API GType ptz_port_serial_get_type (void);

/**
 * ptz_port_serial_new:
 * @serial_port_index: the port's index, 0 to %SERIAL_PORTS
 *
 * A closed serial port with its settings read from the stores and
 * published on the system bus.  Another index is a critical warning.
 *
 * Returns: (transfer full) (nullable) (type PTZPortSerial): the new port,
 *   or %NULL for an index out of range; release it with `g_object_unref()`
 */
PTZ_API PTZPort *ptz_port_serial_new (gint serial_port_index);

/**
 * ptz_port_serial_dispose: (skip)
 * @object: a serial port
 *
 * The class's dispose: drops the bus publication, then chains up.
 * Exported for subclasses.
 */
PTZ_API void ptz_port_serial_dispose (GObject *object);

/**
 * ptz_port_serial_finalize: (skip)
 * @object: a serial port
 *
 * The class's finalize: closes a device left open, frees the device name,
 * then chains up.  Exported for subclasses.
 */
PTZ_API void ptz_port_serial_finalize (GObject *object);

/**
 * ptz_port_serial_reconfigure:
 * @object: a serial port
 * @data: (array length=length): a serialised serial record
 * @length: the record's length, at most 255 bytes
 *
 * Turns a serialised configuration record into writes of the port's
 * properties, each announced.  Bytes that do not deserialise are logged
 * and change nothing.
 */
PTZ_API void ptz_port_serial_reconfigure (GObject *object, const guint8 *data, guint8 length);

/**
 * ptz_port_serial_log_settings:
 * @port_mode: a #PTZPortMode
 * @device: (nullable): the device file
 * @baud_rate: the baud rate
 * @data_bits: the data bits
 * @stop_bits: the stop bits
 * @parity: a #PTZParity
 * @prefix: (nullable): the first word of the line, such as "Open"
 *
 * Writes the informational settings line of a port to the system log.
 */
PTZ_API void ptz_port_serial_log_settings (gint port_mode, const gchar *device, gint baud_rate,
                                           gint data_bits, gint stop_bits, gint parity,
                                           const gchar *prefix);

/* Terminal attributes: thin wrappers of the C library, C only. */

/**
 * termios_get_attr: (skip)
 * @fd: a terminal descriptor
 * @attributes: receives the attributes
 *
 * Reads the terminal attributes with `tcgetattr()`.
 *
 * Returns: 0, or -1 with errno set
 */
PTZ_API gint termios_get_attr (gint fd, struct termios *attributes);

/**
 * termios_reset: (skip)
 * @attributes: the attributes
 *
 * Puts the attributes into raw mode with `cfmakeraw()`.
 */
PTZ_API void termios_reset (struct termios *attributes);

/**
 * termios_set_attr: (skip)
 * @fd: a terminal descriptor
 * @attributes: the attributes
 *
 * Writes the terminal attributes with `tcsetattr()` and TCSANOW: the
 * change takes effect at once.
 *
 * Returns: 0, or -1 with errno set
 */
PTZ_API gint termios_set_attr (gint fd, const struct termios *attributes);

/**
 * ptz_port_serial_set_config:
 * @fd: an open serial descriptor; negative does nothing
 * @speed: (type guint): a termios speed code, such as `B9600`
 * @speed_valid: %FALSE leaves the line speed as it is
 * @data_bits: 7 or 8
 * @stop_bits: 1 or 2
 * @parity: a #PTZParity
 * @flow_control_rtscts: hardware flow control on
 * @flow_control_xonxoff: software flow control on
 * @port_mode: a #PTZPortMode
 *
 * Rewrites every line setting of @fd in one pass: raw mode, speed,
 * character size, stop bits, parity and flow control.
 *
 * Returns: 0 when written (or @fd is negative), -1 on failure
 */
PTZ_API gint ptz_port_serial_set_config (gint fd, speed_t speed, gboolean speed_valid,
                                         gint data_bits, gint stop_bits, gint parity,
                                         gboolean flow_control_rtscts,
                                         gboolean flow_control_xonxoff, gint port_mode);

/**
 * ptz_port_serial_get_baudrate:
 * @port: a serial port
 * @speed: (out) (type guint): the termios speed code of the port's baud
 *   rate, 0 when the rate has none
 *
 * Looks the port's #PTZPortSerial:baud-rate up in the table of line
 * speeds.
 *
 * Returns: %TRUE when the rate is one of the table
 */
PTZ_API gboolean ptz_port_serial_get_baudrate (PTZPortSerial *port, speed_t *speed);

/**
 * ptz_port_serial_set_mode_bits:
 * @serial_port_index: the port's index
 * @mode: (nullable): a port-mode name ("RS485", …)
 * @bias: (nullable): "yes", "no", empty or %NULL
 * @termination: (nullable): "yes", "no", empty or %NULL
 *
 * Runs the serial setup command (`PTZPORT_SERIAL_SETUP`, default
 * `/sbin/serial-setup set INDEX MODE BIAS TERMINATION`) directly, never
 * through a shell, to switch the transceiver and the resistors.
 *
 * Returns: %TRUE when the command exited with status 0
 */
PTZ_API gboolean ptz_port_serial_set_mode_bits (gint serial_port_index, const gchar *mode,
                                                const gchar *bias, const gchar *termination);
/**
 * ptz_port_serial_set_mode_bits_from_self:
 * @port: a serial port
 *
 * Runs `ptz_port_serial_set_mode_bits()` with the port's own index, mode, bias
 * and termination, when the setup command exists.
 *
 * Returns: %TRUE when the command exited with status 0
 */
PTZ_API gboolean ptz_port_serial_set_mode_bits_from_self (PTZPortSerial *port);

/**
 * ptz_port_serial_set_port_mode_legacy:
 * @fd: an open serial descriptor
 * @port_mode: a #PTZPortMode
 * @device: (nullable): the device file, for the log lines only
 * @serial_port_index: the port's index
 *
 * Sends the RS-485 control record and the duplex request of @port_mode to
 * the serial driver, logging a request the driver refuses.
 */
PTZ_API void ptz_port_serial_set_port_mode_legacy (gint fd, gint port_mode, const gchar *device,
                                                   gint serial_port_index);

/**
 * ptz_port_serial_RS485_RTS_active_high:
 * @serial_port_index: the port's index
 * @first: (out): the first value of the pair
 * @second: (out): the second value of the pair
 *
 * The RTS polarity pair of a port for the RS-485 control record.
 */
PTZ_API void ptz_port_serial_RS485_RTS_active_high (gint serial_port_index, guint16 *first,
                                                    guint16 *second);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortSerial, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_SERIAL_H */
