/*
 * Keeps the TLS settings of a port and runs the client side of a TLS handshake on a socket that is
 * already connected. Property writes and the settings store fill the same fields, and start ()
 * reads them afresh to build a context, bind a session to the descriptor and drive the handshake
 * under one deadline. The session becomes visible to the rest of the port only when the handshake
 * is done; until then, and after a failure, there is none. Ending and reporting work on that
 * session and do nothing without one.
 */
#include "ptz_port_remote_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

namespace ptz {

namespace {

constexpr const char *kOpen = "ptz_port_remote_open";
// The handshake gets as long as the open gives the server for its
// connect answer: 11 header reads of 1000 ms.
constexpr gint64 kHandshakeTimeoutMs = 11 * 1000;

// The values start at 0 and serve both as slots of the specs array and as the index of set () and
// get (), so their order is the one the header promises and their number must equal kProperties.
enum Property : guint { kTls, kCaFile, kCertFile, kKeyFile, kServerName };

// The numeric address the socket FD is connected to, or empty.
std::string peer_address (int fd)
{
  sockaddr_storage address {};
  socklen_t length = sizeof address;
  if (getpeername (fd, reinterpret_cast<sockaddr *> (&address), &length) != 0)
    return "";
  // Sized for the longer IPv6 text, which an IPv4 address also fits. It starts empty, so a socket
  // of another family yields an empty string.
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET)
    inet_ntop (AF_INET, &reinterpret_cast<sockaddr_in *> (&address)->sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop (AF_INET6, &reinterpret_cast<sockaddr_in6 *> (&address)->sin6_addr, text,
               sizeof text);
  return text;
}

std::string text_of (const GValue *value)
{
  // A string GValue may hold NULL, from which a std::string must not be built.
  const gchar *text = g_value_get_string (value);
  return text ? text : "";
}

} // namespace

// SPECS points at the first of five consecutive slots; registering them with a class is left to
// the caller.
void RemoteTls::install_properties (GParamSpec **specs, GParamFlags flags)
{
  specs[kTls]
      = g_param_spec_boolean ("tls", "TLS", "Run the connection inside TLS 1.3", FALSE, flags);
  specs[kCaFile]
      = g_param_spec_string ("tls_ca_file", "TLS CA file",
                             "CA certificates the server's certificate must come from", "", flags);
  specs[kCertFile] = g_param_spec_string ("tls_cert_file", "TLS certificate file",
                                          "Certificate chain shown to the server", "", flags);
  specs[kKeyFile] = g_param_spec_string ("tls_key_file", "TLS key file",
                                         "Private key of the certificate", "", flags);
  specs[kServerName] = g_param_spec_string (
      "tls_server_name", "TLS server name",
      "Name the server's certificate must hold; empty: the server address", "", flags);
}

// Only the stored setting changes. A running session keeps what it was started with until the next
// start (), and an unknown index is ignored.
void RemoteTls::set (guint index, const GValue *value)
{
  switch (index) {
  case kTls:
    enabled_ = g_value_get_boolean (value);
    break;
  case kCaFile:
    ca_file_ = text_of (value);
    break;
  case kCertFile:
    cert_file_ = text_of (value);
    break;
  case kKeyFile:
    key_file_ = text_of (value);
    break;
  case kServerName:
    server_name_ = text_of (value);
    break;
  default:
    break;
  }
}

void RemoteTls::get (guint index, GValue *value) const
{
  switch (index) {
  case kTls:
    g_value_set_boolean (value, enabled_);
    break;
  case kCaFile:
    g_value_set_string (value, ca_file_.c_str ());
    break;
  case kCertFile:
    g_value_set_string (value, cert_file_.c_str ());
    break;
  case kKeyFile:
    g_value_set_string (value, key_file_.c_str ());
    break;
  case kServerName:
    g_value_set_string (value, server_name_.c_str ());
    break;
  default:
    break;
  }
}

void RemoteTls::read_settings (const gchar *group)
{
  gboolean enabled = FALSE;
  if (ptz_settings_get_custom_boolean (group, "TLS", &enabled))
    enabled_ = enabled;
  // Each entry holds a reference to a member, so the loop below writes straight into the object.
  const struct {
    const char *key;
    std::string &field;
  } files[] = { { "TLSCAFile", ca_file_ },
                { "TLSCertFile", cert_file_ },
                { "TLSKeyFile", key_file_ },
                { "TLSServerName", server_name_ } };
  for (const auto &entry : files) {
    GCharPtr text (ptz_settings_get_custom_string (group, entry.key));
    if (text)
      entry.field = text.get ();
  }
}

bool RemoteTls::start (int fd, const gchar *host)
{
  // The old session goes first because it was made from the context that is replaced below.
  session_.reset ();
  failure_.clear ();
  if (!enabled_)
    return true;
  // Returns false so that a failing step can log, keep the reason and leave start () in one
  // statement.
  const auto refuse = [this] (std::string reason) {
    PTZ_LOG_LIMITED (LOG_ERR, "%s: %s", kOpen, reason.c_str ());
    failure_ = std::move (reason);
    return false;
  };
  // The files are read at every open, so that renewed certificates are
  // taken without a new port.
  std::string error;
  context_
      = make_tls_context (TlsRole::Client, TlsFiles { cert_file_, key_file_, ca_file_ }, error);
  if (!context_) {
    return refuse ("TLS not set up: " + error);
  }
  const std::string name = !server_name_.empty () ? server_name_
                           : host != nullptr      ? std::string (host)
                                                  : peer_address (fd);
  // Held locally until the handshake is done: each early return destroys it and leaves session_
  // null.
  auto session = std::make_unique<TlsSession> (context_.get (), fd, TlsRole::Client);
  if (!session->valid () || !session->expect_server (name, error)) {
    return refuse ("TLS not set up: " + (session->valid () ? error : session->failure ()));
  }

  // Monotonic time is in microseconds, so 11000 ms becomes 11000000. The deadline covers the whole
  // handshake, not each round of it.
  const gint64 deadline = g_get_monotonic_time () + kHandshakeTimeoutMs * 1000;
  for (;;) {
    const TlsStep step = session->handshake ();
    if (step == TlsStep::Done)
      break;
    if (step == TlsStep::Failed) {
      return refuse ("TLS handshake with " + name + " failed: " + session->failure ());
    }
    const gint64 left_us = deadline - g_get_monotonic_time ();
    if (left_us <= 0) {
      return refuse ("TLS handshake with " + name + " failed: no answer within "
                     + std::to_string (kHandshakeTimeoutMs) + " ms");
    }
    // The events are asked for anew in each round, since a handshake can change between waiting to
    // read and waiting to write.
    pollfd wait { fd, session->wait_events (), 0 };
    // Rounded up, so that the wait never ends before the deadline.
    const int ready = poll (&wait, 1, static_cast<int> ((left_us + 999) / 1000));
    if (ready < 0 && errno != EINTR) {
      return refuse ("TLS handshake with " + name + " failed: " + g_strerror (errno));
    }
  }
  session_ = std::move (session);
  return true;
}

void RemoteTls::report_end () const
{
  if (session_ && session_->ended () && !session_->failure ().empty ())
    PTZ_LOG_LIMITED (LOG_ERR, "%s: TLS session with the server ended: %s", kOpen,
                     session_->failure ().c_str ());
}

void RemoteTls::stop ()
{
  // The notification needs the live session, so it precedes the reset. A second stop () finds no
  // session and does nothing.
  if (session_)
    session_->close_notify ();
  session_.reset ();
}

} // namespace ptz
