// ptz-port-server: one device, its listeners, its clients and its lock.
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth_backoff.h"
#include "auth_key.h"
#include "client.h"
#include "device.h"
#include "fan_out.h"
#include "manager_bus.h"
#include "options.h"
#include "ptz_log_limited.h"
#include "stream_connection.h"
#include "trace.h"

namespace portserver {

class Server final : public ClientHost, public StreamHost {
public:
  Server (const Options &options, AuthKey &key);
  ~Server () override;
  Server (const Server &) = delete;
  Server &operator= (const Server &) = delete;

  // Opens the device and binds the listeners; nothing runs yet, so the
  // process may still go to the background afterwards.
  bool prepare (std::string &error);
  // Serves until SIGTERM or SIGINT (exit status 0) or a fatal condition
  // (1), then shuts down cleanly; SIGHUP reloads.  Returns the status.
  int run ();
  // Ends run () with exit status 1 after logging REASON.
  void stop_fatally (const std::string &reason);

  // ClientHost and StreamHost
  guint setup_timeout_ms () const override { return options_.setup_timeout_ms; }
  // Every TCP role runs inside TLS when the server has a context; the
  // Unix socket never does.
  SSL_CTX *tls_context (Role role) const override
  {
    return role != Role::PortManager ? tls_context_.get () : nullptr;
  }

  // ClientHost
  const AuthKey &auth_key () const override { return key_; }
  bool client_configured (Client &client, PTZPortConfig *record) override;
  bool client_may_authenticate (Client &client, std::string &reason) override;
  void client_auth_failed (Client &client) override;
  gint client_lock (Client &client, gint lock_type) override;
  void client_release (Client &client) override;
  void client_data (Client &client, const guint8 *data, gsize length) override;
  void client_pass_done (Client &client) override;
  void client_ended (Client &client) override;

  // StreamHost
  void stream_data (StreamConnection &connection, const guint8 *data, gsize length) override;
  void stream_pass_done (StreamConnection &connection) override;
  void stream_ended (StreamConnection &connection) override;
  guint lock_holder () const override { return lock_holder_; }
  Device &device () override { return device_; }
  void stream_changed_line (StreamConnection &connection) override;

private:
  struct Listener {
    Server *server;
    Role role;
    int fd = -1;
    guint watch = 0;
    guint pause_timer = 0; // set while accepting is paused after a failure
  };

  static gboolean on_accept (gint fd, GIOCondition condition, gpointer self);
  static gboolean on_accept_resume (gpointer listener);
  static gboolean on_reap (gpointer self);
  static gboolean on_quit_signal (gpointer self);
  static gboolean on_reload_signal (gpointer self);
  void reload ();
  // Makes the TLS context from the files of the options; false with ERROR
  // when a file is refused.
  bool load_tls (std::string &error);
  bool accept_from (Listener &listener);
  // Binds LISTENER for a stream role, or takes PASSED_FD; logs where.
  bool prepare_stream_listener (Listener &listener, const std::string &address, int port,
                                int passed_fd, std::string &error);
  // Whether a new connection of ROLE from SOURCE (empty on the Unix
  // socket) may stay.  Beyond a limit the newcomer is refused: an
  // unfinished connection is never closed to make room, so a stream of
  // strangers cannot push out a client in the middle of its exchange.
  bool admit (Role role, const std::string &source);
  void device_data (const guint8 *data, gsize length);
  template <typename Connections, typename Push>
  void fan_out_to (Connections &connections, const guint8 *bytes, gsize length, Push push);
  // Applies the serial record CLIENT sent last, unless it is in force;
  // WHEN, if given, ends the log line saying so.
  // Applies the record kept for CLIENT unless it is in force; false when
  // the device refused it (the record is then forgotten).
  bool apply_record_of (const Client &client, const char *when);
  void shut_down ();

  Options options_; // the roles grow by the sockets a service manager passes
  AuthKey &key_;
  ptz::SslCtxPtr
      tls_context_; // the TCP roles', NULL without TLS; sessions hold their own reference
  int exit_status_ = 0;
  Device device_;
  Trace trace_;
  Listener unix_listener_ { this, Role::PortManager };
  Listener tcp_listener_ { this, Role::RemoteServer };
  Listener rfc2217_listener_ { this, Role::Rfc2217 };
  Listener raw_listener_ { this, Role::Raw };
  bool unix_socket_bound_ = false; // bound here, so removed at the end
  bool waiting_for_device_ = false; // started without its device (--wait-for-device)
  std::unique_ptr<ManagerBus> bus_;
  std::map<guint, std::unique_ptr<Client>> clients_;
  std::map<guint, std::unique_ptr<StreamConnection>> streams_; // raw and RFC 2217 clients
  // The device's latest bytes as a data message, framed once for all
  // framed clients.
  std::vector<guint8> device_message_;
  // One device read's fan-out: the connections it goes to directly, their
  // sockets and what each send returned.
  FanOut fan_out_;
  std::vector<Connection *> direct_;
  std::vector<int> direct_fds_;
  std::vector<FanOut::Result> direct_results_;
  guint next_client_id_ = 1;
  ptz::LimitedLog refusals_;
  ptz::LimitedLog address_refusals_; // one address over its share
  ptz::LimitedLog shut_out_refusals_;
  ptz::LimitedLog shut_out_; // an address shut out after failed authentications
  ptz::LimitedLog lock_lines_ { 5, 32 };
  ptz::LimitedLog lock_refusals_;
  ptz::LimitedLog config_lines_ { 5, 32 };
  ptz::LimitedLog dropped_data_;
  ptz::LimitedLog dropped_stream_data_;
  AuthBackoff backoff_;
  guint reap_idle_ = 0;
  guint lock_holder_ = 0; // client id, 0 when the device is free
  gint held_lock_type_ = 0;
  // The last record of each client, with a number that tells whether it
  // is the one in force on the device.
  struct KeptRecord {
    ConfigPtr record;
    guint64 number = 0;
  };
  std::map<guint, KeptRecord> records_;
  guint64 next_record_number_ = 1;
  guint64 record_in_force_ = 0; // 0: none applied yet
  GMainLoop *loop_ = nullptr;       // owned while run () runs
};

} // namespace portserver
