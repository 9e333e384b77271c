// The TLS part of PTZPortRemote: its five settings (keys TLS, TLSCAFile,
// TLSCertFile, TLSKeyFile, TLSServerName of the port's settings group, and
// the properties of the same meaning) and the session of the connection.
//
// The session starts on the connected socket before the connect request
// and runs its handshake non-blocking, bounded like the wait for the
// connect answer; from then on the protocol's messages go through it
// (ptz::ServerLink).  There is no setting that skips verifying the server:
// TLS without a CA file fails the open.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

#include "ptz_tls.h"

namespace ptz {

class RemoteTls {
public:
  // Properties in this order, from the first id given to set () and get ():
  // "tls", "tls_ca_file", "tls_cert_file", "tls_key_file", "tls_server_name".
  static constexpr guint kProperties = 5;
  static void install_properties (GParamSpec **specs, GParamFlags flags);
  void set (guint index, const GValue *value);
  void get (guint index, GValue *value) const;

  // Reads the TLS keys of GROUP from the settings store; a key not set
  // leaves its default (no TLS, no files, the server address as name).
  void read_settings (const gchar *group);

  // Without TLS, true at once.  With TLS: makes the context from the files,
  // starts a session on the connected socket FD and completes the handshake,
  // verifying the server against the CA file and the name (TLSServerName,
  // else HOST, else the address FD is connected to).  False after one log
  // line with OpenSSL's reason; the session is gone then.
  bool start (int fd, const gchar *host);
  // Logs why the session ended, once, if it ended on a TLS failure during
  // the connection exchange (a server refusing the port's certificate
  // says so only after the handshake).
  void report_end () const;
  // Ends the session, sending the close notification if the socket takes
  // it; the descriptor stays open.
  void stop ();
  // The session of the open connection, or NULL.
  TlsSession *session () const { return session_.get (); }
  // Why the last start () failed, as its log line says; empty after one
  // that worked.
  const std::string &failure () const { return failure_; }

private:
  bool enabled_ = false;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  std::string server_name_;
  SslCtxPtr context_;
  std::unique_ptr<TlsSession> session_;
  std::string failure_;
};

} // namespace ptz
