// The remote port inside TLS 1.3: its settings keys, opens through the
// real ptz-port-server and openssl s_server with and without a client
// certificate, each verification failure with OpenSSL's reason, and a
// session the server ends.
#include <gtest/gtest.h>

#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port.h"
#include "ptz_port_remote.h"
#include "ptz_tls.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "tool_process.h"

namespace {

using ptztest::PortServerProcess;

class RemoteTls : public ::testing::Test {
protected:
  RemoteTls ()
      : bus_ (ptztest::PrivateBus::system ()),
        key_file_env_ ("PTZPORT_AUTH_KEY_FILE", stores_.dir ().file ("remote-auth-key"))
  {}
  void SetUp () override { ASSERT_TRUE (certs.ok ()) << certs.error (); }
  void TearDown () override
  {
    if (port)
      g_object_unref (port);
  }

  // ptz-port-server's TCP role on a free port with CERT (TLS when given)
  // and EXTRA.
  void start_server (const ptztest::CertificateFiles *cert, std::vector<std::string> extra = {})
  {
    std::vector<std::string> args = { "--tcp", "--port", "0" };
    if (cert != nullptr)
      args.insert (args.end (), { "--tls-cert", cert->cert, "--tls-key", cert->key });
    args.insert (args.end (), extra.begin (), extra.end ());
    server.reset (); // the one before holds the device until it exits
    server = std::make_unique<PortServerProcess> (pty.slave_path (), args);
    tcp_port = server->tcp_port ();
    ASSERT_GT (tcp_port, 0) << server->log ();
  }

  // Remote port 0 from a settings group for the server on TCP_PORT, with
  // the TLS keys in TLS_KEYS (lines "Key=value").
  void make_port (const std::string &tls_keys)
  {
    stores_.write_settings ("[RemotePort.R0]\nHost=127.0.0.1\nAutoConf=no\nPort="
                            + std::to_string (tcp_port) + "\n" + tls_keys);
    port = ptz_port_remote_new (0);
  }
  std::string ca_key (const std::string &ca) const { return "TLS=yes\nTLSCAFile=" + ca + "\n"; }
  std::string client_keys (const ptztest::CertificateFiles &files) const
  {
    return "TLSCertFile=" + files.cert + "\nTLSKeyFile=" + files.key + "\n";
  }

  ptztest::PrivateBus &bus_;
  ptztest::TempStores stores_;
  ptztest::ScopedEnv key_file_env_;
  ptztest::TestCertificates certs { stores_.dir () };
  ptztest::PtyPair pty;
  std::unique_ptr<PortServerProcess> server;
  int tcp_port = 5555;
  PTZPort *port = nullptr;
};

TEST_F (RemoteTls, SettingsKeysFeedTheTlsProperties)
{
  make_port ("");
  gboolean tls = TRUE;
  gchar *ca = nullptr;
  gchar *name = nullptr;
  g_object_get (port, "tls", &tls, "tls_ca_file", &ca, "tls_server_name", &name, nullptr);
  EXPECT_FALSE (tls);
  EXPECT_STREQ (ca, "");
  EXPECT_STREQ (name, "");
  g_free (ca);
  g_free (name);
  g_object_unref (port);

  make_port (ca_key ("/etc/ptz/ca.pem")
             + client_keys ({ "/etc/ptz/camera.pem", "/etc/ptz/camera.key" })
             + "TLSServerName=ptz-server.example\n");
  gchar *cert = nullptr;
  gchar *key = nullptr;
  g_object_get (port, "tls", &tls, "tls_ca_file", &ca, "tls_cert_file", &cert, "tls_key_file", &key,
                "tls_server_name", &name, nullptr);
  EXPECT_TRUE (tls);
  EXPECT_STREQ (ca, "/etc/ptz/ca.pem");
  EXPECT_STREQ (cert, "/etc/ptz/camera.pem");
  EXPECT_STREQ (key, "/etc/ptz/camera.key");
  EXPECT_STREQ (name, "ptz-server.example");
  for (gchar *text : { ca, cert, key, name })
    g_free (text);
}

TEST_F (RemoteTls, OpensThroughTheServerWithAndWithoutAClientCertificate)
{
  for (const bool client_certificate : { false, true }) {
    SCOPED_TRACE (client_certificate ? "client certificate" : "no client certificate");
    start_server (&certs.server, client_certificate
                                     ? std::vector<std::string> { "--tls-ca", certs.ca }
                                     : std::vector<std::string> {});
    make_port (ca_key (certs.ca) + (client_certificate ? client_keys (certs.client) : ""));
    ASSERT_GE (ptz_port_open (port), 0) << server->log ();
    EXPECT_EQ (port->status, PTZ_PORT_STATUS_OK);
    EXPECT_TRUE (
        server->wait_for_line ("client 1: TLS established (TLSv1.3 " + ptz::preferred_tls_suite ()
                               + (client_certificate ? ", certificate /CN=camera-1)" : ")")))
        << server->log ();
    ASSERT_TRUE (ptz_port_lock (port, 1, nullptr, 0, nullptr));
    const std::vector<unsigned char> command = { 0xff, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52 };
    ASSERT_EQ (ptz_port_write (port, command.data (), command.size (), 0, 1000), 7);
    EXPECT_EQ (pty.device_receive (7, 3000), command);
    pty.device_send ({ 0xff, 0x01, 0x00, 0x59, 0x00, 0x00, 0x5a });
    guint8 answer[7] = {};
    gint got = 0;
    for (int reads = 0; reads < 10 && got < 7; reads++) {
      const gint n = ptz_port_read (port, answer + got, sizeof answer - got, 0, 1000);
      ASSERT_GE (n, 0);
      got += n;
    }
    EXPECT_EQ (got, 7);
    EXPECT_EQ (answer[3], 0x59);
    EXPECT_EQ (ptz_port_close (port), 0);
    g_object_unref (port);
    port = nullptr;
  }
}

struct Refusal {
  const char *name;
  bool expired_server;      // the server shows an expired certificate
  bool server_wants_client; // the server asks for a client certificate
  const char *keys;         // TLS keys of the port; @CA@ and @OTHERCA@ stand for the CA files
  const char *line;         // the one error line of the open
};

class RemoteTlsRefused : public RemoteTls, public ::testing::WithParamInterface<Refusal> {};

std::string refusal_name (const ::testing::TestParamInfo<Refusal> &refusal)
{
  return refusal.param.name;
}

TEST_P (RemoteTlsRefused, FailsTheOpenWithOpensslsReason)
{
  const Refusal &refusal = GetParam ();
  start_server (refusal.expired_server ? &certs.expired_server : &certs.server,
                refusal.server_wants_client ? std::vector<std::string> { "--tls-ca", certs.ca }
                                            : std::vector<std::string> {});
  std::string keys = refusal.keys;
  for (const auto &[word, path] :
       { std::pair<std::string, std::string> { "@OTHERCA@", certs.other_ca },
         { "@CA@", certs.ca } })
    for (size_t at = keys.find (word); at != std::string::npos; at = keys.find (word))
      keys.replace (at, word.size (), path);
  make_port (keys);
  ptztest::SyslogCapture log;
  GError *error = nullptr;
  EXPECT_EQ (ptz_port_open_checked (port, &error), -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_ERROR);
  EXPECT_EQ (log.count (LOG_ERR, refusal.line), 1u) << log.dump ();
  EXPECT_EQ (port->fd, -1);
  // A caller that takes a GError gets the same cause as the log.
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, PTZ_PORT_ERROR);
  const std::string line = refusal.line;
  if (line.find ("TLS session with the server ended") == std::string::npos) {
    EXPECT_EQ (error->message, line);
    EXPECT_EQ (error->code, line.find ("TLS handshake") != std::string::npos
                                ? PTZ_PORT_ERROR_AUTHENTICATION
                                : PTZ_PORT_ERROR_FAILED);
  }
  g_clear_error (&error);
}

INSTANTIATE_TEST_SUITE_P (
    Causes, RemoteTlsRefused,
    ::testing::Values (
        Refusal { "NoCaFile", false, false, "TLS=yes\n",
                  "ptz_port_remote_open: TLS not set up: no CA file to verify the server against" },
        Refusal { "ServerOfAnotherCa", false, false, "TLS=yes\nTLSCAFile=@OTHERCA@\n",
                  "ptz_port_remote_open: TLS handshake with 127.0.0.1 failed: certificate verify "
                  "failed: unable to get local issuer certificate" },
        Refusal { "ExpiredServerCertificate", true, false, "TLS=yes\nTLSCAFile=@CA@\n",
                  "ptz_port_remote_open: TLS handshake with 127.0.0.1 failed: certificate verify "
                  "failed: certificate has expired" },
        Refusal { "OtherHostName", false, false,
                  "TLS=yes\nTLSCAFile=@CA@\nTLSServerName=camera.example\n",
                  "ptz_port_remote_open: TLS handshake with camera.example failed: certificate "
                  "verify failed: hostname mismatch" },
        Refusal { "OtherAddress", false, false,
                  "TLS=yes\nTLSCAFile=@CA@\nTLSServerName=127.0.0.2\n",
                  "ptz_port_remote_open: TLS handshake with 127.0.0.2 failed: certificate verify "
                  "failed: IP address mismatch" },
        Refusal { "NoCertificateForAServerThatWantsOne", false, true, "TLS=yes\nTLSCAFile=@CA@\n",
                  "ptz_port_remote_open: TLS session with the server ended: tlsv13 alert "
                  "certificate required" }),
    refusal_name);

TEST_F (RemoteTls, ServerEndingTheSessionGivesMinusOneAndClosed)
{
  start_server (&certs.server);
  make_port (ca_key (certs.ca));
  ASSERT_GE (ptz_port_open (port), 0) << server->log ();
  ASSERT_TRUE (server->wait_for_line ("client 1: connected")) << server->log ();
  ptztest::SyslogCapture log;
  EXPECT_EQ (server->stop (SIGTERM), 0);
  guint8 buffer[16];
  EXPECT_EQ (ptz_port_read (port, buffer, sizeof buffer, 0, 2000), -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_CLOSED);
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_remote_read: the server closed the connection"), 1u)
      << log.dump ();
}

// openssl s_server plays the server: it sends the connect and link
// answers as soon as the port is connected, from a file that tail keeps
// open so that s_server never sees the end of its input.
class RemoteTlsOnSServer : public RemoteTls, public ::testing::WithParamInterface<bool> {};

TEST_P (RemoteTlsOnSServer, OpensAgainstOpensslsServer)
{
  const bool client_certificate = GetParam ();
  const std::string answers = stores_.dir ().write (
      "answers",
      std::string ("\x00\x00\x01\x06\x00\x00\x00\x00\x00\x00\x01\x08\x00\x00\x00\x00", 16));
  std::string command = "exec tail -c +1 -f " + answers + " | exec " + ptztest::openssl_path ()
                        + " s_server -accept 127.0.0.1:0 -cert " + certs.server.cert + " -key "
                        + certs.server.key;
  if (client_certificate)
    command += " -Verify 1 -CAfile " + certs.ca;
  ptztest::ToolProcess s_server ({ "/bin/sh", "-c", command });
  std::string accepting;
  for (int lines = 0; lines < 10 && accepting.rfind ("ACCEPT ", 0) != 0; lines++)
    accepting = s_server.read_line (10000);
  ASSERT_EQ (accepting.rfind ("ACCEPT 127.0.0.1:", 0), 0u) << accepting << s_server.err ();
  tcp_port = std::stoi (accepting.substr (std::string ("ACCEPT 127.0.0.1:").size ()));
  make_port (ca_key (certs.ca) + (client_certificate ? client_keys (certs.client) : ""));
  EXPECT_GE (ptz_port_open (port), 0) << s_server.err ();
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P (ClientCertificate, RemoteTlsOnSServer, ::testing::Bool ());

} // namespace
