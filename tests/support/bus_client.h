// An outside client of a bus: a connection of its own, apart from the one
// the library shares, that calls the standard property methods the way a
// configuration tool would.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace ptztest {

// The answer to one call: the reply body, or the D-Bus error.
struct BusReply {
  BusReply () = default;
  BusReply (BusReply &&other) noexcept;
  BusReply &operator= (BusReply &&other) noexcept;
  BusReply (const BusReply &) = delete;
  BusReply &operator= (const BusReply &) = delete;
  ~BusReply ();

  bool ok () const { return value != nullptr; }
  // The one value inside a Get reply "(v)"; new reference.
  GVariant *unboxed () const;

  GVariant *value = nullptr;  // owned reply body; NULL on error
  std::string error_name;     // such as "org.freedesktop.DBus.Error.InvalidArgs"
  std::string error_message;  // the error text without the remote prefix
};

class BusClient {
public:
  // Connects to the message bus at ADDRESS.
  explicit BusClient (const std::string &address);
  ~BusClient ();
  BusClient (const BusClient &) = delete;
  BusClient &operator= (const BusClient &) = delete;

  GDBusConnection *connection () const { return connection_; }

  // Sends the call and runs the calling thread's thread-default main
  // context (where servers created by this thread answer) until the reply
  // arrives.  PARAMETERS may be floating; it is consumed.
  BusReply call (const std::string &destination, const std::string &path,
                 const std::string &interface, const std::string &method, GVariant *parameters,
                 int timeout_ms = 5000) const;

  BusReply get (const std::string &destination, const std::string &path,
                const std::string &interface, const std::string &property) const;
  BusReply set (const std::string &destination, const std::string &path,
                const std::string &interface, const std::string &property, GVariant *value) const;
  BusReply get_all (const std::string &destination, const std::string &path,
                    const std::string &interface) const;
  // The introspection document of PATH, empty on error.
  std::string introspect (const std::string &destination, const std::string &path) const;

  // Waits, running the thread-default context, until NAME has an owner
  // (or, with OWNED false, has none); false when TIMEOUT_MS passed first.
  bool wait_for_owner (const std::string &name, bool owned = true, int timeout_ms = 5000) const;

private:
  GDBusConnection *connection_ = nullptr;
};

// Collects the PropertiesChanged signals of one object path on
// CONNECTION, each as the printed signal body:
// "('com.korvi.PTZ.Test.Thing', {'Count': <42>}, [])".  Signals arrive in
// the thread-default main context of the thread that made the watch.
class ChangeWatch {
public:
  ChangeWatch (GDBusConnection *connection, const std::string &path);
  ~ChangeWatch ();
  ChangeWatch (const ChangeWatch &) = delete;
  ChangeWatch &operator= (const ChangeWatch &) = delete;

  // Runs the main context until COUNT signals arrived (at most five
  // seconds), then 100 ms longer so that an extra one would show.
  const std::vector<std::string> &after (size_t count);

private:
  GDBusConnection *connection_;
  guint id_ = 0;
  std::vector<std::string> seen_;
};

} // namespace ptztest
