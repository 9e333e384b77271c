// ptz-port-server with its TCP roles inside TLS 1.3, as a real process on a
// pseudo-terminal: openssl s_client through the connection exchange and
// through the raw and RFC 2217 roles, the library's remote port as a
// client that must never be disturbed, every kind of bad peer refused with
// its reason, the key-file rule and SIGHUP.
#include <gtest/gtest.h>

#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "deadline.h"
#include "port_messages.h"
#include "port_server.h"
#include "port_server_fixture.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port.h"
#include "ptz_port_remote.h"
#include "ptz_raii.h"
#include "ptz_tls.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "tool_process.h"

namespace {

using ptztest::CertificateFiles;
using ptztest::PortServerProcess;
using ptztest::RawConnection;
using namespace ptztest::wire;
using Clock = std::chrono::steady_clock;

// The connection exchange of a remote port without a key, as printf(1)
// writes it: connect, empty link, empty configuration.
constexpr const char *kExchangeOctal = "\\000\\000\\001\\005\\000\\000\\000\\000"
                                       "\\000\\000\\001\\007\\000\\000\\000\\000"
                                       "\\000\\000\\001\\004\\000\\000\\000\\000";
// Pelco-D: query pan of head 1 (as printf(1) writes it and as hex), and
// an answer.
constexpr const char *kPanQueryOctal = "\\377\\001\\000\\121\\000\\000\\122";
constexpr const char *kPanQuery = "ff 01 00 51 00 00 52";
constexpr const char *kPanAnswer = "ff 01 00 59 00 00 5a";
// What the server offers first on an RFC 2217 connection.
constexpr const char *kGreeting = "ff fb 00 ff fd 00 ff fb 03 ff fd 03";

// The set-up time-out of the servers here: room for the good clients'
// handshakes, a fraction of a second natively and far more under
// emulation, where public-key work is slow.
const std::string &setup_timeout_seconds ()
{
  static const std::string seconds
      = ptztest::launch_argv ({ ptztest::tool_path ("ptz-port-server") }).size () > 1 ? "3" : "1";
  return seconds;
}

// Its members are public: the bad peers of the table below play against them.
class TlsServer : public ptztest::PortServerFixture {
public:
  void SetUp () override
  {
    PortServerFixture::SetUp ();
    ASSERT_TRUE (certs.ok ()) << certs.error ();
  }
  void TearDown () override
  {
    for (PTZPort *port : ports)
      g_object_unref (port);
  }

  // The TCP, RFC 2217 and raw roles on free ports with TLS; EXTRA after
  // the TLS options.
  void start (std::vector<std::string> extra = {}, bool tls = true)
  {
    std::vector<std::string> args = { "--tcp", "--port", "0", "--rfc2217", "0", "--raw", "0" };
    args.insert (args.end (), { "--setup-timeout", setup_timeout_seconds () });
    if (tls)
      args.insert (args.end (), { "--tls-cert", certs.server.cert, "--tls-key", certs.server.key });
    args.insert (args.end (), extra.begin (), extra.end ());
    launch (pty.slave_path (), args);
    tcp_port = server->tcp_port ();
    ASSERT_GT (tcp_port, 0) << server->log ();
    target_port = tcp_port;
    for (const auto &[role, port] :
         { std::pair { "rfc2217", &rfc2217_port }, std::pair { "raw", &raw_port } }) {
      const std::string prefix = std::string ("listening on ") + role + " 127.0.0.1 port ";
      const std::string line = server->wait_for_prefix (prefix);
      *port = line.empty () ? -1 : std::atoi (line.c_str () + prefix.size ());
      ASSERT_GT (*port, 0) << server->log ();
    }
  }

  // The port of ROLE ("tcp", "rfc2217" or "raw").
  int port_of (const std::string &role) const
  {
    return role == "raw" ? raw_port : role == "rfc2217" ? rfc2217_port : tcp_port;
  }

  // openssl s_client at PORT with the client certificate, sending INPUT
  // (for printf(1)) and verifying the server against CA (default: the
  // test's CA); what it receives comes out as hex, a byte a line, and it
  // stays connected until the server closes.
  std::unique_ptr<ptztest::ToolProcess> stream_s_client (int port, const std::string &input,
                                                         const std::string &ca = "")
  {
    const std::string command = "printf '" + input + "' | " + openssl
                                + " s_client -connect 127.0.0.1:" + std::to_string (port)
                                + " -CAfile " + (ca.empty () ? certs.ca : ca) + " -cert "
                                + certs.client.cert + " -key " + certs.client.key
                                + " -verify_return_error -quiet -ign_eof"
                                + " 2>/dev/null | stdbuf -oL od -An -v -tx1 -w1";
    return std::make_unique<ptztest::ToolProcess> (
        std::vector<std::string> { "/bin/sh", "-c", command });
  }

  // Up to COUNT bytes that CLIENT (stream_s_client) received, as hex.
  static std::string received_hex (ptztest::ToolProcess &client, size_t count)
  {
    std::string hex;
    for (size_t i = 0; i < count; i++) {
      const std::string line = client.read_line (10000);
      if (line.empty ())
        break;
      hex += (hex.empty () ? "" : " ") + line.substr (line.find_first_not_of (' '));
    }
    return hex;
  }

  // The raw role at PORT carries bytes both ways through TLS, its server
  // verified against CA (default: the test's CA).
  void expect_raw_served (int port, const std::string &ca = "")
  {
    auto client = stream_s_client (port, kPanQueryOctal, ca);
    EXPECT_EQ (ptztest::to_hex (pty.device_receive (7, 10000)), kPanQuery) << server->log ();
    pty.device_send ({ 0xff, 0x01, 0x00, 0x59, 0x00, 0x00, 0x5a });
    EXPECT_EQ (received_hex (*client, 7), kPanAnswer) << server->log ();
  }

  // A remote port on the server, with TLS when CLIENT is given (its
  // certificate when CLIENT has one).
  PTZPort *remote (int index, const CertificateFiles *client)
  {
    PTZPort *port = ptz_port_remote_new (index);
    ports.push_back (port);
    g_object_set (port, "auto_conf", FALSE, "server_addr", "127.0.0.1", "port", tcp_port, nullptr);
    if (client != nullptr)
      g_object_set (port, "tls", TRUE, "tls_ca_file", certs.ca.c_str (), "tls_cert_file",
                    client->cert.c_str (), "tls_key_file", client->key.c_str (), nullptr);
    return port;
  }

  // PORT still reaches the device: a lock round trip and data both ways.
  void expect_served (PTZPort *port)
  {
    ASSERT_TRUE (ptz_port_lock (port, 1, nullptr, 0, nullptr));
    const std::vector<unsigned char> command = { 0xff, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52 };
    ASSERT_EQ (ptz_port_write (port, command.data (), command.size (), 0, 1000), 7);
    EXPECT_EQ (pty.device_receive (7, 3000), command);
    pty.device_send ({ 0xff, 0x01, 0x00, 0x59 });
    guint8 answer[4] = {};
    gint got = 0;
    for (int reads = 0; reads < 10 && got < 4; reads++) {
      const gint n = ptz_port_read (port, answer + got, sizeof answer - got, 0, 1000);
      if (n < 0)
        break;
      got += n;
    }
    EXPECT_EQ (got, 4);
    ptz_port_unlock (port);
  }

  // openssl s_client at the server with ARGS added; standard input empty.
  ptztest::ToolResult s_client (std::vector<std::string> args)
  {
    std::vector<std::string> argv = { openssl,
                                      "s_client",
                                      "-connect",
                                      "127.0.0.1:" + std::to_string (target_port),
                                      "-verify_return_error",
                                      "-quiet",
                                      "-ign_eof" };
    argv.insert (argv.end (), args.begin (), args.end ());
    return ptztest::run_tool (argv, "", 10000);
  }

  std::string openssl = ptztest::openssl_path ();
  ptztest::TestCertificates certs { dir };
  int tcp_port = -1;
  int rfc2217_port = -1;
  int raw_port = -1;
  int target_port = -1; // where the bad peers of the table play
  std::vector<PTZPort *> ports;
};

TEST_F (TlsServer, SClientWithACertificateGoesThroughTheExchange)
{
  start ({ "--tls-ca", certs.ca });
  // s_client ends when the server does; od prints what it received.
  const std::string command = std::string ("printf '") + kExchangeOctal + "' | " + openssl
                              + " s_client -connect 127.0.0.1:" + std::to_string (tcp_port)
                              + " -CAfile " + certs.ca + " -cert " + certs.client.cert + " -key "
                              + certs.client.key + " -verify_return_error -quiet -ign_eof"
                              + " 2>/dev/null | od -An -v -tx1";
  ptztest::ToolProcess client ({ "/bin/sh", "-c", command });
  ASSERT_TRUE (server->wait_for_line ("client 1: connected")) << server->log ();
  EXPECT_TRUE (server->has_line ("client 1: TLS established (TLSv1.3 " + ptz::preferred_tls_suite ()
                                 + ", certificate /CN=camera-1)"))
      << server->log ();
  EXPECT_EQ (server->stop (SIGTERM), 0);
  std::string received;
  for (std::string line = client.read_line (5000); !line.empty (); line = client.read_line (5000))
    received += line;
  EXPECT_NE (received.find (std::string (kConnectOk).substr (0) + " " + kLinkOk), std::string::npos)
      << received;
}

// The server takes its own first suite over the AES-256-GCM that
// s_client puts first (above), and ChaCha20 for a client that puts it
// first.
TEST_F (TlsServer, AClientThatPrefersChaCha20GetsIt)
{
  start ();
  (void)s_client ({ "-CAfile", certs.ca, "-ciphersuites",
                    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256" });
  EXPECT_NE (server->wait_for_prefix ("client 1: TLS established (TLSv1.3 "
                                      "TLS_CHACHA20_POLY1305_SHA256"),
             "")
      << server->log ();
}

TEST_F (TlsServer, HmacExchangeRunsInsideTlsWithAndWithoutClientCertificates)
{
  const std::string key_file = dir.write ("key", "secret\n", 0600);
  for (const bool client_certificates : { false, true }) {
    SCOPED_TRACE (client_certificates ? "client certificates" : "server certificate only");
    std::vector<std::string> extra = { "--key-file", key_file };
    if (client_certificates)
      extra.insert (extra.end (), { "--tls-ca", certs.ca });
    start (extra);
    PTZPort *port = remote (client_certificates ? 1 : 0, &certs.client);
    g_object_set (port, "auth_key", "secret", nullptr);
    ASSERT_GE (ptz_port_open (port), 0) << server->log ();
    EXPECT_EQ (port->status, PTZ_PORT_STATUS_OK);
    EXPECT_TRUE (server->wait_for_line ("client 1: authenticated")) << server->log ();
    expect_served (port);
    ptz_port_close (port);
  }
}

// openssl s_client with a client certificate through the stream roles:
// the raw role carries bytes both ways between it and the pty, and the
// RFC 2217 role offers its options once the handshake is done.
struct StreamThroughTls {
  const char *role;
  const char *sends;       // what s_client sends, for printf(1)
  const char *to_device;   // what the pty then receives, as hex
  const char *from_device; // what the device answers, as hex
  const char *receives;    // what s_client receives, as hex
};

TEST_F (TlsServer, SClientThroughTheStreamRoles)
{
  const StreamThroughTls kCases[] = {
    { "raw", kPanQueryOctal, kPanQuery, kPanAnswer, kPanAnswer },
    { "rfc2217", "", "", "", kGreeting },
  };
  for (const StreamThroughTls &item : kCases) {
    SCOPED_TRACE (item.role);
    start ({ "--tls-ca", certs.ca });
    auto client = stream_s_client (port_of (item.role), item.sends);
    ASSERT_TRUE (server->wait_for_line ("client 1: TLS established (TLSv1.3 "
                                            + ptz::preferred_tls_suite ()
                                            + ", certificate /CN=camera-1)",
                                        10000))
        << server->log ();
    EXPECT_NE (server->wait_for_prefix ("client 1: accepted (tcp 127.0.0.1 port "), "");
    EXPECT_NE (server->log ().find (std::string (", ") + item.role + ")"), std::string::npos)
        << server->log ();
    const ptztest::Bytes to_device = ptztest::from_hex (item.to_device);
    if (!to_device.empty ()) {
      EXPECT_EQ (ptztest::to_hex (pty.device_receive (to_device.size (), 10000)), item.to_device);
    }
    const ptztest::Bytes from_device = ptztest::from_hex (item.from_device);
    if (!from_device.empty ())
      pty.device_send (from_device);
    EXPECT_EQ (received_hex (*client, ptztest::from_hex (item.receives).size ()), item.receives)
        << server->log ();
    EXPECT_EQ (server->stop (SIGTERM), 0);
  }
}

// A TLS relay that changes one byte of the client's first record that
// holds a message header alone: the connect request, the first record
// after the handshake.
class TamperingRelay {
  // An 8-byte header sealed in a TLS 1.3 record: the content type byte
  // and the 16-byte tag of AES-GCM follow it.
  static constexpr size_t kSealedHeaderLength = 8 + 1 + 16;

public:
  explicit TamperingRelay (int server_port)
      : listener_ (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), server_port_ (server_port)
  {
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind (listener_.get (), reinterpret_cast<sockaddr *> (&address), sizeof address) == 0
        && listen (listener_.get (), 1) == 0
        && getsockname (listener_.get (), reinterpret_cast<sockaddr *> (&address), &length) == 0)
      port_ = ntohs (address.sin_port);
    thread_ = std::thread ([this] { relay (); });
  }
  ~TamperingRelay ()
  {
    stop_ = true;
    thread_.join ();
  }
  int port () const { return port_; }

private:
  void relay ()
  {
    pollfd accepting { listener_.get (), POLLIN, 0 };
    if (poll (&accepting, 1, 10000) != 1)
      return;
    ptz::UniqueFd client (accept (listener_.get (), nullptr, nullptr));
    auto upstream = RawConnection::tcp (server_port_);
    if (!client.valid () || !upstream)
      return;
    std::vector<unsigned char> pending; // client bytes not yet forwarded
    bool changed = false;
    const auto deadline = ptztest::deadline_after (10000);
    while (!stop_ && Clock::now () < deadline) {
      pollfd both[2] = { { client.get (), POLLIN, 0 }, { upstream->fd (), POLLIN, 0 } };
      if (poll (both, 2, 100) <= 0)
        continue;
      unsigned char buffer[16384];
      if (both[1].revents) {
        const ssize_t n = recv (upstream->fd (), buffer, sizeof buffer, 0);
        if (n <= 0 || send (client.get (), buffer, static_cast<size_t> (n), MSG_NOSIGNAL) != n)
          return;
      }
      if (both[0].revents) {
        const ssize_t n = recv (client.get (), buffer, sizeof buffer, 0);
        if (n <= 0)
          return;
        pending.insert (pending.end (), buffer, buffer + n);
        // Whole records only: header of 5 bytes, then the body.
        while (pending.size () >= 5) {
          const size_t length = (size_t (pending[3]) << 8) | pending[4];
          if (pending.size () < 5 + length)
            break;
          if (pending[0] == 0x17 && length == kSealedHeaderLength && !changed) {
            pending[5 + length / 2] ^= 0x01;
            changed = true;
          }
          upstream->send (
              std::vector<unsigned char> (pending.begin (), pending.begin () + 5 + long (length)));
          pending.erase (pending.begin (), pending.begin () + 5 + long (length));
        }
      }
    }
  }

  ptz::UniqueFd listener_;
  int server_port_;
  int port_ = -1;
  std::atomic<bool> stop_ { false };
  std::thread thread_;
};

struct BadPeer {
  const char *name;
  bool tls_server;    // the server runs TLS (and asks for client certificates)
  // What the server's closing line says; null for a handshake that did
  // not finish within the set-up time-out.
  const char *reason;
  // Plays the peer against the test's server; true when the server ended it.
  std::function<bool (TlsServer &)> play;
  const char *role = "tcp"; // the role whose port it plays at
};

class TlsServerBadPeer : public TlsServer, public ::testing::WithParamInterface<BadPeer> {
public:
  static bool raw (TlsServer &test, const std::string &hex)
  {
    auto peer = RawConnection::tcp (test.target_port);
    if (!peer)
      return false;
    if (!hex.empty ())
      peer->send_hex (hex);
    return peer->closed_by_peer (5000);
  }
  static bool s_client_ends (TlsServer &test, std::vector<std::string> args)
  {
    const ptztest::ToolResult result = test.s_client (std::move (args));
    return !result.timed_out;
  }
  static bool tampered (TlsServer &test)
  {
    TamperingRelay relay (test.tcp_port);
    PTZPort *port = ptz_port_remote_new (7);
    test.ports.push_back (port);
    g_object_set (port, "auto_conf", FALSE, "server_addr", "127.0.0.1", "port", relay.port (),
                  "tls", TRUE, "tls_ca_file", test.certs.ca.c_str (), "tls_cert_file",
                  test.certs.client.cert.c_str (), "tls_key_file", test.certs.client.key.c_str (),
                  nullptr);
    return ptz_port_open (port) == -1 && port->status == PTZ_PORT_STATUS_ERROR;
  }
};

TEST_P (TlsServerBadPeer, IsRefusedWithItsReasonAndDisturbsNobody)
{
  const BadPeer &peer = GetParam ();
  start (peer.tls_server ? std::vector<std::string> { "--tls-ca", certs.ca }
                         : std::vector<std::string> {},
         peer.tls_server);
  // A client connected before the bad peer, and served after it.
  PTZPort *good = remote (0, peer.tls_server ? &certs.client : nullptr);
  ASSERT_GE (ptz_port_open (good), 0) << server->log ();
  ASSERT_TRUE (server->wait_for_line ("client 1: connected")) << server->log ();

  target_port = port_of (peer.role);
  const auto started = Clock::now ();
  EXPECT_TRUE (peer.play (*this)) << server->log ();
  // No more than the setup time-out (at most 3 s), with room for a loaded machine.
  EXPECT_LT (Clock::now () - started, std::chrono::seconds (8));
  const std::string reason = peer.reason != nullptr ? std::string (peer.reason)
                                                    : "TLS handshake not finished within "
                                                          + setup_timeout_seconds () + " s";
  const std::string line = server->wait_for_prefix ("client 2: closing connection: " + reason);
  EXPECT_FALSE (line.empty ()) << server->log ();
  expect_served (good);
  EXPECT_TRUE (server->running ());
}

const BadPeer kBadPeers[] = {
  BadPeer { "PlainClientAtATlsPort", true, "a client without TLS at a TLS port",
            [] (TlsServer &test) { return TlsServerBadPeer::raw (test, kConnect); } },
  BadPeer { "GarbageInsteadOfAClientHello", true, "TLS handshake failed: ",
            [] (TlsServer &test) {
              return TlsServerBadPeer::raw (test, "47 45 54 20 2f 20 48 54 54 50 2f 31 2e 30 "
                                                  "0d 0a 0d 0a");
            } },
  BadPeer { "StalledHandshake", true, nullptr,
            [] (TlsServer &test) { return TlsServerBadPeer::raw (test, ""); } },
  BadPeer { "TlsClientAtAPlainPort", false, "a TLS client at a port without TLS",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.ca });
            } },
  BadPeer { "CertificateOfAnotherCa", true,
            "TLS handshake failed: certificate verify failed: unable to get local issuer "
            "certificate",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.ca, "-cert",
                                                              test.certs.other_client.cert, "-key",
                                                              test.certs.other_client.key });
            } },
  BadPeer { "ExpiredCertificate", true,
            "TLS handshake failed: certificate verify failed: certificate has expired",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (
                  test, { "-CAfile", test.certs.ca, "-cert", test.certs.expired_client.cert, "-key",
                          test.certs.expired_client.key });
            } },
  BadPeer { "NoClientCertificate", true, "TLS handshake failed: peer did not return a certificate",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.ca });
            } },
  BadPeer { "ClientThatDistrustsTheServer", true, "TLS handshake failed: tlsv1 alert unknown ca",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.other_ca,
                                                              "-cert", test.certs.client.cert,
                                                              "-key", test.certs.client.key });
            } },
  BadPeer { "ByteChangedInTransit", true, "TLS record refused: ",
            [] (TlsServer &test) { return TlsServerBadPeer::tampered (test); } },
  // Its handshake would reach the device: the good client's command is
  // the first the pty receives.
  BadPeer { "TlsClientAtAPlainRawPort", false, "a TLS client at a port without TLS",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.ca });
            },
            "raw" },
  BadPeer { "TlsClientAtAPlainRfc2217Port", false, "a TLS client at a port without TLS",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.ca });
            },
            "rfc2217" },
  BadPeer { "PlainClientAtATlsRawPort", true, "TLS handshake failed: wrong version number",
            [] (TlsServer &test) { return TlsServerBadPeer::raw (test, kPanQuery); }, "raw" },
  // A Telnet offer is shorter than a TLS record header: the handshake waits.
  BadPeer { "PlainTelnetClientAtATlsRfc2217Port", true, nullptr,
            [] (TlsServer &test) { return TlsServerBadPeer::raw (test, "ff fb 2c"); }, "rfc2217" },
  BadPeer { "StalledHandshakeAtTheRawPort", true, nullptr,
            [] (TlsServer &test) { return TlsServerBadPeer::raw (test, ""); }, "raw" },
  BadPeer { "NoClientCertificateAtTheRawPort", true,
            "TLS handshake failed: peer did not return a certificate",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.ca });
            },
            "raw" },
  BadPeer { "CertificateOfAnotherCaAtTheRfc2217Port", true,
            "TLS handshake failed: certificate verify failed: unable to get local issuer "
            "certificate",
            [] (TlsServer &test) {
              return TlsServerBadPeer::s_client_ends (test, { "-CAfile", test.certs.ca, "-cert",
                                                              test.certs.other_client.cert, "-key",
                                                              test.certs.other_client.key });
            },
            "rfc2217" },
};

std::string peer_name (const ::testing::TestParamInfo<BadPeer> &peer) { return peer.param.name; }

INSTANTIATE_TEST_SUITE_P (Peers, TlsServerBadPeer, ::testing::ValuesIn (kBadPeers), peer_name);

TEST_F (TlsServer, KeyFileOpenToOthersFailsTheStart)
{
  chmod (certs.server.key.c_str (), 0640);
  const ptztest::ToolResult result = ptztest::run_tool (
      { ptztest::tool_path ("ptz-port-server"), "--foreground", "--device", pty.slave_path (),
        "--tcp", "--port", "0", "--tls-cert", certs.server.cert, "--tls-key", certs.server.key });
  EXPECT_EQ (result.exit_code, 1);
  EXPECT_NE (result.err.find ("key file " + certs.server.key
                              + " is accessible by group or others (mode 0640)"),
             std::string::npos)
      << result.err;
}

TEST_F (TlsServer, SighupKeepsTheCertificateInUseWhenItsKeyIsRefused)
{
  start ();
  chmod (certs.server.key.c_str (), 0644);
  kill (server->pid (), SIGHUP);
  EXPECT_TRUE (server->wait_for_line (
      "key file " + certs.server.key
      + " is accessible by group or others (mode 0644); allow its owner only (chmod 600); keeping "
        "the TLS certificate and key in use"))
      << server->log ();
  PTZPort *port = remote (0, &certs.client);
  EXPECT_GE (ptz_port_open (port), 0) << server->log ();
  ptz_port_close (port);
  expect_raw_served (raw_port);

  chmod (certs.server.key.c_str (), 0600);
  kill (server->pid (), SIGHUP);
  EXPECT_TRUE (server->wait_for_line ("TLS certificate " + certs.server.cert + " and key "
                                      + certs.server.key + " read again"))
      << server->log ();
  EXPECT_GE (ptz_port_open (port), 0) << server->log ();
  ptz_port_close (port);
  expect_raw_served (raw_port);
}

// SIGHUP gives the stream roles the certificate read again: after the
// files change to those of another CA, a client that trusts only that CA
// gets through the raw role and the RFC 2217 role.
TEST_F (TlsServer, SighupGivesTheStreamRolesTheCertificateReadAgain)
{
  start ();
  expect_raw_served (raw_port);
  for (const auto &[from, to] : { std::pair { certs.other_server.cert, certs.server.cert },
                                  std::pair { certs.other_server.key, certs.server.key } }) {
    gchar *contents = nullptr;
    gsize length = 0;
    ASSERT_TRUE (g_file_get_contents (from.c_str (), &contents, &length, nullptr));
    ptz::GCharPtr owned (contents);
    ASSERT_TRUE (g_file_set_contents_full (to.c_str (), contents, static_cast<gssize> (length),
                                           G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr));
  }
  kill (server->pid (), SIGHUP);
  ASSERT_TRUE (server->wait_for_line ("TLS certificate " + certs.server.cert + " and key "
                                      + certs.server.key + " read again"))
      << server->log ();
  expect_raw_served (raw_port, certs.other_ca);
  auto client = stream_s_client (rfc2217_port, "", certs.other_ca);
  EXPECT_EQ (received_hex (*client, 12), kGreeting) << server->log ();
}

} // namespace

namespace {

// A TLS handshake not yet finished is a connection in the exchange, on
// every TCP role: it counts against its address's share, a newcomer from
// there beyond it is closed without a plain refusal header (a TLS client
// could not read one), and a client from another address is served.
TEST_F (TlsServer, UnfinishedHandshakesCountAgainstTheirAddressShare)
{
  for (const char *role : { "tcp", "raw", "rfc2217" }) {
    SCOPED_TRACE (role);
    start ({ "--setup-timeout", "30", "--max-pending-per-address", "1" });
    auto stalled = RawConnection::tcp (port_of (role), "127.0.0.2");
    ASSERT_TRUE (stalled);
    ASSERT_NE (server->wait_for_prefix ("client 1: accepted (tcp 127.0.0.2"), "") << server->log ();
    auto refused = RawConnection::tcp (port_of (role), "127.0.0.2");
    ASSERT_TRUE (refused);
    EXPECT_TRUE (server->wait_for_line (
        std::string ("refusing a ") + role
        + " connection from 127.0.0.2: 1 of its connections in the connection exchange "
          "(--max-pending-per-address 1)"))
        << server->log ();
    EXPECT_TRUE (refused->receive (1, 2000).empty ()) << "no plain bytes before a TLS session";
    EXPECT_TRUE (refused->closed_by_peer ());

    if (std::string (role) == "tcp") {
      PTZPort *port = remote (0, &certs.client);
      ASSERT_GE (ptz_port_open (port), 0) << server->log ();
      expect_served (port);
      ptz_port_close (port);
    } else if (std::string (role) == "raw") {
      expect_raw_served (raw_port);
    } else {
      auto client = stream_s_client (rfc2217_port, "");
      EXPECT_EQ (received_hex (*client, 12), kGreeting) << server->log ();
    }
    EXPECT_EQ (server->stop (SIGTERM), 0);
  }
}

} // namespace
