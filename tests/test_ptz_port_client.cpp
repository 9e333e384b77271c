// The port-manager client port: against ptz-port-server as a real process
// on a pseudo-terminal and a private system bus, and against a scripted
// peer for what a correct server never does.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <syslog.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "glib_log_capture.h"
#include "port_messages.h"
#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port_client.h"
#include "ptz_port_config.h"
#include "ptz_port_protocol.h"
#include "scripted_peer.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using ptztest::Bytes;
using ptztest::from_hex;
using ptztest::ScriptedPeer;
using ptztest::SyslogCapture;
using ptztest::to_hex;
using namespace ptztest::wire;
using ptztest::Clock;
using ptztest::seconds_since;

// The parts are joined by single spaces, the form to_hex prints, so message constants compare
// directly with what a peer received: "00 01" and "02" give "00 01 02".
std::string cat (std::initializer_list<const char *> parts)
{
  std::string out;
  for (const char *part : parts)
    out += (out.empty () ? "" : " ") + std::string (part);
  return out;
}

// A serial record as a driver builds it; the texts stay the test's.
PTZPortConfig serial_record ()
{
  // The braces zero the fields not named below, which the daemon later logs as rtscts 0, xonxoff 0
  // and termination 0.
  PTZPortConfig record {};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  // The record's texts are not const, yet these are literals. The record must therefore not go to
  // anything that changes or frees them.
  record.port_mode = const_cast<gchar *> ("RS485");
  record.baud_rate = 9600;
  record.data_bits = 8;
  record.stop_bits = 1;
  record.parity = const_cast<gchar *> ("None");
  record.bias = 1;
  return record;
}

// Each test has its own socket directory; the client's socket path prefix
// points into it.
class ClientPortTest : public ::testing::Test {
protected:
  // This uses dir, which works because dir is declared before socket_prefix_ and members are built
  // in that order.
  ClientPortTest () : socket_prefix_ ("PTZPORT_PORTMANAGER_SOCKET", dir.file ("pm")) {}
  void SetUp () override
  {
    ptztest::PrivateBus::system ();
    signal (SIGPIPE, SIG_IGN); // as drivers do: a closed socket fails a write
  }
  void TearDown () override
  {
    for (PTZPort *port : ports)
      g_object_unref (port);
  }
  PTZPort *make_port (gint index)
  {
    PTZPort *port = ptz_port_client_new (index);
    ports.push_back (port);
    return port;
  }
  static PTZPortClass *klass (PTZPort *port) { return PTZ_PORT_GET_CLASS (port); }
  // The client appends the index to the prefix, so index 0 is reached at a file named pm0. A peer
  // has to listen on exactly this path.
  std::string socket_path (int index) const { return dir.file ("pm") + std::to_string (index); }

  ptztest::TempDir dir;
  std::vector<PTZPort *> ports;

private:
  ptztest::ScopedEnv socket_prefix_;
};

// ---------------------------------------------------------------- real server

class ClientPortServerTest : public ClientPortTest {
protected:
  void SetUp () override
  {
    ClientPortTest::SetUp ();
    server.reset (); // the one before holds the device until it exits
    server = std::make_unique<ptztest::PortServerProcess> (pty.slave_path (),
                                                           std::vector<std::string> {});
    // The client's config calls the manager over the bus, so tests may start only after the daemon
    // owns its name. A failure here ends the test before its body runs.
    ASSERT_TRUE (server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager"))
        << server->log ();
  }
  // A port of index 0 whose config RECORD has enabled the daemon's PTZ
  // server; NULL (and a failure) when the daemon never says so.
  PTZPort *enabled_port (const PTZPortConfig &record)
  {
    PTZPort *port = make_port (0);
    klass (port)->config (port, &record);
    // The daemon names the caller by its unique bus name. Matching it proves that this port's
    // connection did the enabling, and not an earlier one.
    GDBusConnection *connection = PTZ_PORT_CLIENT (port)->connection;
    const bool enabled
        = connection != nullptr
          && server->wait_for_line (std::string ("PtzServerEnabled set to true by ")
                                    + g_dbus_connection_get_unique_name (connection));
    EXPECT_TRUE (enabled) << server->log ();
    if (!enabled)
      g_clear_object (&port);
    return port;
  }

  // After a restart of the bus: configs PORT every 100 ms, for up to 5 s,
  // until a config logs no error and leaves the port on an open connection
  // (a link still between connections has none, or only the closed one);
  // the daemon must then see the enabling from that connection.
  void expect_a_config_reaches_the_daemon_again (PTZPort *port, const PTZPortConfig &record)
  {
    PTZPortClient *client = PTZ_PORT_CLIENT (port);
    SyslogCapture log;
    bool enabled = false;
    // The loop ends on the first success or when no time is left; with 100 ms between attempts
    // that is about 50 rounds at most.
    for (const auto deadline = ptztest::deadline_after (5000);
         !enabled && ptztest::ms_left (deadline) > 0;) {
      // Each attempt is judged by its own lines. An error left from the previous round would keep
      // enabled false for good.
      log.clear ();
      klass (port)->config (port, &record);
      // The order matters: the connection may be NULL and has to be ruled out before it is asked
      // whether it is closed.
      enabled = log.count_containing ("ptz_port_client_config") == 0
                && client->connection != nullptr
                && !g_dbus_connection_is_closed (client->connection);
      if (!enabled)
        usleep (100000);
    }
    EXPECT_TRUE (enabled) << log.dump ();
    // The expectation above lets the test go on after a time-out, so the pointer is checked again
    // before its name is read.
    ASSERT_NE (client->connection, nullptr);
    EXPECT_TRUE (server->wait_for_line (std::string ("PtzServerEnabled set to true by ")
                                        + g_dbus_connection_get_unique_name (client->connection)))
        << server->log ();
  }

  // The terminal is declared before the server and so destroyed after it: the process ends while
  // its device still exists.
  ptztest::PtyPair pty;
  std::unique_ptr<ptztest::PortServerProcess> server;
};

TEST_F (ClientPortServerTest, ConfigOpenLockWriteReadUnlockClose)
{
  // The port is never registered with the daemon beforehand: config enables the server over the
  // bus, and open then uses the socket.
  PTZPort *port = make_port (0);
  PTZPortClient *client = PTZ_PORT_CLIENT (port);
  ASSERT_NE (client->connection, nullptr);
  const PTZPortConfig record = serial_record ();

  klass (port)->config (port, &record);
  // The client keeps the caller's pointer, not a copy, so the record has to live until close,
  // which resets the pointer to NULL.
  EXPECT_EQ (client->config, &record);
  EXPECT_TRUE (client->proxy_created);
  EXPECT_TRUE (server->wait_for_line (std::string ("PtzServerEnabled set to true by ")
                                      + g_dbus_connection_get_unique_name (client->connection)))
      << server->log ();

  const gint fd = klass (port)->open (port);
  ASSERT_GE (fd, 0);
  EXPECT_EQ (port->fd, fd);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_OK);
  // The record is sent during open, so this line shows that its fields survived the encoding, the
  // ones left at zero included.
  EXPECT_TRUE (server->wait_for_line (
      "client 1: configuration: serial, mode RS485, 9600 baud, 8 data bits, 1 stop bits, "
      "parity None, rtscts 0, xonxoff 0, bias 1, termination 0"))
      << server->log ();

  ASSERT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_TRUE (port->locked);
  EXPECT_EQ (port->lock_type, 1);

  const guint8 command[] = { 0xFF, 0x01, 0x00, 0x08, 0x00, 0x20, 0x29 };
  EXPECT_EQ (klass (port)->write (port, command, sizeof command, 0, 1000), 7);
  // The bytes are read at the other end of the terminal, which shows that the message header was
  // removed on the way.
  EXPECT_EQ (to_hex (pty.device_receive (7, 2000)), "ff 01 00 08 00 20 29");

  pty.device_send ({ 0xFF, 0x01, 0x00, 0x59, 0x12, 0x34, 0xA0 });
  guint8 answer[16] = {};
  gint got = 0;
  const auto deadline = Clock::now () + std::chrono::seconds (3);
  // A serial answer may come in pieces, so each read asks only for the rest: after 3 bytes, 4
  // remain. One read waits up to 500 ms and the loop starts none after 3 s.
  while (got < 7 && Clock::now () < deadline)
    got += klass (port)->read (port, answer + got, static_cast<guint> (7 - got), 0, 500);
  EXPECT_EQ (to_hex (answer, static_cast<size_t> (got)), "ff 01 00 59 12 34 a0");
  EXPECT_EQ (client->pending, 0u);

  klass (port)->unlock (port);
  EXPECT_FALSE (port->locked);
  // The client resets the type on unlock, unlike the dummy port, which keeps the last one.
  EXPECT_EQ (port->lock_type, PTZ_PORT_LOCK_RELEASE);
  EXPECT_TRUE (server->wait_for_line ("client 1: lock 1 released"));

  EXPECT_EQ (klass (port)->close (port), 0);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_CLOSED);
  // Close forgets the record and the proxy together, so a caller that opens again must call config
  // first if the settings are to be sent.
  EXPECT_EQ (client->config, nullptr);
  EXPECT_FALSE (client->proxy_created);
  EXPECT_EQ (client->proxy, nullptr);
  EXPECT_TRUE (server->wait_for_line ("client 1: disconnected"));
}

// After a restart of the bus, the next config enables the daemon's PTZ
// server on the new bus instead of failing on the closed connection.
TEST_F (ClientPortServerTest, ConfigAfterABusRestartReachesTheDaemonAgain)
{
  const PTZPortConfig record = serial_record ();
  PTZPort *port = enabled_port (record);
  ASSERT_NE (port, nullptr);
  PTZPortClient *client = PTZ_PORT_CLIENT (port);

  // The daemon has to find the new bus on its own. The test waits first for its link and then for
  // its name, since a config before both would find no manager.
  ptztest::PrivateBus::system ().restart ();
  // Only the start of the line can be matched, because the unique name that follows is given out
  // by the new bus.
  ASSERT_FALSE (server->wait_for_prefix ("ptz_bus_link: connected to the system bus as").empty ())
      << server->log ();
  ASSERT_TRUE (server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager", 5000))
      << server->log ();
  // The library's own link notices the loss and connects again within a
  // second or so; until then a config fails with its error line.
  GDBusConnection *before = client->connection;
  expect_a_config_reaches_the_daemon_again (port, record);
  // A different connection object shows that the port took up the link's new connection and did
  // not keep the closed one.
  EXPECT_NE (client->connection, before);
  g_object_unref (port);
}

// A config made while the library's link has no connection at all fails
// with its error line; once the bus is back, a later config reaches the
// daemon on the new connection (the port does not stay without one).
TEST_F (ClientPortServerTest, ConfigWhileTheBusIsAwayReachesTheDaemonOnceItIsBack)
{
  const PTZPortConfig record = serial_record ();
  PTZPort *port = enabled_port (record);
  ASSERT_NE (port, nullptr);

  // The capture begins after the port was enabled, so it holds only lines from the loss of the bus
  // onwards.
  SyslogCapture log;
  ptztest::PrivateBus::system ().crash ();
  bool lost = false;
  // The test polls every 20 ms, for up to 5 s, until the link has noticed the loss. A config made
  // earlier could still meet the old connection and would test something else.
  for (const auto deadline = ptztest::deadline_after (5000);
       !lost && ptztest::ms_left (deadline) > 0;) {
    lost = log.count_containing ("ptz_bus_link: lost the system bus") > 0;
    if (!lost)
      usleep (20000);
  }
  ASSERT_TRUE (lost) << log.dump ();
  klass (port)->config (port, &record);
  // Only the prefix and at least one line are asked for, as the reason behind it is not what this
  // test is about.
  EXPECT_GT (log.count_containing ("ptz_port_client_config: "), 0u) << log.dump ();

  ptztest::PrivateBus::system ().restart ();
  ASSERT_TRUE (server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager", 5000))
      << server->log ();
  expect_a_config_reaches_the_daemon_again (port, record);
  g_object_unref (port);
}

TEST_F (ClientPortServerTest, LockHeldByAnotherPortIsRefusedWithStatus4)
{
  SyslogCapture log;
  PTZPort *holder = make_port (0);
  PTZPort *other = make_port (0);
  // The daemon numbers its clients as they connect. The holder opens first and is client 1, which
  // the log lines below rely on.
  ASSERT_GE (klass (holder)->open (holder), 0);
  ASSERT_GE (klass (other)->open (other), 0);
  ASSERT_TRUE (klass (holder)->lock (holder, 1, nullptr, 0, nullptr));

  const auto started = Clock::now ();
  // On entry the length says how many bytes the buffer already holds. A refusal sets it to 0, so
  // those 3 bytes no longer count either.
  guint async_len = 3;
  guint8 buffer[32] = {};
  EXPECT_FALSE (klass (other)->lock (other, 1, buffer, sizeof buffer, &async_len));
  EXPECT_LT (seconds_since (started), 1.0); // refused at once, not timed out
  EXPECT_FALSE (other->locked);
  EXPECT_EQ (async_len, 0u);
  EXPECT_TRUE (log.contains (LOG_WARNING, "get_lock_resp: failed with message_status: 4"))
      << log.dump ();
  EXPECT_TRUE (server->wait_for_line ("client 2: lock 1 refused, held by client 1"));

  // The refused port's release leaves the holder's lock alone; its data is dropped.
  const guint8 mine[] = { 0x10, 0x11 };
  EXPECT_EQ (klass (holder)->write (holder, mine, sizeof mine, 0, 1000), 2);
  EXPECT_EQ (to_hex (pty.device_receive (2, 2000)), "10 11");
  EXPECT_EQ (klass (other)->write (other, mine, sizeof mine, 0, 1000), -1); // not locked

  // Once the holder lets go, the other port gets the lock.
  klass (holder)->unlock (holder);
  // The release and the next request travel on different connections, so the request could be
  // handled first and refused. Waiting for the daemon's line fixes the order.
  ASSERT_TRUE (server->wait_for_line ("client 1: lock 1 released"));
  EXPECT_TRUE (klass (other)->lock (other, 1, nullptr, 0, nullptr));
  klass (holder)->close (holder);
  klass (other)->close (other);
}

TEST_F (ClientPortServerTest, DataPushedBeforeTheLockAnswerLandsInTheCallersBuffer)
{
  PTZPort *port = make_port (0);
  ASSERT_GE (klass (port)->open (port), 0);
  // The daemon can push data only to a client it knows, so the device sends after the connection
  // has been logged.
  ASSERT_TRUE (server->wait_for_line ("client 1: connected"));
  pty.device_send ({ 0xA1, 0xA2, 0xA3 });
  // Let the server push the data before the lock request goes out.
  std::this_thread::sleep_for (std::chrono::milliseconds (300));

  guint8 buffer[64] = { 0x01, 0x02 };
  // The length goes in as 2 and comes out as 5: the 3 pushed bytes are appended behind the 2
  // already there. The lock call meets them while it looks for its answer and must not drop them.
  guint async_len = 2;
  ASSERT_TRUE (klass (port)->lock (port, 2, buffer, sizeof buffer, &async_len));
  EXPECT_EQ (async_len, 5u);
  EXPECT_EQ (to_hex (buffer, async_len), "01 02 a1 a2 a3");
  klass (port)->close (port);
}

// ---------------------------------------------------------------- scripted peer

TEST_F (ClientPortTest, NewPortHasItsIndexAndNothingElse)
{
  PTZPort *port = make_port (4);
  PTZPortClient *client = PTZ_PORT_CLIENT (port);
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (port), "PTZPortClient");
  EXPECT_EQ (g_type_parent (PTZ_TYPE_PORT_CLIENT), PTZ_TYPE_PORT);
  EXPECT_EQ (client->port_index, 4);
  EXPECT_EQ (client->pending, 0u);
  EXPECT_EQ (client->config, nullptr);
  // The connection is taken when the port is created, while the proxy waits for the first config.
  EXPECT_NE (client->connection, nullptr);
  EXPECT_EQ (client->proxy, nullptr);
  EXPECT_FALSE (client->proxy_created);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_NONE);
  PTZPortClientClass *client_class = PTZ_PORT_CLIENT_GET_CLASS (port);
  EXPECT_NE (client_class->new_proxy, nullptr);
  EXPECT_NE (client_class->proxy_call, nullptr);
  EXPECT_EQ (client_class->init_dbus, ptz_port_client_init_dbus);
  EXPECT_NE (client_class->free_proxy, nullptr);
  // The slots are compared with the exported functions, which other tests call directly; both ways
  // must lead to the same code.
  EXPECT_EQ (klass (port)->open, ptz_port_client_open);
  EXPECT_EQ (G_OBJECT_CLASS (client_class)->finalize, ptz_port_client_finalize);
}

TEST_F (ClientPortTest, NoIndexSelected)
{
  SyslogCapture log;
  PTZPort *port = make_port (-1);
  EXPECT_EQ (klass (port)->open (port), -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_ERROR);
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_client_open: no COM Port selected"));

  guint8 buffer[4] = {};
  // Without an index read and write give 0, the same as when nothing was moved, so only the
  // warning tells the cases apart. Open, by contrast, gives -1.
  EXPECT_EQ (klass (port)->read (port, buffer, sizeof buffer, 0, 100), 0);
  EXPECT_TRUE (log.contains (LOG_WARNING, "read: no COM Port selected"));
  EXPECT_EQ (klass (port)->write (port, buffer, sizeof buffer, 0, 100), 0);
  EXPECT_TRUE (log.contains (LOG_WARNING, "write: no COM Port selected"));
  // A port without an index closes without touching a descriptor.
  EXPECT_EQ (klass (port)->close (port), 0);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_CLOSED);
}

TEST_F (ClientPortTest, NothingListening)
{
  SyslogCapture log;
  PTZPort *port = make_port (0);
  EXPECT_EQ (klass (port)->open (port), -1);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_ERROR);
  // The directory is new and holds no socket file, so connecting fails with errno 2.
  EXPECT_TRUE (log.contains (
      LOG_ERR, "ptz_port_client_open_unix_socket: errno=2, No such file or directory"))
      << log.dump ();
  EXPECT_TRUE (
      log.contains (LOG_ERR, "ptz_port_client_open_unix_socket: Unable to connect to port_manager '"
                                 + socket_path (0) + "'."));
  // One failed open leaves three lines: the system's cause, the path that was tried, and the step
  // that gave up.
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_client_open: Failed to open_socket"));
}

TEST_F (ClientPortTest, SocketPathLongerThanTheAddressIsRefused)
{
  SyslogCapture log;
  // On Linux sun_path has room for 108 bytes. This prefix has 5 + 110 = 115, and the index makes
  // it 116.
  ptztest::ScopedEnv prefix ("PTZPORT_PORTMANAGER_SOCKET", "/tmp/" + std::string (110, 'p'));
  PTZPort *port = make_port (0);
  EXPECT_EQ (klass (port)->open (port), -1);
  EXPECT_TRUE (log.contains (
      LOG_ERR, "ptz_port_client_open_unix_socket: Server_addr.sun_path too short(truncated)."));
  ptztest::ScopedEnv huge ("PTZPORT_PORTMANAGER_SOCKET", "/tmp/" + std::string (5000, 'p'));
  // The same port meets the new prefix, so the variable is read at each open and not once when the
  // port is created. This length is caught with a message of its own.
  EXPECT_EQ (klass (port)->open (port), -1);
  EXPECT_TRUE (log.contains (
      LOG_ERR, "ptz_port_client_open_unix_socket: Listen_socket_path too short(truncated)."));
}

TEST_F (ClientPortTest, OpenSendsConnectAndConfigurationBeforeReadingTheAnswer)
{
  const PTZPortConfig record = serial_record ();
  const Bytes config = ptztest::config_message (record);
  // The peer follows its script in order. A client that waited for the connect answer before
  // sending its configuration would wait for a peer that is itself still waiting.
  ScriptedPeer peer;
  // The answer goes out only once both requests are in.
  peer.expect (8 + config.size ()).send_hex (kConnectOk).expect_eof ();
  peer.listen_unix (socket_path (0));

  PTZPort *port = make_port (0);
  klass (port)->config (port, &record); // no manager on the bus: remembered anyway
  const gint fd = klass (port)->open (port);
  EXPECT_GE (fd, 0);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_OK);
  // The script ends with the end of the stream, so the port has to close before finish can
  // succeed.
  klass (port)->close (port);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (), std::string (kConnect) + " " + to_hex (config));
}

// The answer is hex text sent as it stands. An empty log means that the status alone tells the
// failure, so no line is looked for.
struct ConnectAnswer {
  const char *name;
  const char *answer;
  gint status;
  const char *log; // a line of the client's, or empty
};

class ClientPortConnectAnswer : public ClientPortTest,
                                public ::testing::WithParamInterface<ConnectAnswer> {};

TEST_P (ClientPortConnectAnswer, FailsTheOpen)
{
  SyslogCapture log;
  ScriptedPeer peer;
  // The 16 bytes are the two requests of 8 each: the connect and a configuration without a body,
  // as no record was set.
  peer.expect (16).send_hex (GetParam ().answer).expect_eof ();
  peer.listen_unix (socket_path (0));
  PTZPort *port = make_port (0);
  EXPECT_EQ (klass (port)->open (port), -1);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (port->status, GetParam ().status);
  ASSERT_TRUE (peer.finish ()) << peer.error (); // the port closed the connection
  EXPECT_EQ (peer.received_hex (), cat ({ kConnect, kEmptyConfig }));
  // The first character is tested, which is the terminator when the case names no line.
  if (*GetParam ().log) {
    EXPECT_TRUE (log.contains (LOG_ERR, GetParam ().log)) << log.dump ();
  }
}

// An answer has 8 bytes: three for the version, the message type, two for the length, then the
// status. "00 00 01 06 00 00 04 00" is version 0.0.1, type 6, length 0 and status 4, while 00 01
// 01 at the start reads as version 0.1.1 and fails before the rest counts.
INSTANTIATE_TEST_SUITE_P (
    Cases, ClientPortConnectAnswer,
    ::testing::Values (
        ConnectAnswer { "Status4", "00 00 01 06 00 00 04 00", PTZ_PORT_STATUS_6, "" },
        ConnectAnswer { "Status5", "00 00 01 06 00 00 05 00", PTZ_PORT_STATUS_7, "" },
        ConnectAnswer { "Status2", "00 00 01 06 00 00 02 00", PTZ_PORT_STATUS_AUTH_FAILED, "" },
        ConnectAnswer { "WrongType", "00 00 01 08 00 00 00 00", PTZ_PORT_STATUS_ERROR,
                        "get_connect_resp: Got unexpected message=8" },
        ConnectAnswer { "WrongVersion", "00 01 01 06 00 00 00 00", PTZ_PORT_STATUS_ERROR,
                        "check_message_version failed, got 0.1.1, expected 0.0.1" }),
    [] (const ::testing::TestParamInfo<ConnectAnswer> &case_info) {
      // The names become part of the test names, so they must be unique and made of letters and
      // digits.
      return std::string (case_info.param.name);
    });

TEST_F (ClientPortTest, ChallengeCountsAsAuthenticationFailure)
{
  ScriptedPeer peer;
  // One send: the port closes as soon as it has read the header.
  Bytes answer = from_hex ("00 00 01 06 00 40 00 00");
  // The length bytes 00 40 announce 64 bytes, and this adds them. The status byte is 0, so it is
  // the body that turns the answer into a challenge.
  answer.insert (answer.end (), 64, 0x5A);
  peer.expect (16).send (answer).expect_eof ();
  peer.listen_unix (socket_path (0));
  PTZPort *port = make_port (0);
  EXPECT_EQ (klass (port)->open (port), -1);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_AUTH_FAILED);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  // No link request follows.
  EXPECT_EQ (peer.received_hex (), cat ({ kConnect, kEmptyConfig }));
}

TEST_F (ClientPortTest, SilentDaemonFailsTheOpenAfter41HeaderWaits)
{
  SyslogCapture log;
  ScriptedPeer peer;
  // The peer has to outlast the port, which gives up after some 41 s; with a shorter limit the
  // script would fail first.
  peer.expect (16).expect_eof (60000);
  peer.listen_unix (socket_path (0));
  PTZPort *port = make_port (0);
  const auto started = Clock::now ();
  EXPECT_EQ (klass (port)->open (port), -1);
  const double seconds = seconds_since (started);
  // With 41 waits of about a second the open takes more than 40 s. The upper bound leaves room for
  // a slow machine.
  EXPECT_GT (seconds, 40.0);
  EXPECT_LT (seconds, 55.0);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_ERROR);
  // The time-out is logged once for the whole wait and not for each of its rounds.
  EXPECT_EQ (log.count_containing ("read_message_header, Timed out when reading header"), 1u);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
}

// An open connection to a scripted daemon that has answered the connect.
class ClientPortOpenTest : public ClientPortTest {
protected:
  void open_with (ScriptedPeer &peer)
  {
    // The peer listens before the port opens, because open connects at once and does not wait for
    // a socket to appear.
    peer.listen_unix (socket_path (0));
    port = make_port (0);
    ASSERT_GE (klass (port)->open (port), 0);
  }
  PTZPort *port = nullptr;
};

TEST_F (ClientPortOpenTest, LockAnswerThatNeverComesFailsAfter31HeaderWaits)
{
  SyslogCapture log;
  ScriptedPeer peer;
  // The first 8 bytes are the lock request and the next 8 the release. That comes only after the
  // lock has timed out, hence the 40 s limit.
  peer.expect (16).send_hex (kConnectOk).expect (8).expect (8, 40000).expect_eof ();
  open_with (peer);
  guint8 buffer[16] = {};
  guint async_len = 4;
  const auto started = Clock::now ();
  EXPECT_FALSE (klass (port)->lock (port, 1, buffer, sizeof buffer, &async_len));
  const double seconds = seconds_since (started);
  // A lock waits for 31 rounds, fewer than the 41 of an open, so the bounds differ from those of
  // the silent connect.
  EXPECT_GT (seconds, 30.0);
  EXPECT_LT (seconds, 45.0);
  EXPECT_FALSE (port->locked);
  EXPECT_EQ (port->lock_type, PTZ_PORT_LOCK_RELEASE);
  // The 4 given on entry is dropped, as after a refusal: a failed lock reports no early data.
  EXPECT_EQ (async_len, 0u);
  EXPECT_EQ (PTZ_PORT_CLIENT (port)->pending, 0u);
  EXPECT_EQ (log.count_containing ("read_message_header, Timed out when reading header"), 1u);
  klass (port)->close (port);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  // The release at the end shows that the client gives the lock back even though no grant ever
  // came.
  EXPECT_EQ (peer.received_hex (), cat ({ kConnect, kEmptyConfig, kLock1, kRelease }));
}

// A daemon that goes away: what it sent before is delivered, then reads
// fail at once with the port's status CLOSED instead of waiting out their
// time-outs as if no data had come.
TEST_F (ClientPortOpenTest, ReadAfterTheDaemonClosedFailsAtOnceWithStatusClosed)
{
  SyslogCapture log;
  ScriptedPeer peer;
  // The grant, a data message with the length 2 and the end of the stream are sent without a
  // pause, so the data may already be waiting when the lock returns.
  peer.expect (16)
      .send_hex (kConnectOk)
      .expect (8)
      .send_hex (kLock1Granted)
      .send_hex ("00 00 01 00 00 02 00 00 aa bb")
      .close ();
  open_with (peer);
  ASSERT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  // Finishing the peer first makes sure that it has closed, so the reads meet the 2 bytes and
  // right behind them the end.
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  guint8 in[8] = {};
  EXPECT_EQ (klass (port)->read (port, in, sizeof in, 0, 3000), 2);
  EXPECT_EQ (to_hex (in, 2), "aa bb");
  const auto started = Clock::now ();
  // Both calls have to fail: the closed state is kept and the second read does not start waiting
  // again.
  EXPECT_EQ (klass (port)->read (port, in, sizeof in, 0, 3000), -1);
  EXPECT_EQ (klass (port)->read (port, in, sizeof in, 0, 3000), -1);
  // Each read was allowed 3 s, so two of them within 1.5 s cannot have waited out even one
  // time-out.
  EXPECT_LT (seconds_since (started), 1.5);
  EXPECT_EQ (port->status, PTZ_PORT_STATUS_CLOSED);
  // Two reads failed but the line appears once, which keeps a polling driver from filling the log.
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_client_read: the server closed the connection"), 1u)
      << log.dump ();
  klass (port)->close (port);
}

TEST_F (ClientPortOpenTest, LockWithTheSameTypeTwiceSendsOneRequest)
{
  SyslogCapture log;
  ScriptedPeer peer;
  // The script has one request for type 1 and then one for type 2. A repeated request for type 1
  // would be taken for the second and show in the received bytes.
  peer.expect (16)
      .send_hex (kConnectOk)
      .expect (8)
      .send_hex (kLock1Granted)
      .expect (8)
      .send_hex (kLock2Granted)
      .expect_eof ();
  open_with (peer);
  EXPECT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  // The port already holds this type, so the call succeeds from its own state and sends nothing.
  EXPECT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_FALSE (
      log.contains (LOG_WARNING, "ptz_port_client_lock, Locking with different lock types!"));
  // Another type needs a new request. It goes out with no release before it, and the warning is
  // its only other trace.
  EXPECT_TRUE (klass (port)->lock (port, 2, nullptr, 0, nullptr));
  EXPECT_TRUE (
      log.contains (LOG_WARNING, "ptz_port_client_lock, Locking with different lock types!"));
  EXPECT_EQ (port->lock_type, 2);
  klass (port)->close (port);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (), cat ({ kConnect, kEmptyConfig, kLock1, kLock2 }));
}

TEST_F (ClientPortOpenTest, WriteNeedsTheLockAndSendsOneDataMessage)
{
  SyslogCapture log;
  ScriptedPeer peer;
  peer.expect (16).send_hex (kConnectOk).expect (8).send_hex (kLock1Granted).expect_eof ();
  open_with (peer);
  const guint8 data[] = { 0xA0, 0x01, 0x02, 0x03, 0x04 };
  // The lock flag is checked in the port itself, so this write sends nothing; an empty write gives
  // 0 even without the lock.
  EXPECT_EQ (klass (port)->write (port, data, sizeof data, 0, 1000), -1);
  EXPECT_EQ (klass (port)->write (port, data, 0, 0, 1000), 0);
  ASSERT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_EQ (klass (port)->write (port, data, sizeof data, 0, 1000), 5);
  // More than one message can carry is refused, and the connection stays.
  std::vector<guint8> huge (PTZ_PORT_MSG_MAX_PAYLOAD + 1u, 0x33);
  EXPECT_EQ (klass (port)->write (port, huge.data (), static_cast<guint> (huge.size ()), 0, 1000),
             -1);
  EXPECT_TRUE (log.contains (
      LOG_ERR, "ptz_port_client_write: 65536 bytes exceed the largest data message (65535 bytes)"));
  klass (port)->close (port);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  // One data message follows the lock request, with the length 00 05. The writes that were refused
  // left no bytes on the connection.
  EXPECT_EQ (peer.received_hex (),
             cat ({ kConnect, kEmptyConfig, kLock1, "00 00 01 01 00 05 00 00 a0 01 02 03 04" }));
  // A failed write normally reopens the port. One connection shows that a refusal for size does
  // not count as such a failure.
  EXPECT_EQ (peer.connections (), 1u);
}

TEST_F (ClientPortOpenTest, CloseKeepsTheLockFlagAndTheNextOpenWritesWithoutALock)
{
  ScriptedPeer peer;
  peer.expect (16).send_hex (kConnectOk).expect (8).send_hex (kLock1Granted).expect_eof ();
  // On the second connection the peer expects 16 bytes and then 9, the 8 of a header and 1 of
  // data. No lock request is among them.
  peer.accept ().expect (16).send_hex (kConnectOk).expect (9).expect_eof ();
  open_with (peer);
  ASSERT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_EQ (klass (port)->close (port), 0);
  // Close leaves the flag and the type as they are, although the daemon has lost the client. This
  // is why the write after the next open passes the lock check.
  EXPECT_TRUE (port->locked);
  EXPECT_EQ (port->lock_type, 1);

  ASSERT_GE (klass (port)->open (port), 0);
  const guint8 data[] = { 0x7E };
  EXPECT_EQ (klass (port)->write (port, data, 1, 0, 1000), 1);
  klass (port)->close (port);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  const auto chunks = peer.chunks ();
  // Each step that waits for input makes a chunk, the end of the stream included. The first
  // connection gives chunks 0 to 2 and the second 3 to 5, so the data message is chunk 4.
  ASSERT_EQ (chunks.size (), 6u);
  EXPECT_EQ (to_hex (chunks[4]), "00 00 01 01 00 01 00 00 7e");
}

TEST_F (ClientPortOpenTest, FailedWriteReopensOnceWithAnEmptyConfiguration)
{
  const PTZPortConfig record = serial_record ();
  const Bytes config = ptztest::config_message (record);
  ScriptedPeer peer;
  peer.expect (8 + config.size ())
      .send_hex (kConnectOk)
      .expect (8)
      .send_hex (kLock1Granted)
      .close ();
  // After the hang-up the port must come back by itself. The script then asks for an empty
  // configuration and 10 bytes, a header and the 2 data bytes.
  peer.accept ().expect (16).send_hex (kConnectOk).expect (10).expect_eof ();
  peer.listen_unix (socket_path (0));
  port = make_port (0);
  klass (port)->config (port, &record);
  ASSERT_GE (klass (port)->open (port), 0);
  ASSERT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  // Wait until the daemon has hung up.
  std::this_thread::sleep_for (std::chrono::milliseconds (200));

  const guint8 data[] = { 0x01, 0x02 };
  // The first attempt meets the closed socket, the port reopens and the same bytes go out again,
  // so the caller sees an ordinary success. The lock is not asked for again, as its flag survived
  // the close.
  EXPECT_EQ (klass (port)->write (port, data, sizeof data, 0, 1000), 2);
  klass (port)->close (port);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  const auto chunks = peer.chunks ();
  // The first connection ends with the peer's own close, which makes no chunk. That leaves 2 for
  // the first connection and 3 for the second.
  ASSERT_EQ (chunks.size (), 5u);
  // The reopened connection forgot the record: close dropped it.
  EXPECT_EQ (to_hex (chunks[2]), cat ({ kConnect, kEmptyConfig }));
  EXPECT_EQ (to_hex (chunks[3]), "00 00 01 01 00 02 00 00 01 02");
}

TEST_F (ClientPortTest, FailedReopensAreReportedOncePerRun)
{
  SyslogCapture log;
  // No socket exists for index 1 yet, so each reopen fails until the peer below listens there.
  PTZPort *port = make_port (1);
  // Never opened: the lock request cannot go out, so the port reopens.
  EXPECT_FALSE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_EQ (log.count (LOG_WARNING, "COM Port 3 not correctly configured"), 1u);
  EXPECT_FALSE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  // The second failure adds no line: the report is given once until a reopen succeeds.
  EXPECT_EQ (log.count (LOG_WARNING, "COM Port 3 not correctly configured"), 1u);

  // A successful reopen arms the report again.
  {
    ScriptedPeer peer;
    peer.expect (16).send_hex (kConnectOk).expect (8).send_hex (kLock1Granted).expect_eof ();
    peer.listen_unix (socket_path (1));
    // The request cannot go out on a port that was never opened, so the port connects, configures
    // and then sends it on the new connection.
    EXPECT_TRUE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
    klass (port)->unlock (port);
    klass (port)->close (port);
    ASSERT_TRUE (peer.finish ()) << peer.error ();
  }
  // The peer went out of scope with the block, so reopening fails again and the count rises from 1
  // to 2.
  EXPECT_FALSE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_EQ (log.count (LOG_WARNING, "COM Port 3 not correctly configured"), 2u);
}

TEST_F (ClientPortTest, ComPortNumbers)
{
  SyslogCapture log;
  PTZPort *first = make_port (0);
  EXPECT_FALSE (klass (first)->lock (first, 1, nullptr, 0, nullptr));
  // The number in the line is not the index: 0 is reported as 2, and 1 in the test before this one
  // as 3.
  EXPECT_TRUE (log.contains (LOG_WARNING, "COM Port 2 not correctly configured"));
  // The flag is process-wide: another port's failure is not reported again...
  PTZPort *other = make_port (7);
  EXPECT_FALSE (klass (other)->lock (other, 1, nullptr, 0, nullptr));
  EXPECT_EQ (log.count_containing ("not correctly configured"), 1u);
}

// This needs a test of its own. The process reports only the first failure of a run, so after
// another port's failure the line for index 7 would not appear; the flag must be unset when the
// test begins.
TEST_F (ClientPortTest, IndexWithoutAComPortIsReportedAsMinusOne)
{
  SyslogCapture log;
  PTZPort *port = make_port (7);
  EXPECT_FALSE (klass (port)->lock (port, 1, nullptr, 0, nullptr));
  EXPECT_EQ (log.count (LOG_WARNING, "COM Port -1 not correctly configured"), 1u) << log.dump ();
}

TEST_F (ClientPortTest, LockAndUnlockWithoutAPortAreRefused)
{
  SyslogCapture log;
  // The functions are called directly, because finding the slot through the class would already
  // read the missing port.
  EXPECT_FALSE (ptz_port_client_lock (nullptr, 1, nullptr, 0, nullptr));
  EXPECT_EQ (log.count (LOG_ERR, "ptz_port_client_lock: Port does not exist"), 1u) << log.dump ();
  ptz_port_client_unlock (nullptr);
  EXPECT_EQ (log.count (LOG_ERR, "ptz_port_client_unlock: Port does not exist"), 1u) << log.dump ();
  // The total of 2 shows that each call stopped at its check and logged nothing further.
  EXPECT_EQ (log.lines ().size (), 2u) << log.dump ();
}

TEST_F (ClientPortTest, ConfigWithoutARecordIsAPreconditionFailure)
{
  ptztest::GLibLogCapture criticals;
  PTZPort *port = make_port (0);
  klass (port)->config (port, nullptr);
  // GLib's precondition check returns before anything is stored, so neither a record nor a proxy
  // is left behind.
  EXPECT_EQ (criticals.criticals ("config != NULL"), 1u);
  EXPECT_FALSE (PTZ_PORT_CLIENT (port)->proxy_created);
  EXPECT_EQ (PTZ_PORT_CLIENT (port)->config, nullptr);
}

TEST_F (ClientPortTest, ConfigWithoutTheManagerOnTheBusIsReportedAndRemembered)
{
  SyslogCapture log;
  PTZPort *port = make_port (0);
  const PTZPortConfig record = serial_record ();
  klass (port)->config (port, &record);
  // The record is stored although the call over the bus failed, so a later open still sends it.
  // Enabling the server and configuring the socket do not depend on each other.
  EXPECT_EQ (PTZ_PORT_CLIENT (port)->config, &record);
  EXPECT_TRUE (PTZ_PORT_CLIENT (port)->proxy_created);
  // The text is matched only as far as the common start of the bus errors, since the exact error
  // name depends on how the bus answers for an absent service.
  EXPECT_EQ (log.count_containing ("ptz_port_client_config: Failed to enable PTZServer "
                                   "(GDBus.Error:org.freedesktop.DBus.Error."),
             1u)
      << log.dump ();
  // The proxy stays for later calls.
  GDBusProxy *proxy = PTZ_PORT_CLIENT (port)->proxy;
  klass (port)->config (port, &record);
  // The pointer is the same after a second config, so a failed call does not cost the port its
  // proxy.
  EXPECT_EQ (PTZ_PORT_CLIENT (port)->proxy, proxy);
}

// This stands outside the fixture, whose SetUp would bring up the private bus that has to be
// missing here.
TEST (ClientPortNoBus, PortWorksWithoutTheBus)
{
  ptztest::TempDir dir;
  // The address names a socket that does not exist. It is set before the port is created, because
  // creation is when the port connects.
  ptztest::ScopedEnv bus ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file ("no-bus"));
  ptztest::ScopedEnv prefix ("PTZPORT_PORTMANAGER_SOCKET", dir.file ("pm"));
  SyslogCapture log;
  PTZPort *port = ptz_port_client_new (0);
  EXPECT_EQ (PTZ_PORT_CLIENT (port)->connection, nullptr);
  EXPECT_EQ (log.count_containing ("ptz_port_client_init_dbus: Could not connect to the bus ("), 1u)
      << log.dump ();

  const PTZPortConfig record = serial_record ();
  const Bytes config = ptztest::config_message (record);
  PTZ_PORT_GET_CLASS (port)->config (port, &record);
  EXPECT_TRUE (log.contains (
      LOG_ERR,
      "ptz_port_client_config: No connection to the proxy (Not connected to the system bus)"));
  // The missing connection is reported, but the record is kept all the same.
  EXPECT_EQ (PTZ_PORT_CLIENT (port)->config, &record);

  ScriptedPeer peer;
  // The peer expects the full serial configuration and not an empty one: the socket side works
  // with what config stored while there was no bus.
  peer.expect (8 + config.size ()).send_hex (kConnectOk).expect_eof ();
  peer.listen_unix (dir.file ("pm0"));
  EXPECT_GE (PTZ_PORT_GET_CLASS (port)->open (port), 0);
  PTZ_PORT_GET_CLASS (port)->close (port);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (), std::string (kConnect) + " " + to_hex (config));
  g_object_unref (port);
}

} // namespace
