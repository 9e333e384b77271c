#include "server.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "listener.h"
#include "ptz_log.h"
#include "ptz_port.h"
#include "ptz_port_protocol.h"
#include "raw_connection.h"
#include "rfc2217_connection.h"
#include "service_manager.h"

namespace portserver {

namespace {

// A listener whose accept fails (no descriptors or memory left) stays
// readable; it is left alone this long instead of being retried at once.
constexpr guint kAcceptPauseSeconds = 1;

const char *text_or_none (const gchar *text)
{
  return text ? text : "(none)";
}

std::string describe_peer (const sockaddr_storage &address)
{
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *> (&address);
    inet_ntop (AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs (in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *> (&address);
    inet_ntop (AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs (in6->sin6_port);
  } else {
    return "unix";
  }
  return std::string ("tcp ") + host + " port " + std::to_string (port);
}

// The address the limits of a TCP peer are counted under: its IPv4
// address, or the /64 network of an IPv6 one (a host there has many
// addresses).  Empty for Unix peers.
std::string source_of (const sockaddr_storage &address)
{
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *> (&address);
    inet_ntop (AF_INET, &in->sin_addr, host, sizeof host);
    return host;
  }
  if (address.ss_family != AF_INET6)
    return std::string ();
  in6_addr network = reinterpret_cast<const sockaddr_in6 *> (&address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED (&network)) {
    inet_ntop (AF_INET, network.s6_addr + 12, host, sizeof host);
    return host;
  }
  memset (network.s6_addr + 8, 0, 8);
  inet_ntop (AF_INET6, &network, host, sizeof host);
  return std::string (host) + "/64";
}

std::string seconds_text (gint64 microseconds)
{
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  g_snprintf (text, sizeof text, "%.1f", static_cast<double> (microseconds) / G_USEC_PER_SEC);
  return text;
}

BackoffPolicy backoff_policy (const Options &options)
{
  BackoffPolicy policy;
  policy.free_failures = options.auth_free_failures;
  policy.ceiling_us = static_cast<gint64> (options.auth_backoff_max_s) * G_USEC_PER_SEC;
  policy.quiet_us = std::max<gint64> (60 * G_USEC_PER_SEC, 2 * policy.ceiling_us);
  return policy;
}

// The address a listening socket is bound to: a path, or "ADDRESS port N".
std::string describe_listener (int fd)
{
  sockaddr_storage address {};
  socklen_t length = sizeof address;
  if (getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length) != 0)
    return "?";
  if (address.ss_family == AF_UNIX) {
    const auto *un = reinterpret_cast<const sockaddr_un *> (&address);
    const size_t path_length = length > offsetof (sockaddr_un, sun_path)
                                   ? strnlen (un->sun_path, length - offsetof (sockaddr_un, sun_path))
                                   : 0;
    return path_length ? std::string (un->sun_path, path_length) : "(unnamed)";
  }
  const std::string peer = describe_peer (address);
  return peer.rfind ("tcp ", 0) == 0 ? peer.substr (4) : peer;
}

void set_stop_signals_blocked (bool blocked)
{
  sigset_t stop_signals;
  sigemptyset (&stop_signals);
  sigaddset (&stop_signals, SIGTERM);
  sigaddset (&stop_signals, SIGINT);
  sigaddset (&stop_signals, SIGHUP);
  pthread_sigmask (blocked ? SIG_BLOCK : SIG_UNBLOCK, &stop_signals, nullptr);
}

} // namespace

Server::Server (const Options &options, AuthKey &key)
    : options_ (options), key_ (key),
      device_ (options.device_path,
               [this] (const guint8 *data, gsize length) { device_data (data, length); }),
      backoff_ (backoff_policy (options))
{
}

Server::~Server ()
{
  shut_down ();
}

bool Server::prepare (std::string &error)
{
  // A supervisor may signal the server as soon as it can connect. The stop
  // signals wait blocked until run () has its handlers; they cannot be
  // installed here, since GLib serves them from a thread that daemon ()
  // would not carry into the child.
  set_stop_signals_blocked (true);
  PassedSockets passed;
  if (!take_passed_sockets (passed, error))
    return false;
  unix_listener_.fd = passed.unix_fd;
  tcp_listener_.fd = passed.tcp_fd;
  if (passed.any ()) {
    // Started by socket activation: the roles are those of the sockets;
    // a role the command line names needs its socket passed too.
    const char *missing = nullptr;
    if (options_.roles_given) {
      if (options_.unix_role && passed.unix_fd < 0)
        missing = "Unix";
      else if (options_.tcp_role && passed.tcp_fd < 0)
        missing = "TCP";
      else if (options_.rfc2217_role && passed.rfc2217_fd < 0)
        missing = "RFC 2217";
      else if (options_.raw_role && passed.raw_fd < 0)
        missing = "raw";
    }
    if (missing != nullptr) {
      error = std::string ("the command line asks for the ") + missing
              + " role, but the service manager passed no " + missing + " socket";
      return false;
    }
    options_.unix_role = passed.unix_fd >= 0;
    options_.tcp_role = passed.tcp_fd >= 0;
    options_.rfc2217_role = passed.rfc2217_fd >= 0;
    options_.raw_role = passed.raw_fd >= 0;
  }
  if (!options_.trace_file.empty ()
      && !trace_.open (options_.trace_file, options_.trace_max_size, error))
    return false;
  if (!options_.tls_cert_file.empty () && !load_tls (error))
    return false;
  if (!device_.open (error)) {
    if (!options_.wait_for_device || !device_.missing ())
      return false;
    ptz::log (LOG_WARNING, "%s; waiting for it, trying again every %u s", error.c_str (),
              kReopenIntervalSeconds);
    error.clear ();
    waiting_for_device_ = true;
  }
  if (options_.unix_role && unix_listener_.fd < 0) {
    unix_listener_.fd = listen_unix (options_.socket_path, error);
    if (unix_listener_.fd < 0)
      return false;
    unix_socket_bound_ = true;
  }
  if (options_.tcp_role) {
    int bound_port = 0;
    if (tcp_listener_.fd < 0)
      tcp_listener_.fd
          = listen_tcp (options_.listen_address, options_.tcp_port, bound_port, error);
    if (tcp_listener_.fd < 0)
      return false;
    if (passed.tcp_fd >= 0)
      ptz::log (LOG_NOTICE, "listening on tcp %s from the service manager%s%s",
                describe_listener (passed.tcp_fd).c_str (),
                key_.present () ? " with authentication" : "", tls_context_ ? " with TLS" : "");
    else
      ptz::log (LOG_NOTICE, "listening on tcp %s port %d%s%s", options_.listen_address.c_str (),
                bound_port, key_.present () ? " with authentication" : "",
                tls_context_ ? " with TLS" : "");
  }
  if (options_.rfc2217_role
      && !prepare_stream_listener (rfc2217_listener_, options_.rfc2217_address,
                                   options_.rfc2217_port, passed.rfc2217_fd, error))
    return false;
  if (options_.raw_role
      && !prepare_stream_listener (raw_listener_, options_.raw_address, options_.raw_port,
                                   passed.raw_fd, error))
    return false;
  if (passed.unix_fd >= 0)
    ptz::log (LOG_NOTICE, "listening on unix socket %s from the service manager",
              describe_listener (passed.unix_fd).c_str ());
  else if (options_.unix_role)
    ptz::log (LOG_NOTICE, "listening on unix socket %s", options_.socket_path.c_str ());
  ptz::log (LOG_NOTICE, "%s device %s", waiting_for_device_ ? "waiting for" : "serving",
            options_.device_path.c_str ());
  return true;
}

bool Server::prepare_stream_listener (Listener &listener, const std::string &address, int port,
                                      int passed_fd, std::string &error)
{
  const char *name = role_name (listener.role);
  // A stream role has no key; client certificates are its only check.
  const char *security = !tls_context_                   ? ", without authentication"
                         : options_.tls_ca_file.empty () ? " with TLS, without authentication"
                                                         : " with TLS and client certificates";
  if (passed_fd >= 0) {
    listener.fd = passed_fd;
    ptz::log (LOG_NOTICE, "listening on %s %s from the service manager%s", name,
              describe_listener (passed_fd).c_str (), security);
    return true;
  }
  int bound_port = 0;
  listener.fd = listen_tcp (address, port, bound_port, error);
  if (listener.fd < 0)
    return false;
  ptz::log (LOG_NOTICE, "listening on %s %s port %d%s", name, address.c_str (), bound_port,
            security);
  return true;
}

int Server::run ()
{
  loop_ = g_main_loop_new (nullptr, FALSE);
  const guint term = g_unix_signal_add (SIGTERM, on_quit_signal, this);
  const guint interrupt = g_unix_signal_add (SIGINT, on_quit_signal, this);
  const guint hangup = g_unix_signal_add (SIGHUP, on_reload_signal, this);
  set_stop_signals_blocked (false);

  device_.start ();
  device_.await ();
  for (Listener *listener :
       { &unix_listener_, &tcp_listener_, &rfc2217_listener_, &raw_listener_ })
    if (listener->fd >= 0)
      listener->watch = g_unix_fd_add (listener->fd, G_IO_IN, on_accept, listener);
  if (options_.unix_role) {
    bus_ = std::make_unique<ManagerBus> (options_.index);
    bus_->start ();
  }
  notify_ready ((waiting_for_device_ ? "waiting for " : "serving ") + options_.device_path);

  g_main_loop_run (loop_);

  ptz::log (LOG_NOTICE, "shutting down");
  notify_stopping ();
  shut_down ();
  g_source_remove (term);
  g_source_remove (interrupt);
  g_source_remove (hangup);
  g_clear_pointer (&loop_, g_main_loop_unref);
  return exit_status_;
}

void Server::stop_fatally (const std::string &reason)
{
  ptz::log (LOG_ERR, "%s; stopping", reason.c_str ());
  exit_status_ = 1;
  if (loop_ != nullptr)
    g_main_loop_quit (loop_);
}

gboolean Server::on_reload_signal (gpointer data)
{
  static_cast<Server *> (data)->reload ();
  return G_SOURCE_CONTINUE;
}

// SIGHUP: the key file is read again (a refused one leaves the key in
// use) and the device reopened with the line settings in force; the
// listeners and every connected client stay.
void Server::reload ()
{
  ptz::log (LOG_NOTICE, "reloading on SIGHUP");
  notify_reloading ();
  if (!options_.key_file.empty ()) {
    AuthKey fresh;
    std::string error;
    if (fresh.load (options_.key_file, error)) {
      key_.swap (fresh);
      ptz::log (LOG_NOTICE, "key file %s read again", options_.key_file.c_str ());
    } else {
      ptz::log (LOG_ERR, "%s; keeping the key in use", error.c_str ());
    }
  }
  if (!options_.tls_cert_file.empty ()) {
    std::string error;
    if (load_tls (error))
      ptz::log (LOG_NOTICE, "TLS certificate %s and key %s read again",
                options_.tls_cert_file.c_str (), options_.tls_key_file.c_str ());
    else
      ptz::log (LOG_ERR, "%s; keeping the TLS certificate and key in use", error.c_str ());
  }
  trace_.reopen ();
  device_.reopen ();
  notify_reloaded ();
}

// A new context replaces the one in use only once every file was taken.
bool Server::load_tls (std::string &error)
{
  const ptz::TlsFiles files { options_.tls_cert_file, options_.tls_key_file, options_.tls_ca_file };
  ptz::SslCtxPtr context = ptz::make_tls_context (ptz::TlsRole::Server, files, error);
  if (!context)
    return false;
  tls_context_ = std::move (context);
  return true;
}

gboolean Server::on_quit_signal (gpointer data)
{
  auto *self = static_cast<Server *> (data);
  g_main_loop_quit (self->loop_);
  return G_SOURCE_CONTINUE;
}

void Server::shut_down ()
{
  clients_.clear ();
  streams_.clear ();
  if (reap_idle_) {
    g_source_remove (reap_idle_);
    reap_idle_ = 0;
  }
  for (Listener *listener :
       { &unix_listener_, &tcp_listener_, &rfc2217_listener_, &raw_listener_ }) {
    if (listener->watch) {
      g_source_remove (listener->watch);
      listener->watch = 0;
    }
    if (listener->pause_timer) {
      g_source_remove (listener->pause_timer);
      listener->pause_timer = 0;
    }
    close_fd (&listener->fd);
  }
  if (unix_socket_bound_) {
    unlink (options_.socket_path.c_str ());
    unix_socket_bound_ = false;
  }
  bus_.reset ();
  lock_holder_ = 0;
  records_.clear ();
}

gboolean Server::on_accept (gint, GIOCondition, gpointer data)
{
  auto *listener = static_cast<Listener *> (data);
  return listener->server->accept_from (*listener) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean Server::on_accept_resume (gpointer data)
{
  auto *listener = static_cast<Listener *> (data);
  listener->pause_timer = 0;
  listener->watch = g_unix_fd_add (listener->fd, G_IO_IN, on_accept, listener);
  return G_SOURCE_REMOVE;
}

// Accepts what is waiting; false when the listener's watch is to go
// because accepting failed and is paused.
bool Server::accept_from (Listener &listener)
{
  for (;;) {
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    const int fd = accept4 (listener.fd, reinterpret_cast<sockaddr *> (&address), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      if (errno == EAGAIN)
        return true;
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) {
        stop_fatally (std::string ("accept failed: ") + strerror (errno)
                      + ": the listening socket is gone");
        listener.watch = 0;
        return false;
      }
      ptz::log (LOG_ERR, "accept failed: %s; not accepting for %u s", strerror (errno),
                kAcceptPauseSeconds);
      listener.watch = 0;
      listener.pause_timer = g_timeout_add_seconds (kAcceptPauseSeconds, on_accept_resume,
                                                    &listener);
      return false;
    }
    const std::string source = source_of (address);
    if (!admit (listener.role, source)) {
      // The answer a framed client reads first, so that it fails at once
      // with a status instead of waiting for a time-out.  A stream client
      // has no such answer, and a TLS client could not read one outside
      // a session: both see the close.
      guint8 refusal[PTZ_PORT_MSG_HEADER_SIZE];
      init_message (refusal);
      set_message_type (MSG_CONNECT_RESP, refusal);
      set_message_status (MSG_STATUS_FAILED, refusal);
      if ((listener.role == Role::PortManager || listener.role == Role::RemoteServer)
          && tls_context (listener.role) == nullptr)
        (void) !send (fd, refusal, sizeof refusal, MSG_DONTWAIT | MSG_NOSIGNAL);
      close (fd);
      continue;
    }
    if (listener.role != Role::PortManager) {
      const int on = 1;
      setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // Ids wrap after 2^32 connections: never 0 (the free lock) nor one in use.
    guint id = next_client_id_++;
    while (id == 0 || clients_.count (id) != 0 || streams_.count (id) != 0)
      id = next_client_id_++;
    if (listener.role == Role::Rfc2217 || listener.role == Role::Raw) {
      std::unique_ptr<StreamConnection> connection;
      if (listener.role == Role::Rfc2217)
        connection = std::make_unique<Rfc2217Connection> (*this, id, fd, listener.role,
                                                          describe_peer (address), source);
      else
        connection = std::make_unique<RawConnection> (*this, id, fd, listener.role,
                                                      describe_peer (address), source);
      StreamConnection &started = *connection;
      streams_.emplace (id, std::move (connection));
      started.start ();
      continue;
    }
    auto client
        = std::make_unique<Client> (*this, id, fd, listener.role, describe_peer (address), source);
    Client &started = *client;
    clients_.emplace (id, std::move (client));
    started.start ();
  }
}

bool Server::admit (Role role, const std::string &source)
{
  const char *name = role_name (role);
  // The back-off guards the key: the stream roles have none, so an
  // address shut out of the framed role still reaches them.
  const bool framed = role == Role::PortManager || role == Role::RemoteServer;
  if (framed && !source.empty ()) {
    const gint64 wait = backoff_.wait_us (source, g_get_monotonic_time ());
    if (wait > 0) {
      shut_out_refusals_.log (
          LOG_WARNING,
          "refusing a %s connection from %s: shut out for another %s s after %u "
          "failed authentications",
          name, source.c_str (), seconds_text (wait).c_str (),
          backoff_.failures (source, g_get_monotonic_time ()));
      return false;
    }
  }
  // A stream connection has no exchange; with TLS its handshake is its
  // unfinished stage, counted as a framed client's exchange is.
  size_t open = 0;
  size_t pending = 0;
  size_t pending_here = 0;
  const auto count = [&] (Role of, bool unfinished, const std::string &from) {
    if (of != role)
      return;
    open++;
    if (unfinished) {
      pending++;
      if (!source.empty () && from == source)
        pending_here++;
    }
  };
  for (const auto &entry : streams_)
    if (!entry.second->ended ())
      count (entry.second->role (), entry.second->pending (), entry.second->source ());
  for (const auto &entry : clients_)
    if (!entry.second->ended ())
      count (entry.second->role (), entry.second->pending (), entry.second->source ());
  if (open >= options_.max_clients) {
    refusals_.log (LOG_WARNING, "refusing a %s connection: %zu clients connected (--max-clients %u)",
                   name, open, options_.max_clients);
    return false;
  }
  if (pending >= options_.max_pending) {
    refusals_.log (LOG_WARNING,
                   "refusing a %s connection: %zu connections in the connection exchange "
                   "(--max-pending %u)",
                   name, pending, options_.max_pending);
    return false;
  }
  if (pending_here >= options_.max_pending_per_address) {
    address_refusals_.log (
        LOG_WARNING,
        "refusing a %s connection from %s: %zu of its connections in the connection "
        "exchange (--max-pending-per-address %u)",
        name, source.c_str (), pending_here, options_.max_pending_per_address);
    return false;
  }
  return true;
}

bool Server::client_may_authenticate (Client &client, std::string &reason)
{
  const gint64 now = g_get_monotonic_time ();
  const gint64 wait = backoff_.wait_us (client.source (), now);
  if (wait > 0) {
    reason = "its address is shut out for another " + seconds_text (wait)
             + " s after failed authentications";
    return false;
  }
  if (!backoff_.may_judge (client.source (), now)) {
    reason = "more than " + std::to_string (backoff_.policy ().digests_per_second)
             + " wrong digests per second from its address";
    return false;
  }
  return true;
}

void Server::client_auth_failed (Client &client)
{
  const gint64 now = g_get_monotonic_time ();
  const gint64 delay = backoff_.failed (client.source (), now);
  if (delay > 0)
    shut_out_.log (LOG_WARNING,
                   "tcp %s: %u failed authentications; its connections are refused for %s s",
                   client.source ().c_str (), backoff_.failures (client.source (), now),
                   seconds_text (delay).c_str ());
}

// A record is kept as its client's and, when it is a serial one, applied
// at once unless another client holds the lock: while a client holds the
// device, only its records change the line.  A record that waited is
// applied when its client takes the lock (apply_record_of).  A record the
// device does not keep whole is refused: the line stays as it is, the
// record is forgotten, and the client is told (false).
bool Server::client_configured (Client &client, PTZPortConfig *record)
{
  ConfigPtr owned (record);
  if (record == nullptr || (record->type != PTZ_PORT_CONFIG_SERIAL
                            && record->type != PTZ_PORT_CONFIG_COAX)) {
    config_lines_.log (LOG_INFO, "client %u: configuration: none", client.id ());
    records_[client.id ()] = KeptRecord { std::move (owned), next_record_number_++ };
    return true;
  }
  if (record->type == PTZ_PORT_CONFIG_COAX) {
    config_lines_.log (LOG_INFO, "client %u: configuration: coax, mode %s", client.id (),
                       text_or_none (record->port_mode));
    records_[client.id ()] = KeptRecord { std::move (owned), next_record_number_++ };
    return true;
  }
  config_lines_.log (
      LOG_INFO,
      "client %u: configuration: serial, mode %s, %d baud, %d data bits, %d stop bits, "
      "parity %s, rtscts %d, xonxoff %d, bias %d, termination %d",
      client.id (), text_or_none (record->port_mode), record->baud_rate, record->data_bits,
      record->stop_bits, text_or_none (record->parity), record->flow_control_rtscts,
      record->flow_control_xonxoff, record->bias, record->termination);
  std::string reason;
  if (!Device::acceptable (*record, reason)) {
    config_lines_.log (LOG_WARNING, "client %u: configuration refused: %s; the line stays as it is",
                       client.id (), reason.c_str ());
    return false;
  }
  records_[client.id ()] = KeptRecord { std::move (owned), next_record_number_++ };
  if (lock_holder_ != 0 && lock_holder_ != client.id ()) {
    config_lines_.log (LOG_WARNING,
                       "client %u: configuration not applied: the lock is held by client %u; it is "
                       "applied when client %u takes the lock",
                       client.id (), lock_holder_, client.id ());
    return true;
  }
  return apply_record_of (client, nullptr);
}

bool Server::apply_record_of (const Client &client, const char *when)
{
  const auto kept = records_.find (client.id ());
  if (kept == records_.end () || !kept->second.record
      || kept->second.record->type != PTZ_PORT_CONFIG_SERIAL
      || kept->second.number == record_in_force_)
    return true;
  std::string reason;
  switch (device_.configure (*kept->second.record, reason)) {
  case Device::Outcome::Applied:
    record_in_force_ = kept->second.number;
    if (when != nullptr)
      config_lines_.log (LOG_INFO, "client %u: configuration %s", client.id (), when);
    return true;
  case Device::Outcome::Pending:
    return true;
  case Device::Outcome::Refused:
    break;
  }
  config_lines_.log (LOG_WARNING, "client %u: configuration refused: %s; the line stays as it is",
                     client.id (), reason.c_str ());
  records_.erase (kept);
  return false;
}

// One holder at a time.  The holder may lock again, also with another lock
// type; anyone else is refused at once with MSG_STATUS_4, so that no
// client waits on another.
gint Server::client_lock (Client &client, gint lock_type)
{
  if (lock_type == PTZ_PORT_LOCK_UNDEFINED) {
    lock_refusals_.log (LOG_WARNING, "client %u: lock request without a lock type refused",
                        client.id ());
    return MSG_STATUS_FAILED;
  }
  if (lock_holder_ != 0 && lock_holder_ != client.id ()) {
    lock_refusals_.log (LOG_WARNING, "client %u: lock %d refused, held by client %u", client.id (),
                        lock_type, lock_holder_);
    return MSG_STATUS_4;
  }
  // A record that waited for the lock must be in force before the
  // client's data goes out: one the device refuses refuses the lock.
  const guint previous_holder = lock_holder_;
  lock_holder_ = client.id ();
  if (!apply_record_of (client, "applied with the lock")) {
    lock_holder_ = previous_holder;
    lock_refusals_.log (LOG_WARNING, "client %u: lock %d refused: its configuration was refused",
                        client.id (), lock_type);
    return MSG_STATUS_CONFIG_FAILED;
  }
  held_lock_type_ = lock_type;
  lock_lines_.log (LOG_INFO, "client %u: lock %d granted", client.id (), lock_type);
  return MSG_STATUS_OK;
}

// Releases from clients that do not hold the lock are ignored: a client
// whose lock was refused sends one as part of giving up.
void Server::client_release (Client &client)
{
  if (lock_holder_ != client.id ())
    return;
  lock_holder_ = 0;
  lock_lines_.log (LOG_INFO, "client %u: lock %d released", client.id (), held_lock_type_);
}

// While a client holds the lock, only its data reaches the device.  With
// the device free, any client's data does: remote ports write without a
// lock, and a client port that reconnected inside a write resends on a
// connection whose lock the disconnect released.
void Server::client_data (Client &client, const guint8 *data, gsize length)
{
  if (lock_holder_ != 0 && lock_holder_ != client.id ()) {
    dropped_data_.log (LOG_WARNING,
                       "client %u: dropped %zu bytes of data: the lock is held by client %u",
                       client.id (), length, lock_holder_);
    return;
  }
  if (device_.queue (data, length))
    trace_.to_device (client.id (), data, length);
}

void Server::client_pass_done (Client &)
{
  device_.flush ();
}

void Server::client_ended (Client &client)
{
  records_.erase (client.id ());
  if (lock_holder_ == client.id ()) {
    lock_holder_ = 0;
    lock_lines_.log (LOG_INFO, "client %u: lock %d released on disconnect", client.id (),
                     held_lock_type_);
  }
  if (reap_idle_ == 0)
    reap_idle_ = g_idle_add (on_reap, this);
}

gboolean Server::on_reap (gpointer data)
{
  auto *self = static_cast<Server *> (data);
  self->reap_idle_ = 0;
  for (auto entry = self->clients_.begin (); entry != self->clients_.end ();)
    entry = entry->second->ended () ? self->clients_.erase (entry) : std::next (entry);
  for (auto entry = self->streams_.begin (); entry != self->streams_.end ();)
    entry = entry->second->ended () ? self->streams_.erase (entry) : std::next (entry);
  return G_SOURCE_REMOVE;
}

// Sends BYTES to every connection of CONNECTIONS: to those whose socket
// takes them at once from both threads of the fan-out when there are
// enough of them, to the others through PUSH; the outcome of every send is
// dealt with here, in the main loop's thread.
template <typename Connections, typename Push>
void Server::fan_out_to (Connections &connections, const guint8 *bytes, gsize length, Push push)
{
  direct_.clear ();
  direct_fds_.clear ();
  for (auto &entry : connections) {
    const int fd = entry.second->direct_fd ();
    if (fd < 0) {
      push (*entry.second);
      continue;
    }
    direct_.push_back (entry.second.get ());
    direct_fds_.push_back (fd);
  }
  if (direct_fds_.empty ())
    return;
  fan_out_.send (direct_fds_, bytes, length, direct_results_);
  for (size_t i = 0; i < direct_.size (); i++)
    direct_[i]->sent_directly (bytes, length, direct_results_[i].sent, direct_results_[i].error);
}

void Server::device_data (const guint8 *data, gsize length)
{
  trace_.from_device (data, length);
  if (!clients_.empty ()) {
    Client::frame_device_data (data, length, device_message_);
    fan_out_to (clients_, device_message_.data (), device_message_.size (),
                [this] (Client &client) { client.push_device_message (device_message_); });
  }
  fan_out_to (streams_, data, length, [data, length] (StreamConnection &stream) {
    stream.push_device_data (data, length);
  });
}

// A stream client holds no lock: its bytes go only while the device is free.
void Server::stream_data (StreamConnection &connection, const guint8 *data, gsize length)
{
  if (lock_holder_ != 0) {
    dropped_stream_data_.log (LOG_WARNING,
                              "client %u: dropped %zu bytes of data: the lock is held by client %u",
                              connection.id (), length, lock_holder_);
    return;
  }
  if (device_.queue (data, length))
    trace_.to_device (connection.id (), data, length);
}

void Server::stream_pass_done (StreamConnection &)
{
  device_.flush ();
}

void Server::stream_ended (StreamConnection &)
{
  if (reap_idle_ == 0)
    reap_idle_ = g_idle_add (on_reap, this);
}

// The line no longer runs with any framed client's record: the next one
// to take the lock has its record applied again.
void Server::stream_changed_line (StreamConnection &)
{
  record_in_force_ = 0;
}

} // namespace portserver
