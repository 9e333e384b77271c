// TLS 1.3 for the network connections of the library and the server, on
// OpenSSL's libssl.
//
// A TlsSession is a small transport on a connected non-blocking socket
// that it borrows: the handshake and every read and write are single
// non-blocking steps that say which way to wait when they cannot go on
// (want-read: POLLIN, want-write: POLLOUT), so that a caller drives them
// from its own main loop (the server) or its own deadline and poll (the
// library's buffered I/O).  Reads and writes report like recv() and
// send() with MSG_DONTWAIT: the bytes moved, 0 for a closed session, or
// -1 with errno (EAGAIN: wait for wait_events (); ECONNRESET, EPIPE: the
// peer is gone; EPROTO: the session broke, failure () says why).
//
// Contexts accept TLS 1.3 and nothing older.  A client context always
// verifies the server against its CA file; there is no way to skip it.
// A server context verifies client certificates only when it is given a
// CA file, and then requires one.  Private keys are read by the one
// key-file reader (ptz_secret_file.h): a key file that group or others
// have any access to is refused.
#pragma once

#include <glib.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "ptz_raii.h"

namespace ptz {

using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL, SSL_free>>;

enum class TlsRole { Server, Client };

// The files a context is made from.  Empty texts are absent files.
struct TlsFiles {
  std::string cert_file; // PEM certificate chain, own certificate first
  std::string key_file;  // PEM private key of that certificate
  std::string ca_file;   // PEM certificates the peer's chain must end in
};

// A TLS 1.3 context of ROLE.  A server needs a certificate and its key; a
// client needs a CA file, and a certificate only with its key.  NULL with
// ERROR one line naming the file and the cause when a file is refused.
SslCtxPtr make_tls_context (TlsRole role, const TlsFiles &files, std::string &error);

// The suite both ends put first on this processor, as OpenSSL names it:
// TLS_AES_128_GCM_SHA256 where it has AES instructions,
// TLS_CHACHA20_POLY1305_SHA256 where it has not.
std::string preferred_tls_suite ();

// OpenSSL's reason for the last failure on this thread's error queue
// ("unknown error" when it holds none); the queue is emptied.
std::string tls_error_reason ();

enum class TlsStep { Done, WantRead, WantWrite, Failed };

class TlsSession {
public:
  // A session of CONTEXT's role on the connected socket FD (borrowed: it
  // stays open when the session goes).  valid () is false when OpenSSL
  // cannot make one.
  TlsSession (SSL_CTX *context, int fd, TlsRole role);
  TlsSession (const TlsSession &) = delete;
  TlsSession &operator= (const TlsSession &) = delete;

  bool valid () const { return ssl_ != nullptr; }
  int fd () const { return fd_; }

  // Client sessions: the name the server's certificate must hold, an IP
  // address (v4 or v6, matched as one) or a DNS name (also sent as the
  // server name indication).  False with ERROR for an empty name.
  bool expect_server (const std::string &name, std::string &error);

  // One step of the handshake.  Failed: failure () says why.
  TlsStep handshake ();
  bool established () const { return established_; }

  ssize_t receive (guint8 *buffer, gsize length);
  ssize_t send (const guint8 *buffer, gsize length);
  // The direction to wait for before the next step: the one the last step
  // that could not go on named, else that of the last transfer.
  short wait_events () const { return wait_events_; }
  // Bytes the session has read from the socket and not handed out yet,
  // decrypted or not: a read takes them without waiting on the socket.
  bool buffered () const;
  // The session is over: the peer closed it, reset the connection, or a
  // record was refused.
  bool ended () const { return ended_; }
  // Why the last failed step failed, in OpenSSL's words; empty when an
  // established session was closed or reset, which is no TLS failure.
  const std::string &failure () const { return failure_; }
  // "TLSv1.3 TLS_AES_128_GCM_SHA256" once established.
  std::string description () const;
  // The subject of the peer's certificate, or empty when it sent none.
  std::string peer_subject () const;

  // Sends the close notification if the socket takes it now; never waits.
  void close_notify ();

private:
  // The result of an SSL call that did not succeed, as a step.
  TlsStep classify (int result);
  ssize_t finish_transfer (int result);
  ssize_t repeat_end () const;

  SslPtr ssl_;
  int fd_;
  int last_error_ = SSL_ERROR_NONE; // SSL_get_error () of the last step that failed
  bool established_ = false;
  bool ended_ = false;
  ssize_t ended_result_ = -1; // what every transfer gives once ended
  int ended_errno_ = 0;
  short wait_events_ = 0;
  std::string failure_;
};

} // namespace ptz
