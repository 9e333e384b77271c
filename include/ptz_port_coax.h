/* PTZPortCoax: PTZ protocol bytes over the video cable, through the
 * camera's coax control device ("/dev/coax0"). */
#ifndef PTZ_PORT_COAX_H
#define PTZ_PORT_COAX_H

#include "ptz_port.h"
#include "ptz_port_dbus_server.h"

G_BEGIN_DECLS

#define PTZ_TYPE_PORT_COAX (ptz_port_coax_get_type ())
#define PTZ_PORT_COAX(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), PTZ_TYPE_PORT_COAX, PTZPortCoax))
#define PTZ_PORT_COAX_CLASS(klass)                                                         \
  (G_TYPE_CHECK_CLASS_CAST ((klass), PTZ_TYPE_PORT_COAX, PTZPortCoaxClass))
#define PTZ_IS_PORT_COAX(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), PTZ_TYPE_PORT_COAX))
#define PTZ_IS_PORT_COAX_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), PTZ_TYPE_PORT_COAX))
#define PTZ_PORT_COAX_GET_CLASS(obj)                                                       \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), PTZ_TYPE_PORT_COAX, PTZPortCoaxClass))

/* The port modes of the coax port, registered as "CoaxPTZPortMode": the
 * one value is named "coaxctrl". */
#define PTZ_TYPE_PORT_COAX_MODE (ptz_port_coax_mode_get_type ())

typedef enum {
  PTZ_PORT_COAX_MODE_COAXCTRL = 0
} CoaxPTZPortMode;

typedef struct _PTZPortCoax {
  PTZPort parent_instance;

  gint channel;                    /* coax channel; names the bus object */
  gchar *device;                   /* owned; property "device" */
  gint port_mode;                  /* a CoaxPTZPortMode; property "port_mode" */
  gboolean active;                 /* cleared by close; for the driver's use */
  GThreadPool *thread_pool;        /* owned, may be NULL; a driver's pool, freed by dispose */
  PTZPortDBusServer *dbus_server;  /* owned: the port's publication on the system bus */
} PTZPortCoax;

typedef struct _PTZPortCoaxClass {
  PTZPortClass parent_class;
} PTZPortCoaxClass;

PTZ_API GType ptz_port_coax_get_type (void);
PTZ_API GType ptz_port_coax_mode_get_type (void);

/* A closed coax port on "/dev/coax0", published on the system bus as
 * "Port.CoaxPTZControl.Ch<channel>".  The caller owns the reference. */
PTZ_API PTZPort *ptz_port_coax_new (gint channel);

PTZ_API void ptz_port_coax_dispose (GObject *object);
PTZ_API void ptz_port_coax_finalize (GObject *object);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortCoax, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_COAX_H */
