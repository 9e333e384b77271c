/* The port configuration record and its serialised form. */
#ifndef PTZ_PORT_CONFIG_H
#define PTZ_PORT_CONFIG_H

#include <glib.h>

#include "ptz_port_export.h"

G_BEGIN_DECLS

typedef enum {
  PTZ_PORT_CONFIG_NONE = 0,
  PTZ_PORT_CONFIG_SERIAL = 1,
  PTZ_PORT_CONFIG_COAX = 2
} PTZPortConfigType;

/* One structure for every record type.  A serial record uses all fields,
 * a coax record only type and port_mode, a none record only type.
 * Records made by the library are allocated whole and zero-filled. */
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

PTZ_API GArray *ptz_port_config_serialize (const PTZPortConfig *config);
PTZ_API PTZPortConfig *ptz_port_config_deserialize (GArray *array);
PTZ_API PTZPortConfig *ptz_port_config_copy (const PTZPortConfig *config);
PTZ_API void ptz_port_config_deallocate (PTZPortConfig *config);

G_END_DECLS

#endif /* PTZ_PORT_CONFIG_H */
