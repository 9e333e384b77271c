// The port manager's object on the system bus: the bus name
// "com.korvi.PTZ.Port.P<index>.Manager" and the read/write boolean
// property "PtzServerEnabled" that client ports set when configured.
#pragma once

#include <gio/gio.h>

#include <string>

namespace portserver {

class ManagerBus {
public:
  explicit ManagerBus (int index);
  ~ManagerBus ();
  ManagerBus (const ManagerBus &) = delete;
  ManagerBus &operator= (const ManagerBus &) = delete;

  // Connects to the system bus and asks for the name, in the
  // thread-default main context; the answer comes in the log.  The
  // object and the name are published again whenever the bus restarts.
  void start ();

private:
  static void publish (GDBusConnection *connection, gpointer self);
  static void withdraw (GDBusConnection *connection, gpointer self);
  static void on_name_acquired (GDBusConnection *connection, const gchar *name, gpointer self);
  static void on_name_lost (GDBusConnection *connection, const gchar *name, gpointer self);
  static GVariant *get_property (GDBusConnection *connection, const gchar *sender,
                                 const gchar *object_path, const gchar *interface_name,
                                 const gchar *property_name, GError **error, gpointer self);
  static gboolean set_property (GDBusConnection *connection, const gchar *sender,
                                const gchar *object_path, const gchar *interface_name,
                                const gchar *property_name, GVariant *value, GError **error,
                                gpointer self);

  std::string bus_name_;
  std::string object_path_;
  GDBusNodeInfo *node_ = nullptr;       /* owned */
  guint link_id_ = 0;
  guint owner_id_ = 0;
  guint registration_id_ = 0;
  bool enabled_ = false;
};

} // namespace portserver
