// PTZPort, the base of every port, and PTZPortDummy.
#include "ptz_port.h"

G_DEFINE_TYPE (PTZPort, ptz_port, G_TYPE_OBJECT)

namespace {

gboolean port_lock (PTZPort *port, gint lock_type, guint8 *, guint, guint *)
{
  port->lock_type = lock_type;
  port->locked = TRUE;
  return TRUE;
}

void port_unlock (PTZPort *port)
{
  port->locked = FALSE;
}

gint port_get_lock_type (PTZPort *port)
{
  return port->lock_type;
}

void port_config (PTZPort *, const PTZPortConfig *) {}

void port_set_status (PTZPort *port, gint status)
{
  port->status = status;
}

void port_set_open_callback (PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  port->open_callback = callback;
  port->open_callback_data = user_data;
}

void port_set_close_callback (PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  port->close_callback = callback;
  port->close_callback_data = user_data;
}

void port_clear_open_callback (PTZPort *port)
{
  port->open_callback = nullptr;
  port->open_callback_data = nullptr;
}

void port_clear_close_callback (PTZPort *port)
{
  port->close_callback = nullptr;
  port->close_callback_data = nullptr;
}

void port_notify_opened (PTZPort *port)
{
  if (port->open_callback)
    port->open_callback (port, port->open_callback_data);
}

void port_notify_closed (PTZPort *port)
{
  if (port->close_callback)
    port->close_callback (port, port->close_callback_data);
}

void port_finalize (GObject *object)
{
  PTZPort *port = PTZ_PORT (object);
  g_clear_pointer (&port->settings_group, g_free);
  G_OBJECT_CLASS (ptz_port_parent_class)->finalize (object);
}

} // namespace

static void ptz_port_class_init (PTZPortClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = port_finalize;
  klass->lock = port_lock;
  klass->unlock = port_unlock;
  klass->get_lock_type = port_get_lock_type;
  klass->config = port_config;
  klass->set_status = port_set_status;
  klass->set_open_callback = port_set_open_callback;
  klass->set_close_callback = port_set_close_callback;
  klass->clear_open_callback = port_clear_open_callback;
  klass->clear_close_callback = port_clear_close_callback;
  klass->notify_opened = port_notify_opened;
  klass->notify_closed = port_notify_closed;
}

static void ptz_port_init (PTZPort *port)
{
  port->fd = -1;
  port->byte_stream = TRUE;
}

G_DEFINE_TYPE (PTZPortDummy, ptz_port_dummy, PTZ_TYPE_PORT)

namespace {

gint dummy_open (PTZPort *)
{
  return 1;
}

gint dummy_close (PTZPort *)
{
  return 0;
}

gint dummy_read (PTZPort *, guint8 *, guint size, guint, gint)
{
  return static_cast<gint> (size);
}

gint dummy_write (PTZPort *, const guint8 *, guint size, guint, gint)
{
  return static_cast<gint> (size);
}

} // namespace

static void ptz_port_dummy_class_init (PTZPortDummyClass *klass)
{
  PTZPortClass *port_class = PTZ_PORT_CLASS (klass);
  port_class->open = dummy_open;
  port_class->close = dummy_close;
  port_class->read = dummy_read;
  port_class->write = dummy_write;
}

static void ptz_port_dummy_init (PTZPortDummy *) {}

PTZPort *ptz_port_dummy_new (void)
{
  return PTZ_PORT (g_object_new (PTZ_TYPE_PORT_DUMMY, nullptr));
}
