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

#define PTZ_TYPE_PORT_COAX_MODE (ptz_port_coax_mode_get_type ())

/**
 * CoaxPTZPortMode:
 * @PTZ_PORT_COAX_MODE_COAXCTRL: PTZ control over the video cable
 *   ("coaxctrl")
 *
 * The modes of the coax port, registered as "CoaxPTZPortMode"; the value
 * name is the text of #PTZPortCoax:port-mode and of a coax record.
 */
typedef enum {
  PTZ_PORT_COAX_MODE_COAXCTRL = 0
} CoaxPTZPortMode;

/**
 * PTZPortCoax:
 * @channel: the coax channel; names the bus object
 * @device: the device file; property #PTZPortCoax:device
 * @port_mode: a #CoaxPTZPortMode; property #PTZPortCoax:port-mode
 * @active: cleared by close; for the driver's use
 * @thread_pool: (nullable): a driver's thread pool, owned: dispose frees it
 * @dbus_server: the port's publication on the system bus, owned
 *
 * PTZ protocol bytes over the video cable, through the camera's coax
 * control device ("/dev/coax0").  `ptz_port_config()` takes a coax record
 * whose mode must be "coaxctrl".  The port is published as
 * `com.korvi.PTZ.Port.CoaxPTZControl.Ch<channel>` (interface
 * "com.korvi.PTZ.Port.Coax").
 */
typedef struct _PTZPortCoax {
  PTZPort parent_instance;

  gint channel;                    /* coax channel; names the bus object */
  gchar *device;                   /* owned; property "device" */
  gint port_mode;                  /* a CoaxPTZPortMode; property "port_mode" */
  gboolean active;                 /* cleared by close; for the driver's use */
  GThreadPool *thread_pool;        /* owned, may be NULL; a driver's pool, freed by dispose */
  PTZPortDBusServer *dbus_server;  /* owned: the port's publication on the system bus */
} PTZPortCoax;

/**
 * PTZPortCoaxClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortCoax.
 */
typedef struct _PTZPortCoaxClass {
  PTZPortClass parent_class;
} PTZPortCoaxClass;

/**
 * PTZPortCoax:device:
 *
 * The coax control device, "/dev/coax0".
 */
/**
 * PTZPortCoax:port-mode:
 *
 * The mode by name; "coaxctrl" is the one the port knows.
 */

/**
 * ptz_port_coax_get_type:
 *
 * Registers "PTZPortCoax" on the first call.
 *
 * Returns: the type of #PTZPortCoax
 */
PTZ_API GType ptz_port_coax_get_type (void);

/**
 * ptz_port_coax_mode_get_type:
 *
 * Registers the enumeration "CoaxPTZPortMode" on the first call.
 *
 * Returns: the type of #CoaxPTZPortMode
 */
PTZ_API GType ptz_port_coax_mode_get_type (void);

/**
 * ptz_port_coax_new:
 * @channel: the coax channel, 0 or more
 *
 * A closed coax port on "/dev/coax0", published on the system bus as
 * `com.korvi.PTZ.Port.CoaxPTZControl.Ch<channel>`.
 *
 * Returns: (transfer full) (type PTZPortCoax): the new port; release it
 *   with `g_object_unref()`
 */
PTZ_API PTZPort *ptz_port_coax_new (gint channel);

/**
 * ptz_port_coax_dispose: (skip)
 * @object: a coax port
 *
 * The class's dispose: frees the driver's thread pool and drops the bus
 * publication, then chains up.  Exported for subclasses.
 */
PTZ_API void ptz_port_coax_dispose (GObject *object);

/**
 * ptz_port_coax_finalize: (skip)
 * @object: a coax port
 *
 * The class's finalize: frees the device name, then chains up.  Exported
 * for subclasses.
 */
PTZ_API void ptz_port_coax_finalize (GObject *object);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (PTZPortCoax, g_object_unref)

G_END_DECLS

#endif /* PTZ_PORT_COAX_H */
