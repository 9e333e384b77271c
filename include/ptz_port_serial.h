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

/* The highest serial port index; the per-port tables have one entry per
 * index 0 .. SERIAL_PORTS. */
#define SERIAL_PORTS 2

/* Per-port capability and default tables, indexed by the serial port
 * index.  Plain data that other programs loading the library may read. */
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

/* Driver requests on an open serial descriptor. */
#define PTZ_PORT_SERIAL_IOCTL_RS485_CONTROL 0x5461
#define PTZ_PORT_SERIAL_IOCTL_DUPLEX 0x5463

/* The record sent with PTZ_PORT_SERIAL_IOCTL_RS485_CONTROL, in the
 * platform's byte order: 12 bytes with natural alignment. */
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

struct _PTZPortSerialClass {
  PTZPortClass parent_class;

  guint serial_port_reconfigured_signal;
};

PTZ_API GType ptz_port_serial_get_type (void);
PTZ_API PTZPort *ptz_port_serial_new (gint serial_port_index);

PTZ_API void ptz_port_serial_dispose (GObject *object);
PTZ_API void ptz_port_serial_finalize (GObject *object);

/* Turns a serialised configuration record into property writes. */
PTZ_API void ptz_port_serial_reconfigure (GObject *object, const guint8 *data, guint8 length);

/* Writes the informational settings line of the port. */
PTZ_API void ptz_port_serial_log_settings (gint port_mode, const gchar *device, gint baud_rate,
                                           gint data_bits, gint stop_bits, gint parity,
                                           const gchar *prefix);

/* Terminal attributes. */
PTZ_API gint termios_get_attr (gint fd, struct termios *attributes);
PTZ_API void termios_reset (struct termios *attributes);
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
 * Looks the port's #PTZPortSerial:baud_rate up in the table of line
 * speeds.
 *
 * Returns: %TRUE when the rate is one of the table
 */
PTZ_API gboolean ptz_port_serial_get_baudrate (PTZPortSerial *port, speed_t *speed);

/* Runs the serial setup command for one port: transceiver mode and the
 * bias and termination resistors ("yes", "no", empty or NULL). */
PTZ_API gboolean ptz_port_serial_set_mode_bits (gint serial_port_index, const gchar *mode,
                                                const gchar *bias, const gchar *termination);
PTZ_API gboolean ptz_port_serial_set_mode_bits_from_self (PTZPortSerial *port);

/* Sends the RS-485 control record and the duplex request of PORT_MODE. */
PTZ_API void ptz_port_serial_set_port_mode_legacy (gint fd, gint port_mode, const gchar *device,
                                                   gint serial_port_index);

/* The RTS polarity pair of a port for the RS-485 control record. */
PTZ_API void ptz_port_serial_RS485_RTS_active_high (gint serial_port_index, guint16 *first,
                                                    guint16 *second);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortSerial, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_SERIAL_H */
