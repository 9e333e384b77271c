#include "ptz_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/auxv.h>
#if defined(__aarch64__) || defined(__arm__)
#include <asm/hwcap.h>
#endif

#include <cerrno>
#include <cstring>

#include "ptz_secret_file.h"

namespace ptz {

namespace {

using BioPtr = std::unique_ptr<BIO, FreeWith<BIO, BIO_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;

// Why the key-file reader refused PATH, or empty when it read it.  A
// file without a key in its first line holds no private key either.
std::string refused_key_file (const SecretFile &file, const std::string &path)
{
  if (file.result () == SecretRead::NoKey || file.result () == SecretRead::NotText)
    return "key file " + path + " holds no private key";
  return key_file_refusal (file, path);
}

// The private key of KEY_FILE, read by the key-file rules and parsed from
// memory, so that OpenSSL never opens the file itself.
KeyPtr load_private_key (const std::string &key_file, std::string &error)
{
  SecretFile file;
  file.read (key_file);
  error = refused_key_file (file, key_file);
  if (!error.empty ())
    return nullptr;
  BioPtr bio (BIO_new_mem_buf (file.data (), static_cast<int> (file.size ())));
  KeyPtr key (bio ? PEM_read_bio_PrivateKey (bio.get (), nullptr, nullptr, nullptr) : nullptr);
  if (!key)
    error = "key file " + key_file + " holds no private key: " + tls_error_reason ();
  return key;
}

// Whether this processor encrypts AES in hardware: AES-NI on x86, the
// cryptography extension on ARM, CPACF on s390x; not on MIPS.
bool has_aes_instructions ()
{
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports ("aes");
#elif defined(__aarch64__)
  return (getauxval (AT_HWCAP) & HWCAP_AES) != 0;
#elif defined(__arm__)
  return (getauxval (AT_HWCAP2) & HWCAP2_AES) != 0;
#elif defined(__s390x__)
  return true;
#else
  return false;
#endif
}

// The three TLS 1.3 suites, the cheapest on this processor first.
const char *tls_suites ()
{
  static const bool aes = has_aes_instructions ();
  return aes ? "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"
             : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
}

} // namespace

std::string preferred_tls_suite ()
{
  const std::string suites = tls_suites ();
  return suites.substr (0, suites.find (':'));
}

std::string tls_error_reason ()
{
  const unsigned long code = ERR_get_error ();
  ERR_clear_error ();
  if (code == 0)
    return "unknown error";
  const char *reason = ERR_reason_error_string (code);
  if (reason != nullptr)
    return reason;
  char text[256];
  ERR_error_string_n (code, text, sizeof text);
  return text;
}

SslCtxPtr make_tls_context (TlsRole role, const TlsFiles &files, std::string &error)
{
  ERR_clear_error ();
  const bool server = role == TlsRole::Server;
  SslCtxPtr context (SSL_CTX_new (server ? TLS_server_method () : TLS_client_method ()));
  if (!context || !SSL_CTX_set_min_proto_version (context.get (), TLS1_3_VERSION)
      || !SSL_CTX_set_max_proto_version (context.get (), TLS1_3_VERSION)) {
    error = "cannot set up TLS: " + tls_error_reason ();
    return nullptr;
  }
  // Writes may be retried from another buffer holding the same bytes (the
  // output queue moves them) and may complete record by record.
  SSL_CTX_set_mode (context.get (),
                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Every message carries its length, so a connection that ends without a
  // close notification cuts nothing short that the framing would not see.
  SSL_CTX_set_options (context.get (), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A read takes what the socket holds, several records at once, instead
  // of two system calls per record; buffered () counts those bytes too.
  SSL_CTX_set_read_ahead (context.get (), 1);
  // The suites in order of cost on this processor: AES-128-GCM first
  // where it has AES instructions, ChaCha20-Poly1305 first where it has
  // not (a camera's MIPS or older ARM core).  The server picks from its
  // own order, except that a client that puts ChaCha20 first (one without
  // AES instructions) gets ChaCha20.
  if (SSL_CTX_set_ciphersuites (context.get (), tls_suites ()) != 1) {
    error = "cannot set up TLS: " + tls_error_reason ();
    return nullptr;
  }
  if (server)
    SSL_CTX_set_options (context.get (),
                         SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);

  if (server && (files.cert_file.empty () || files.key_file.empty ())) {
    error = "a TLS server needs a certificate and its key";
    return nullptr;
  }
  if (!server && files.ca_file.empty ()) {
    error = "no CA file to verify the server against";
    return nullptr;
  }
  if (files.cert_file.empty () != files.key_file.empty ()) {
    error = files.cert_file.empty () ? "a TLS key file without its certificate"
                                     : "a TLS certificate without its key file";
    return nullptr;
  }
  if (!files.cert_file.empty ()) {
    if (SSL_CTX_use_certificate_chain_file (context.get (), files.cert_file.c_str ()) != 1) {
      error = "certificate file " + files.cert_file + ": " + tls_error_reason ();
      return nullptr;
    }
    KeyPtr key = load_private_key (files.key_file, error);
    if (!key)
      return nullptr;
    if (SSL_CTX_use_PrivateKey (context.get (), key.get ()) != 1
        || SSL_CTX_check_private_key (context.get ()) != 1) {
      error = "key file " + files.key_file + " does not match certificate " + files.cert_file + ": "
              + tls_error_reason ();
      return nullptr;
    }
  }
  if (!files.ca_file.empty ()) {
    if (SSL_CTX_load_verify_locations (context.get (), files.ca_file.c_str (), nullptr) != 1) {
      error = "CA file " + files.ca_file + ": " + tls_error_reason ();
      return nullptr;
    }
    SSL_CTX_set_verify (context.get (),
                        SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  }
  if (server) {
    // No session tickets: connections are long-lived and never resumed,
    // and a ticket is bytes on every handshake.
    SSL_CTX_set_num_tickets (context.get (), 0);
    SSL_CTX_set_session_cache_mode (context.get (), SSL_SESS_CACHE_OFF);
  }
  return context;
}

TlsSession::TlsSession (SSL_CTX *context, int fd, TlsRole role) : fd_ (fd)
{
  ERR_clear_error ();
  ssl_.reset (SSL_new (context));
  if (ssl_ && SSL_set_fd (ssl_.get (), fd) != 1)
    ssl_.reset ();
  if (!ssl_) {
    failure_ = tls_error_reason ();
    return;
  }
  if (role == TlsRole::Server)
    SSL_set_accept_state (ssl_.get ());
  else
    SSL_set_connect_state (ssl_.get ());
}

bool TlsSession::expect_server (const std::string &name, std::string &error)
{
  if (name.empty ()) {
    error = "no server name to verify";
    return false;
  }
  X509_VERIFY_PARAM *param = SSL_get0_param (ssl_.get ());
  in6_addr address {};
  const bool numeric = inet_pton (AF_INET, name.c_str (), &address) == 1
                       || inet_pton (AF_INET6, name.c_str (), &address) == 1;
  X509_VERIFY_PARAM_set_hostflags (param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = numeric ? X509_VERIFY_PARAM_set1_ip_asc (param, name.c_str ())
                          : X509_VERIFY_PARAM_set1_host (param, name.c_str (), name.size ());
  if (set != 1 || (!numeric && SSL_set_tlsext_host_name (ssl_.get (), name.c_str ()) != 1)) {
    error = "server name " + name + " not usable: " + tls_error_reason ();
    return false;
  }
  return true;
}

TlsStep TlsSession::classify (int result)
{
  const int saved_errno = errno;
  const int code = SSL_get_error (ssl_.get (), result);
  last_error_ = code;
  switch (code) {
  case SSL_ERROR_WANT_READ:
    wait_events_ = POLLIN;
    return TlsStep::WantRead;
  case SSL_ERROR_WANT_WRITE:
    wait_events_ = POLLOUT;
    return TlsStep::WantWrite;
  // Once established, a closed or reset connection is no TLS failure: it
  // ends the session like a closed socket, without a reason of its own.
  case SSL_ERROR_ZERO_RETURN:
    failure_ = established_ ? "" : "the peer closed the connection";
    ERR_clear_error ();
    break;
  case SSL_ERROR_SYSCALL:
    failure_ = established_       ? ""
               : saved_errno != 0 ? strerror (saved_errno)
                                  : "the peer closed the connection";
    ERR_clear_error ();
    break;
  default: {
    const long verified = SSL_get_verify_result (ssl_.get ());
    if (!established_ && verified != X509_V_OK) {
      failure_
          = std::string ("certificate verify failed: ") + X509_verify_cert_error_string (verified);
      ERR_clear_error ();
    } else {
      failure_ = tls_error_reason ();
    }
    break;
  }
  }
  errno = saved_errno;
  ended_ = true;
  return TlsStep::Failed;
}

TlsStep TlsSession::handshake ()
{
  if (established_)
    return TlsStep::Done;
  if (ended_)
    return TlsStep::Failed;
  ERR_clear_error ();
  errno = 0;
  const int result = SSL_do_handshake (ssl_.get ());
  if (result == 1) {
    established_ = true;
    return TlsStep::Done;
  }
  return classify (result);
}

ssize_t TlsSession::finish_transfer (int result)
{
  switch (classify (result)) {
  case TlsStep::WantRead:
  case TlsStep::WantWrite:
    errno = EAGAIN;
    return -1;
  default:
    break;
  }
  const int code = last_error_;
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0))
    ended_result_ = 0;
  else
    ended_errno_ = code == SSL_ERROR_SYSCALL ? errno : EPROTO;
  errno = ended_errno_;
  return ended_result_;
}

ssize_t TlsSession::repeat_end () const
{
  // An SSL object that failed must not be used again; the end repeats.
  errno = ended_errno_;
  return ended_result_;
}

ssize_t TlsSession::receive (guint8 *buffer, gsize length)
{
  if (length == 0)
    return 0;
  if (ended_)
    return repeat_end ();
  ERR_clear_error ();
  errno = 0;
  size_t moved = 0;
  const int result = SSL_read_ex (ssl_.get (), buffer, length, &moved);
  if (result == 1) {
    wait_events_ = POLLIN;
    return static_cast<ssize_t> (moved);
  }
  return finish_transfer (result);
}

ssize_t TlsSession::send (const guint8 *buffer, gsize length)
{
  if (length == 0)
    return 0;
  if (ended_) {
    const ssize_t n = repeat_end ();
    if (n == 0)
      errno = EPIPE;
    return -1;
  }
  ERR_clear_error ();
  errno = 0;
  size_t moved = 0;
  const int result = SSL_write_ex (ssl_.get (), buffer, length, &moved);
  if (result == 1) {
    wait_events_ = POLLOUT;
    return static_cast<ssize_t> (moved);
  }
  const ssize_t n = finish_transfer (result);
  // A write on a connection the peer closed is a broken pipe, as for send().
  if (n == 0) {
    errno = EPIPE;
    return -1;
  }
  return n;
}

bool TlsSession::buffered () const { return !ended_ && SSL_has_pending (ssl_.get ()) == 1; }

std::string TlsSession::description () const
{
  return std::string (SSL_get_version (ssl_.get ())) + " "
         + SSL_CIPHER_get_name (SSL_get_current_cipher (ssl_.get ()));
}

std::string TlsSession::peer_subject () const
{
  X509 *peer = SSL_get0_peer_certificate (ssl_.get ());
  if (peer == nullptr)
    return "";
  char subject[256] = "";
  X509_NAME_oneline (X509_get_subject_name (peer), subject, sizeof subject);
  return subject;
}

void TlsSession::close_notify ()
{
  if (!established_ || ended_)
    return;
  ERR_clear_error ();
  SSL_shutdown (ssl_.get ());
  ERR_clear_error ();
  ended_ = true;
}

} // namespace ptz
