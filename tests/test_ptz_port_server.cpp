// ptz-port-server as a real process on a pseudo-terminal: the connection
// exchange of both roles, lock arbitration between concurrent clients,
// device data in both directions, bad input, the key file, shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "bus_client.h"
#include "deadline.h"
#include "port_messages.h"
#include "port_server.h"
#include "port_server_fixture.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port_config.h"
#include "ptz_raii.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

using ptztest::Bytes;
using ptztest::config_message;
using ptztest::PortServerProcess;
using ptztest::RawConnection;
using ptztest::reference_digest;
using ptztest::to_hex;
using namespace ptztest::wire;
using Clock = std::chrono::steady_clock;

std::string hex (const Bytes &bytes) { return to_hex (bytes); }

// The payload bytes of the device-data messages that arrive until COUNT
// payload bytes came; the server cuts device data where its reads fell.
Bytes receive_device_data (const RawConnection &client, size_t count, int timeout_ms = 3000)
{
  const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  Bytes payload;
  while (payload.size () < count && Clock::now () < deadline) {
    const Bytes header = client.receive (8, 1000);
    if (header.size () != 8 || header[3] != 0)
      break;
    const size_t length = (size_t (header[4]) << 8) | header[5];
    const Bytes data = client.receive (length, 1000);
    payload.insert (payload.end (), data.begin (), data.end ());
  }
  return payload;
}

// A serial record with 8 data bits; the texts stay the caller's.
PTZPortConfig serial_record (const char *mode, gint baud, gint stop, const char *parity,
                             gint xonxoff)
{
  PTZPortConfig record {};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  record.port_mode = const_cast<gchar *> (mode);
  record.baud_rate = baud;
  record.data_bits = 8;
  record.stop_bits = stop;
  record.parity = const_cast<gchar *> (parity);
  record.flow_control_xonxoff = xonxoff;
  return record;
}

// The service manager's end of NOTIFY_SOCKET: the states a server sends.
class NotifySocket {
public:
  explicit NotifySocket (const std::string &path)
      : path_ (path), fd_ (socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
  {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf (address.sun_path, sizeof address.sun_path, "%s", path.c_str ());
    bound_ = fd_ >= 0
             && bind (fd_, reinterpret_cast<const sockaddr *> (&address), sizeof address) == 0;
  }
  ~NotifySocket ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  NotifySocket (const NotifySocket &) = delete;
  NotifySocket &operator= (const NotifySocket &) = delete;

  bool bound () const { return bound_; }
  const std::string &path () const { return path_; }
  // The next state, or empty after 5 s without one.
  std::string next () const
  {
    pollfd ready { fd_, POLLIN, 0 };
    if (poll (&ready, 1, 5000) != 1)
      return std::string ();
    char buffer[512];
    const ssize_t n = recv (fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string (buffer, static_cast<size_t> (n)) : std::string ();
  }

private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

// A server on its own pseudo-terminal, socket directory and bus.
class PortServerTest : public ptztest::PortServerFixture {
protected:
  void start (std::vector<std::string> args = {}) { launch (pty.slave_path (), args); }
  // Unix role on DIR/pm0, ready once the bus name is owned.
  void start_unix (std::vector<std::string> extra = {})
  {
    std::vector<std::string> args = { "--socket", socket_path () };
    args.insert (args.end (), extra.begin (), extra.end ());
    start (args);
    ASSERT_TRUE (server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager"))
        << server->log ();
  }
  std::string socket_path () const { return dir.file ("pm0"); }

  // A port-manager client through the whole exchange.
  std::unique_ptr<RawConnection> unix_client ()
  {
    auto client = RawConnection::unix_socket (socket_path ());
    EXPECT_TRUE (client);
    if (!client)
      return nullptr;
    client->send_hex (std::string (kConnect) + " " + kEmptyConfig);
    EXPECT_EQ (client->receive_hex (8), kConnectOk);
    return client;
  }
  std::unique_ptr<RawConnection> tcp_client (int port)
  {
    auto client = RawConnection::tcp (port);
    EXPECT_TRUE (client);
    if (!client)
      return nullptr;
    client->send_hex (kConnect);
    EXPECT_EQ (client->receive_hex (8), kConnectOk);
    client->send_hex (kLinkEmpty);
    EXPECT_EQ (client->receive_hex (8), kLinkOk);
    client->send_hex (kEmptyConfig);
    return client;
  }
};

TEST_F (PortServerTest, PortManagerExchangeAnswersConnectAfterConfiguration)
{
  start_unix ();
  auto client = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (client);
  client->send_hex (kConnect);
  // No answer before the configuration request.
  EXPECT_EQ (client->receive_hex (8, 300), "");

  PTZPortConfig record = serial_record ("RS485", 9600, 1, "Space", 0);
  record.parity = const_cast<gchar *> ("None");
  record.termination = 1;
  client->send (config_message (record));

  EXPECT_EQ (client->receive_hex (8), kConnectOk);
  EXPECT_TRUE (server->wait_for_line (
      "client 1: configuration: serial, mode RS485, 9600 baud, 8 data bits, 1 stop bits, "
      "parity None, rtscts 0, xonxoff 0, bias 0, termination 1"))
      << server->log ();
  EXPECT_TRUE (server->wait_for_line ("client 1: connected"));
}

TEST_F (PortServerTest, OneLockHolderOthersRefusedWithStatus4)
{
  start_unix ({ "--tcp", "--port", "0" });
  const int port = server->tcp_port ();
  ASSERT_GT (port, 0);
  auto a = unix_client ();
  auto b = tcp_client (port);
  ASSERT_TRUE (a && b);
  ASSERT_TRUE (server->wait_for_line ("client 2: connected")) << server->log ();

  a->send_hex (kLock1);
  EXPECT_EQ (a->receive_hex (8), kLock1Granted);
  b->send_hex (kLock1);
  EXPECT_EQ (b->receive_hex (8), kLock1Refused);
  EXPECT_TRUE (server->wait_for_line ("client 2: lock 1 refused, held by client 1"));

  // The refused client's release does not free the holder's lock.  Its
  // data is handled before the holder sends: any byte of it on the
  // device would come before the holder's, which then come alone.
  b->send_hex (kRelease);
  b->send_hex ("00 00 01 01 00 02 00 00 EE EE");
  EXPECT_TRUE (server->wait_for_line (
      "client 2: dropped 2 bytes of data: the lock is held by client 1"));
  a->send_hex ("00 00 01 01 00 03 00 00 A0 A1 A2");
  EXPECT_EQ (hex (pty.device_receive (3, 1000)), "a0 a1 a2");

  // Device data reaches both clients.
  pty.device_send ({ 0x11, 0x22 });
  EXPECT_EQ (a->receive_hex (10), "00 00 01 00 00 02 00 00 11 22");
  EXPECT_EQ (b->receive_hex (10), "00 00 01 00 00 02 00 00 11 22");

  // A release hands the lock to the next asker, also with another type.
  a->send_hex (kRelease);
  EXPECT_TRUE (server->wait_for_line ("client 1: lock 1 released"));
  b->send_hex ("00 00 01 02 00 00 00 02");
  EXPECT_EQ (b->receive_hex (8), "00 00 01 03 00 00 00 02");
  a->send_hex (kLock1);
  EXPECT_EQ (a->receive_hex (8), "00 00 01 03 00 00 04 01");

  // A disconnect frees it too.
  b.reset ();
  EXPECT_TRUE (server->wait_for_line ("client 2: lock 2 released on disconnect"));

  // With nobody holding the lock, any client's data reaches the device.
  a->send_hex ("00 00 01 01 00 02 00 00 B0 B1");
  EXPECT_EQ (hex (pty.device_receive (2, 1000)), "b0 b1");
  a->send_hex (kLock1);
  EXPECT_EQ (a->receive_hex (8), kLock1Granted);
}

TEST_F (PortServerTest, SilentAndHalfFinishedClientsStallNobody)
{
  // A server stalled by the two would serve nobody until their time-out
  // closed them; the default time-out is still far longer than serving
  // the client below takes on a busy machine, which tells a stalled
  // server apart from a slow one.
  start_unix ({ "--setup-timeout", "2" });
  auto silent = RawConnection::unix_socket (socket_path ());
  auto half = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (silent && half);
  half->send_hex ("00 00 01"); // a header that never completes
  // A client that never reads its socket.
  auto deaf = unix_client ();
  ASSERT_TRUE (deaf);

  auto client = unix_client ();
  ASSERT_TRUE (client);
  client->send_hex (kLock1);
  EXPECT_EQ (client->receive_hex (8), kLock1Granted);
  for (int i = 0; i < 50; i++)
    pty.device_send (Bytes (200, static_cast<unsigned char> (i)));
  const Bytes payload = receive_device_data (*client, 50 * 200);
  ASSERT_EQ (payload.size (), 50u * 200u);
  for (size_t i = 0; i < payload.size (); i++)
    ASSERT_EQ (payload[i], i / 200) << i;
  // Served while the two still waited for their time-out.
  EXPECT_FALSE (server->has_line ("client 1: closing connection: connection not set up within 2 s"))
      << server->log ();

  // The connection exchange has a time limit.
  EXPECT_TRUE (silent->closed_by_peer (6000));
  EXPECT_TRUE (server->has_line ("client 1: closing connection: connection not set up within 2 s"))
      << server->log ();
}

TEST_F (PortServerTest, ClientThatStopsReadingIsDroppedOthersGoOn)
{
  start_unix ();
  auto deaf = unix_client ();
  auto reader = unix_client ();
  ASSERT_TRUE (deaf && reader);
  ASSERT_TRUE (server->wait_for_line ("client 2: connected"));
  // Far more than the socket buffers and the server's 1 MiB queue hold.
  const size_t total = 3u * 1024u * 1024u;
  std::thread device ([&] {
    for (size_t sent = 0; sent < total; sent += 4096)
      pty.device_send (Bytes (4096, 0x5A));
  });
  const Bytes payload = receive_device_data (*reader, total, 30000);
  device.join ();
  EXPECT_EQ (payload.size (), total);
  EXPECT_NE (server->wait_for_prefix ("client 1: closing connection: not reading its data ("), "")
      << server->log ();
  EXPECT_TRUE (deaf->closed_by_peer (5000));
}

TEST_F (PortServerTest, ClientThatSendsRequestsWithoutReadingIsDropped)
{
  start_unix ();
  auto flooder = unix_client ();
  auto other = unix_client ();
  ASSERT_TRUE (flooder && other);
  ASSERT_TRUE (server->wait_for_line ("client 2: connected"));
  // Lock requests whose answers are never read: more answers than the
  // socket buffers and the server's 1 MiB queue hold.
  const Bytes lock = ptztest::from_hex (kLock1);
  Bytes flood;
  for (int i = 0; i < 200000; i++)
    flood.insert (flood.end (), lock.begin (), lock.end ());
  flooder->send (flood);
  EXPECT_TRUE (flooder->closed_by_peer (20000));
  EXPECT_NE (server->wait_for_prefix ("client 1: closing connection: not reading its answers ("),
             "");

  // The lock went with the dropped client; the other one goes on.
  other->send_hex (kLock1);
  EXPECT_EQ (other->receive_hex (8), kLock1Granted);
  EXPECT_TRUE (server->running ());
}

// The sanitizers' own checks need free descriptors, which this test takes
// away from the server.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F (PortServerTest, AcceptFailurePausesTheListenerInsteadOfSpinning)
{
  if (kSanitized)
    GTEST_SKIP () << "the sanitizers cannot run in a server without free descriptors";
  // The server inherits a descriptor limit that a few clients exhaust.
  rlimit saved {};
  ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &low), 0);
  // Room for every connection in the exchange, so that descriptors run out first.
  start ({ "--tcp", "--port", "0", "--max-pending", "64", "--max-pending-per-address", "64" });
  ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &saved), 0);
  const int port = server->tcp_port ();
  ASSERT_GT (port, 0);

  // Connections until the server runs out of descriptors, and a few more
  // that wait in the listen queue.  No more than the queue holds: a
  // connect beyond it would wait for the server (however many descriptors
  // the server inherited).
  std::vector<std::unique_ptr<RawConnection>> clients;
  const auto first_connect = std::chrono::steady_clock::now ();
  for (int i = 0; i < 64 && server->count_containing ("accept failed") == 0; i++) {
    auto client = RawConnection::tcp (port);
    ASSERT_TRUE (client);
    clients.push_back (std::move (client));
  }
  ASSERT_NE (server->wait_for_prefix ("accept failed: Too many open files"), "") << server->log ();
  for (int i = 0; i < 4; i++) {
    auto client = RawConnection::tcp (port);
    ASSERT_TRUE (client);
    clients.push_back (std::move (client));
  }
  std::this_thread::sleep_for (std::chrono::milliseconds (1500));
  // Tried again about once a second, not in a loop: at most one failure
  // per second since the first could have happened, and one more for the
  // first pause, which ends on the next whole second.  The failures are
  // counted against the time the connects took, however slowly the
  // machine (or an emulator) ran them.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds> (
      std::chrono::steady_clock::now () - first_connect);
  EXPECT_LE (server->count_containing ("accept failed"), static_cast<size_t> (elapsed.count ()) + 2)
      << server->log ();

  // Once descriptors are free again, waiting connections are served.
  clients.erase (clients.begin (), clients.begin () + static_cast<long> (clients.size () / 2));
  const auto &waiting = clients.back ();
  waiting->send_hex (kConnect);
  EXPECT_EQ (waiting->receive_hex (8, 5000), kConnectOk);
  EXPECT_TRUE (server->running ()) << server->log ();
}

struct BadInput {
  const char *name;
  const char *bytes;
  bool close_after;
  const char *log;
};

class PortServerBadInput : public PortServerTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P (PortServerBadInput, EndsOnlyThatClient)
{
  const BadInput &input = GetParam ();
  start_unix ();
  auto good = unix_client ();
  ASSERT_TRUE (good);
  good->send_hex (kLock1);
  ASSERT_EQ (good->receive_hex (8), kLock1Granted);
  const size_t descriptors = server->open_descriptors ();

  auto bad = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (bad);
  bad->send_hex (input.bytes);
  if (input.close_after)
    bad->close ();
  else
    EXPECT_TRUE (bad->closed_by_peer ());
  EXPECT_TRUE (server->wait_for_line (std::string ("client 2: ") + input.log)) << server->log ();

  // The other client goes on, and nothing of the bad one is left.
  good->send_hex ("00 00 01 01 00 01 00 00 7E");
  EXPECT_EQ (hex (pty.device_receive (1, 1000)), "7e");
  pty.device_send ({ 0x42 });
  EXPECT_EQ (good->receive_hex (9), "00 00 01 00 00 01 00 00 42");
  EXPECT_EQ (server->open_descriptors (), descriptors);
  EXPECT_TRUE (server->running ());
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PortServerBadInput,
    ::testing::Values (
        BadInput { "WrongVersion", "00 01 01 05 00 00 00 00", false,
                   "closing connection: wrong protocol version 0.1.1" },
        BadInput { "Garbage", "68 65 6C 6C 6F 20 77 6F 72 6C 64 21", false,
                   "closing connection: wrong protocol version 104.101.108" },
        BadInput { "UnknownType", "00 00 01 09 00 00 00 00", false,
                   "closing connection: unknown message type 9" },
        BadInput { "LockBeforeConnect", "00 00 01 02 00 00 00 01", false,
                   "closing connection: unexpected message type 2" },
        BadInput { "ConnectWithPayload", "00 00 01 05 00 01 00 00 00", false,
                   "closing connection: payload of 1 bytes too large for message type 5" },
        BadInput { "OversizedConfiguration", "00 00 01 05 00 00 00 00 00 00 01 04 20 00 00 00", false,
                   "closing connection: payload of 8192 bytes too large for message type 4" },
        BadInput { "UnreadableConfiguration",
                   "00 00 01 05 00 00 00 00 00 00 01 04 00 04 00 00 00 00 00 07", false,
                   "closing connection: configuration record of 4 bytes not readable" },
        BadInput { "DisconnectInHeader", "00 00 01 05 00", true,
                   "closing connection: disconnected in the middle of a message" },
        BadInput { "DisconnectInPayload",
                   "00 00 01 05 00 00 00 00 00 00 01 04 00 10 00 00 00 00", true,
                   "closing connection: disconnected in the middle of a message" },
        BadInput { "CleanDisconnect", "00 00 01 05 00 00 00 00", true, "disconnected" }),
    [] (const ::testing::TestParamInfo<BadInput> &case_info) { return std::string (case_info.param.name); });

TEST_F (PortServerTest, UnreadableConfigurationIsAnsweredWithStatus3)
{
  start_unix ();
  auto client = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (client);
  client->send_hex ("00 00 01 05 00 00 00 00 00 00 01 04 00 04 00 00 00 00 00 07");
  EXPECT_EQ (client->receive_hex (8), "00 00 01 06 00 00 03 00");
  EXPECT_TRUE (client->closed_by_peer ());
}

TEST_F (PortServerTest, DeviceDataGoesOnlyToConnectedClients)
{
  start_unix ();
  auto waiting = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (waiting);
  waiting->send_hex (kConnect); // no configuration yet
  auto client = unix_client ();
  ASSERT_TRUE (client);
  ASSERT_TRUE (server->wait_for_line ("client 2: connected"));
  pty.device_send ({ 0x01, 0x02, 0x03 });
  EXPECT_EQ (client->receive_hex (11), "00 00 01 00 00 03 00 00 01 02 03");
  EXPECT_EQ (waiting->receive_hex (1, 300), "");
}

// Enough clients for the fan-out to send from two threads: each gets every
// device read once, whole and in order, also one that reads nothing until
// the end and has most of its share queued.
TEST_F (PortServerTest, EveryOneOfManyClientsGetsTheDeviceDataInOrder)
{
  start_unix ();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 24; i++) {
    clients.push_back (unix_client ());
    ASSERT_TRUE (clients.back ());
  }
  // The last client reads only at the end: its messages fill its socket
  // (a few hundred small ones do), and the rest wait in the server's
  // queue, partly sent or not at all, until it reads.
  Bytes expected;
  for (unsigned round = 0; round < 600; round++) {
    const Bytes data
        = { static_cast<unsigned char> (round), 0xa5, static_cast<unsigned char> (round * 7) };
    pty.device_send (data);
    const Bytes message = { 0, 0, 1, 0, 0, 3, 0, 0, data[0], data[1], data[2] };
    expected.insert (expected.end (), message.begin (), message.end ());
    // One device read per round: each client has the round's message
    // before the next goes.
    for (size_t i = 0; i + 1 < clients.size (); i++)
      ASSERT_EQ (hex (clients[i]->receive (message.size ())), hex (message)) << i << " " << round;
  }
  EXPECT_EQ (hex (clients.back ()->receive (expected.size ())), hex (expected));
  EXPECT_TRUE (server->running ()) << server->log ();
}

// The server writes what one read from a client delivers in one go; every
// message of such a read still reaches the device whole and in order, also
// those in front of a message that ends the connection.
TEST_F (PortServerTest, MessagesOfOneReadReachTheDeviceWholeAndInOrder)
{
  start_unix ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  Bytes burst, expected;
  for (unsigned i = 0; i < 200; i++) {
    const size_t length = 1 + i % 40;
    const Bytes header = { 0, 0, 1, 1, 0, static_cast<unsigned char> (length), 0, 0 };
    burst.insert (burst.end (), header.begin (), header.end ());
    for (size_t j = 0; j < length; j++) {
      burst.push_back (static_cast<unsigned char> (i + j));
      expected.push_back (static_cast<unsigned char> (i + j));
    }
  }
  client->send (burst);
  EXPECT_EQ (hex (pty.device_receive (expected.size (), 3000)), hex (expected));

  client->send_hex ("00 00 01 01 00 02 00 00 0A 0B 00 00 01 01 00 01 00 00 0C 00 01 01 01 00 00 00 00");
  EXPECT_EQ (hex (pty.device_receive (3, 3000)), "0a 0b 0c");
  EXPECT_TRUE (client->closed_by_peer ());
  EXPECT_TRUE (server->wait_for_line ("client 1: closing connection: wrong protocol version 0.1.1"))
      << server->log ();
}

TEST_F (PortServerTest, LockWithoutALockTypeIsRefusedWithStatus1)
{
  start_unix ();
  auto client = unix_client ();
  auto other = unix_client ();
  ASSERT_TRUE (client && other);
  client->send_hex ("00 00 01 02 00 00 00 00");
  EXPECT_EQ (client->receive_hex (8), "00 00 01 03 00 00 01 00");
  EXPECT_TRUE (server->wait_for_line ("client 1: lock request without a lock type refused"));
  // Nothing was taken: the device is free for the other client.
  other->send_hex (kLock1);
  EXPECT_EQ (other->receive_hex (8), kLock1Granted);
}

// A second server, or anything else at the socket path, is never unlinked
// to make room; only a socket nobody listens on is replaced.
TEST_F (PortServerTest, SocketPathInUseIsRefused)
{
  const std::string file = dir.write ("not-a-socket", "keep me");
  const auto on_file = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"),
                                            "--foreground", "--device", pty.slave_path (),
                                            "--socket", file });
  EXPECT_EQ (on_file.exit_code, 1);
  EXPECT_EQ (on_file.err, "ptz-port-server: " + file + " exists and is not a socket\n");
  EXPECT_EQ (ptztest::read_file (file), "keep me");

  start_unix ();
  ptztest::PtyPair other_device;
  const auto second = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"),
                                           "--foreground", "--device", other_device.slave_path (),
                                           "--socket", socket_path () });
  EXPECT_EQ (second.exit_code, 1);
  EXPECT_EQ (second.err,
             "ptz-port-server: another server is listening on " + socket_path () + "\n");
  EXPECT_TRUE (unix_client ()) << "the first server still serves its socket";
}

// One owner per device: a second server on it fails at once, naming the
// first, which keeps its clients.
TEST_F (PortServerTest, SecondServerOnTheDeviceFailsAtOnce)
{
  start_unix ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  client->send_hex (kLock1);
  ASSERT_EQ (client->receive_hex (8), kLock1Granted);

  const auto second = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"),
                                           "--foreground", "--device", pty.slave_path (),
                                           "--socket", dir.file ("pm1") });
  EXPECT_EQ (second.exit_code, 1);
  EXPECT_LT (second.seconds, 2.0);
  EXPECT_EQ (second.err, "ptz-port-server: device " + pty.slave_path () + " is in use by process "
                             + std::to_string (server->pid ()) + " (ptz-port-server)\n");

  client->send_hex ("00 00 01 01 00 01 00 00 7E");
  EXPECT_EQ (hex (pty.device_receive (1, 1000)), "7e");
  pty.device_send ({ 0x42 });
  EXPECT_EQ (client->receive_hex (9), "00 00 01 00 00 01 00 00 42");
}

// The claim holds while the owner reopens its device: the device (a
// pseudo-terminal) goes away and is made anew at the same path, and a
// second server started before the first has reopened it fails, naming
// the first, which then serves the new device.
TEST_F (PortServerTest, TheDeviceClaimHoldsAcrossTheOwnersReopen)
{
  auto old_device = std::make_unique<ptztest::PtyPair> ();
  ptztest::PtyPair new_device;
  // The server must not inherit the master, or closing it here would not
  // hang the device up.
  ASSERT_EQ (fcntl (old_device->master (), F_SETFD, FD_CLOEXEC), 0);
  const std::string path = dir.file ("tty-claimed");
  ASSERT_EQ (symlink (old_device->slave_name ().c_str (), path.c_str ()), 0);
  launch (path, { "--socket", socket_path () });
  ASSERT_TRUE (server->wait_for_line ("serving device " + path)) << server->log ();

  // The device is made anew at the path, and the old one hangs up.
  const std::string next = dir.file ("tty-next");
  ASSERT_EQ (symlink (new_device.slave_name ().c_str (), next.c_str ()), 0);
  ASSERT_EQ (rename (next.c_str (), path.c_str ()), 0);
  old_device.reset ();
  ASSERT_NE (server->wait_for_prefix ("device " + path + ": "), "") << server->log ();

  const auto second = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"), "--foreground",
                                           "--device", path, "--socket", dir.file ("pm1") });
  EXPECT_EQ (second.exit_code, 1);
  EXPECT_EQ (second.err, "ptz-port-server: device " + path + " is in use by process "
                             + std::to_string (server->pid ()) + " (ptz-port-server)\n");
  ASSERT_TRUE (server->wait_for_line ("device " + path + ": opened again")) << server->log ();
  EXPECT_EQ (server->count_containing ("in use by"), 0u) << server->log ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  new_device.device_send ({ 0x42 });
  EXPECT_EQ (client->receive_hex (9), "00 00 01 00 00 01 00 00 42");
}

// Socket activation: systemd-socket-activate listens, starts the server
// on the first connection and hands it the socket, which the server
// serves and leaves in place when it stops.
TEST_F (PortServerTest, ServesTheSocketOfSocketActivation)
{
  const auto launcher = ptztest::activation_launcher (socket_path (), nullptr);
  ASSERT_FALSE (launcher.empty ());
  launch (pty.slave_path (), { "--index", "0" }, launcher);
  const auto deadline = Clock::now () + std::chrono::seconds (5);
  struct stat info {};
  while (stat (socket_path ().c_str (), &info) != 0 && Clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (10));

  auto client = unix_client ();
  ASSERT_TRUE (client) << server->log ();
  EXPECT_TRUE (server->has_line ("listening on unix socket " + socket_path ()
                                 + " from the service manager"))
      << server->log ();
  client->send_hex (kLock1);
  EXPECT_EQ (client->receive_hex (8), kLock1Granted);
  client->send_hex ("00 00 01 01 00 02 00 00 A5 5A");
  EXPECT_EQ (hex (pty.device_receive (2, 1000)), "a5 5a");
  pty.device_send ({ 0x42 });
  EXPECT_EQ (client->receive_hex (9), "00 00 01 00 00 01 00 00 42");

  EXPECT_EQ (server->stop (SIGTERM), 0);
  EXPECT_EQ (stat (socket_path ().c_str (), &info), 0) << "the manager's socket stays";
}

// Socket activation with a TCP socket alone: the server serves that one,
// binds no port-manager socket and takes no Manager name on the bus.
// Sockets named by FileDescriptorName= serve the role of their name.
TEST_F (PortServerTest, SocketActivationServesOnlyTheRolesOfItsSockets)
{
  // A free port for the activator to listen on.
  int tcp_port = -1;
  {
    ptz::UniqueFd probe (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ (bind (probe.get (), reinterpret_cast<sockaddr *> (&address), sizeof address), 0);
    ASSERT_EQ (getsockname (probe.get (), reinterpret_cast<sockaddr *> (&address), &length), 0);
    tcp_port = ntohs (address.sin_port);
  }
  const std::string prefix = dir.file ("portmanager");
  ptztest::ScopedEnv socket_prefix ("PTZPORT_PORTMANAGER_SOCKET", prefix);
  const auto launcher
      = ptztest::activation_launcher ("127.0.0.1:" + std::to_string (tcp_port), "remote-server");
  ASSERT_FALSE (launcher.empty ());
  launch (pty.slave_path (), { "--index", "0" }, launcher);
  std::unique_ptr<RawConnection> client;
  for (int i = 0; i < 500 && !client; i++) {
    client = RawConnection::tcp (tcp_port);
    if (!client)
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
  ASSERT_TRUE (client);
  client->send_hex (kConnect);
  EXPECT_EQ (client->receive_hex (8, 5000), kConnectOk) << server->log ();
  ASSERT_NE (server->wait_for_prefix ("serving device"), "") << server->log ();
  EXPECT_TRUE (server->has_line ("listening on tcp 127.0.0.1 port " + std::to_string (tcp_port)
                                 + " from the service manager"))
      << server->log ();
  EXPECT_EQ (server->count_containing ("listening on unix socket"), 0u) << server->log ();
  struct stat info {};
  EXPECT_NE (stat ((prefix + "0").c_str (), &info), 0) << "no port-manager socket bound";
  ptztest::BusClient bus (ptztest::PrivateBus::system ().address ());
  EXPECT_FALSE (bus.wait_for_owner ("com.korvi.PTZ.Port.P0.Manager", true, 300));
  EXPECT_EQ (server->stop (SIGTERM), 0);
}

// Under a service manager the server says when it is ready, reloading
// and stopping, on the socket NOTIFY_SOCKET names.
TEST_F (PortServerTest, TellsTheServiceManagerItsState)
{
  const NotifySocket manager (dir.file ("notify"));
  ASSERT_TRUE (manager.bound ());
  {
    ptztest::ScopedEnv notify ("NOTIFY_SOCKET", manager.path ());
    start_unix ();
  }
  EXPECT_EQ (manager.next (), "READY=1\nSTATUS=serving " + pty.slave_path ());
  EXPECT_TRUE (unix_client ());
  ASSERT_EQ (kill (server->pid (), SIGHUP), 0);
  EXPECT_EQ (manager.next ().rfind ("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ (manager.next (), "STATUS=serving " + pty.slave_path ());
  EXPECT_EQ (manager.next (), "READY=1");
  EXPECT_EQ (server->stop (SIGTERM), 0);
  EXPECT_EQ (manager.next (), "STOPPING=1\nSTATUS=stopping");
}

// A device that is not there yet, such as an adapter plugged in later, is
// waited for: the server listens and says it is ready and waiting, a
// record a client sends meanwhile is the line's once the device appears,
// and bytes flow both ways from then on.
TEST_F (PortServerTest, WaitsForADeviceThatAppearsLater)
{
  const NotifySocket manager (dir.file ("notify"));
  ASSERT_TRUE (manager.bound ());
  const std::string later = dir.file ("tty-later");
  {
    ptztest::ScopedEnv notify ("NOTIFY_SOCKET", manager.path ());
    launch (later, { "--wait-for-device", "--socket", socket_path () });
  }
  EXPECT_TRUE (server->wait_for_line ("cannot open device " + later
                                      + ": No such file or directory; waiting for it, trying "
                                        "again every 1 s"))
      << server->log ();
  ASSERT_TRUE (server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager"))
      << server->log ();
  EXPECT_EQ (manager.next (), "READY=1\nSTATUS=waiting for " + later);

  auto client = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (client);
  client->send_hex (kConnect);
  client->send (config_message (serial_record ("RS422", 19200, 2, "None", 1)));
  EXPECT_EQ (client->receive_hex (8), kConnectOk);
  ASSERT_TRUE (server->wait_for_line ("device " + later
                                      + ": not open; the line settings are applied when it opens"))
      << server->log ();

  // It appears held by another program first, which the server says
  // once, however often it tries: each try opens the terminal.
  ptz::UniqueFd holder (open (pty.slave_path ().c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE (holder.valid ());
  ASSERT_EQ (flock (holder.get (), LOCK_EX | LOCK_NB), 0);
  ptz::UniqueFd opens (inotify_init1 (IN_CLOEXEC));
  ASSERT_TRUE (opens.valid ());
  ASSERT_GE (inotify_add_watch (opens.get (), pty.slave_name ().c_str (), IN_OPEN), 0);
  ASSERT_EQ (symlink (pty.slave_path ().c_str (), later.c_str ()), 0);
  const std::string in_use
      = "device " + later + " is in use by process " + std::to_string (getpid ());
  EXPECT_NE (server->wait_for_prefix (in_use, 5000), "") << server->log ();
  EXPECT_EQ (manager.next ().rfind ("STATUS=" + in_use, 0), 0u);
  int tries = 0;
  for (const auto deadline = Clock::now () + std::chrono::seconds (10);
       tries < 3 && Clock::now () < deadline;) {
    pollfd ready { opens.get (), POLLIN, 0 };
    if (poll (&ready, 1, 1000) != 1)
      continue;
    alignas (inotify_event) char events[4096];
    const ssize_t n = read (opens.get (), events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *> (events + at);
      tries += (event->mask & IN_OPEN) != 0;
      at += static_cast<ssize_t> (sizeof (inotify_event) + event->len);
    }
  }
  EXPECT_GE (tries, 3);
  EXPECT_EQ (server->count_containing (" is in use by process "), 1u) << server->log ();
  // A try that overlaps the release may still see the lock, without its
  // holder; the next one opens the device.
  holder.reset ();
  ASSERT_TRUE (server->wait_for_line ("device " + later + ": opened", 5000)) << server->log ();
  std::string state = manager.next ();
  if (state.rfind ("STATUS=device " + later + " is in use by ", 0) == 0)
    state = manager.next ();
  EXPECT_EQ (state, "STATUS=serving " + later);
  const termios line = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&line), B19200);
  EXPECT_TRUE ((line.c_cflag & CSTOPB) && !(line.c_cflag & PARENB) && (line.c_iflag & IXON));

  client->send_hex ("00 00 01 01 00 02 00 00 0A 0B");
  EXPECT_EQ (hex (pty.device_receive (2, 3000)), "0a 0b");
  pty.device_send ({ 0x01, 0x02, 0x03 });
  EXPECT_EQ (client->receive_hex (11), "00 00 01 00 00 03 00 00 01 02 03");
  unlink (later.c_str ());
}

// ser2net takes no lock of its own; TIOCEXCL keeps it off the device the
// server owns when it runs as a user other than root, as it should.
TEST_F (PortServerTest, Ser2netCannotTakeTheServersDevice)
{
  ptz::GCharPtr setpriv (g_find_program_in_path ("setpriv"));
  ptz::GCharPtr ser2net (g_find_program_in_path ("ser2net"));
  if (geteuid () != 0 || !setpriv || !ser2net)
    GTEST_SKIP () << "needs root, setpriv and ser2net";
  ASSERT_EQ (chmod (pty.slave_path ().c_str (), 0666), 0);
  start ({ "--port", "0" });
  const int port = server->tcp_port ();
  ASSERT_GT (port, 0);

  // A free port for ser2net.
  const int probe = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ (bind (probe, reinterpret_cast<sockaddr *> (&address), sizeof address), 0);
  ASSERT_EQ (getsockname (probe, reinterpret_cast<sockaddr *> (&address), &length), 0);
  const int ser2net_port = ntohs (address.sin_port);
  close (probe);
  ptztest::ToolProcess peer ({ setpriv.get (), "--reuid=65534", "--regid=65534", "--clear-groups",
                               ser2net.get (), "-n", "-d", "-u", "-C",
                               "127.0.0.1," + std::to_string (ser2net_port) + ":raw:0:"
                                   + pty.slave_path () + ":9600" });
  std::unique_ptr<RawConnection> user;
  const auto deadline = Clock::now () + std::chrono::seconds (5);
  while (!user && Clock::now () < deadline) {
    user = RawConnection::tcp (ser2net_port);
    if (!user)
      std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
  ASSERT_TRUE (user) << peer.err ();
  const auto answer = user->receive (200, 2000);
  EXPECT_NE (std::string (answer.begin (), answer.end ()).find ("Device open failure"),
             std::string::npos)
      << std::string (answer.begin (), answer.end ());

  // The server's client still has the device.
  auto client = tcp_client (port);
  ASSERT_TRUE (client);
  client->send_hex ("00 00 01 01 00 01 00 00 7E");
  EXPECT_EQ (hex (pty.device_receive (1, 1000)), "7e");
}

TEST_F (PortServerTest, StaleSocketFileIsReplaced)
{
  // A socket file that nobody listens on, as a killed server leaves it.
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  snprintf (address.sun_path, sizeof address.sun_path, "%s", socket_path ().c_str ());
  const int stale = socket (AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE (stale, 0);
  ASSERT_EQ (bind (stale, reinterpret_cast<const sockaddr *> (&address), sizeof address), 0);
  close (stale);

  start_unix ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  client->send_hex (kLock1);
  EXPECT_EQ (client->receive_hex (8), kLock1Granted);
}

TEST_F (PortServerTest, SigtermShutsDownCleanly)
{
  start_unix ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  struct stat info {};
  ASSERT_EQ (stat (socket_path ().c_str (), &info), 0);

  EXPECT_EQ (server->stop (SIGTERM), 0);
  EXPECT_TRUE (server->has_line ("shutting down"));
  EXPECT_TRUE (client->closed_by_peer (1000));
  EXPECT_NE (stat (socket_path ().c_str (), &info), 0);
}

TEST_F (PortServerTest, ManagerPropertyIsReadableAndWritable)
{
  start_unix ();
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE (bus, nullptr);
  auto get = [&] () {
    GVariant *reply = g_dbus_connection_call_sync (
        bus, "com.korvi.PTZ.Port.P0.Manager", "/com/korvi/PTZ/Port/P0/Manager",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new ("(ss)", "com.korvi.PTZ.Port.Manager", "PtzServerEnabled"),
        G_VARIANT_TYPE ("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr)
      return -1;
    GVariant *value = nullptr;
    g_variant_get (reply, "(v)", &value);
    const int result = g_variant_get_boolean (value) ? 1 : 0;
    g_variant_unref (value);
    g_variant_unref (reply);
    return result;
  };
  EXPECT_EQ (get (), 0);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "com.korvi.PTZ.Port.P0.Manager", "/com/korvi/PTZ/Port/P0/Manager",
      "org.freedesktop.DBus.Properties", "Set",
      g_variant_new ("(ssv)", "com.korvi.PTZ.Port.Manager", "PtzServerEnabled",
                     g_variant_new_boolean (TRUE)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  ASSERT_NE (reply, nullptr) << error->message;
  g_variant_unref (reply);
  EXPECT_EQ (get (), 1);
  EXPECT_TRUE (server->wait_for_line (std::string ("PtzServerEnabled set to true by ")
                                      + g_dbus_connection_get_unique_name (bus)));

  // A value of another type is refused.
  reply = g_dbus_connection_call_sync (
      bus, "com.korvi.PTZ.Port.P0.Manager", "/com/korvi/PTZ/Port/P0/Manager",
      "org.freedesktop.DBus.Properties", "Set",
      g_variant_new ("(ssv)", "com.korvi.PTZ.Port.Manager", "PtzServerEnabled",
                     g_variant_new_string ("yes")),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  EXPECT_EQ (reply, nullptr);
  g_clear_error (&error);
  EXPECT_EQ (get (), 1);
  g_object_unref (bus);
}

// The TCP role with a key: challenge, digest checked, configuration.
class PortServerKeyTest : public PortServerTest {
protected:
  void start_with_key (const std::string &contents = "bench-secret\n")
  {
    key_path = dir.write ("key", contents, 0600);
    start ({ "--tcp", "--port", "0", "--key-file", key_path });
    port = server->tcp_port ();
    ASSERT_GT (port, 0) << server->log ();
  }
  // Connects and returns the challenge.
  Bytes challenge (RawConnection &client)
  {
    client.send_hex (kConnect);
    const Bytes answer = client.receive (8 + 64);
    EXPECT_EQ (answer.size (), 72u);
    if (answer.size () != 72u)
      return {};
    EXPECT_EQ (to_hex (answer.data (), 8), "00 00 01 06 00 40 00 00");
    return Bytes (answer.begin () + 8, answer.end ());
  }
  // A link request carrying DIGEST.
  static Bytes link_request (const Bytes &digest)
  {
    Bytes link = ptztest::from_hex ("00 00 01 07 00 00 00 00");
    link[5] = static_cast<unsigned char> (digest.size ());
    link.insert (link.end (), digest.begin (), digest.end ());
    return link;
  }
  std::string key_path;
  int port = -1;
};

TEST_F (PortServerKeyTest, CorrectDigestLinksTheClient)
{
  start_with_key ();
  EXPECT_TRUE (server->has_line ("listening on tcp 127.0.0.1 port " + std::to_string (port)
                                 + " with authentication"));
  auto client = RawConnection::tcp (port);
  ASSERT_TRUE (client);
  const Bytes challenge_bytes = challenge (*client);
  ASSERT_EQ (challenge_bytes.size (), 64u);
  client->send (link_request (reference_digest ("bench-secret", challenge_bytes)));
  EXPECT_EQ (client->receive_hex (8), kLinkOk);
  client->send_hex (kEmptyConfig);
  EXPECT_TRUE (server->wait_for_line ("client 1: authenticated"));
  EXPECT_TRUE (server->wait_for_line ("client 1: configuration: none"));
  client->send_hex (kLock1);
  EXPECT_EQ (client->receive_hex (8), kLock1Granted);

  // Each connection gets a challenge of its own.
  auto second = RawConnection::tcp (port);
  ASSERT_TRUE (second);
  EXPECT_NE (hex (challenge (*second)), hex (challenge_bytes));
  // The key never shows in the log.
  EXPECT_EQ (server->log ().find ("bench-secret"), std::string::npos);
}

// SIGHUP reads the key file again and reopens the device; the clients,
// the listeners and the line settings in force stay.
TEST_F (PortServerKeyTest, SighupReloadsKeyAndDeviceKeepingClients)
{
  start_with_key ();
  auto linked = [this] (const std::string &key) {
    auto client = RawConnection::tcp (port);
    if (!client)
      return std::unique_ptr<RawConnection> ();
    const Bytes challenge_bytes = challenge (*client);
    client->send (link_request (reference_digest (key, challenge_bytes)));
    if (client->receive_hex (8) != kLinkOk)
      return std::unique_ptr<RawConnection> ();
    client->send_hex (kEmptyConfig);
    return client;
  };
  auto client = linked ("bench-secret");
  ASSERT_TRUE (client);
  client->send (config_message (serial_record ("RS485", 19200, 1, "None", 0)));
  client->send_hex (kLock1);
  ASSERT_EQ (client->receive_hex (8), kLock1Granted);

  dir.write ("key", "fresh-secret\n", 0600);
  ASSERT_EQ (kill (server->pid (), SIGHUP), 0);
  ASSERT_TRUE (server->wait_for_line ("key file " + key_path + " read again")) << server->log ();
  ASSERT_TRUE (server->wait_for_line ("device " + pty.slave_path () + ": opened again"));
  EXPECT_TRUE (server->running ());
  EXPECT_FALSE (linked ("bench-secret"));
  EXPECT_TRUE (linked ("fresh-secret"));

  // The connected client keeps its lock and its data flows on the
  // reopened device, at the line speed in force.
  EXPECT_EQ (cfgetospeed (&static_cast<const termios &> (pty.slave_attributes ())), speed_t (B19200));
  client->send_hex ("00 00 01 01 00 01 00 00 7E");
  EXPECT_EQ (hex (pty.device_receive (1, 1000)), "7e");
  pty.device_send ({ 0x42 });
  EXPECT_EQ (client->receive_hex (9), "00 00 01 00 00 01 00 00 42");

  // A key file that is refused now leaves the key in use.
  chmod (key_path.c_str (), 0644);
  ASSERT_EQ (kill (server->pid (), SIGHUP), 0);
  EXPECT_NE (server->wait_for_prefix ("key file " + key_path + " is accessible by group or others"),
             "");
  EXPECT_TRUE (linked ("fresh-secret"));
  EXPECT_EQ (server->log ().find ("fresh-secret"), std::string::npos);
}

TEST_F (PortServerKeyTest, CrLfLineEndIsNotPartOfTheKey)
{
  start_with_key ("bench-secret\r\n");
  auto client = RawConnection::tcp (port);
  ASSERT_TRUE (client);
  const Bytes challenge_bytes = challenge (*client);
  ASSERT_EQ (challenge_bytes.size (), 64u);
  client->send (link_request (reference_digest ("bench-secret", challenge_bytes)));
  EXPECT_EQ (client->receive_hex (8), kLinkOk);
}

struct WrongLink {
  const char *name;
  int digest_length; // bytes of a wrong digest; -1: the right digest with one bit changed
  const char *log;
};

class PortServerWrongLink : public PortServerKeyTest,
                            public ::testing::WithParamInterface<WrongLink> {};

TEST_P (PortServerWrongLink, IsAnsweredWithStatus2AndClosed)
{
  start_with_key ();
  auto client = RawConnection::tcp (port);
  ASSERT_TRUE (client);
  const Bytes challenge_bytes = challenge (*client);
  ASSERT_EQ (challenge_bytes.size (), 64u);
  Bytes payload;
  if (GetParam ().digest_length < 0) {
    payload = reference_digest ("bench-secret", challenge_bytes);
    payload[19] ^= 0x01;
  } else {
    payload = Bytes (static_cast<size_t> (GetParam ().digest_length), 0xAB);
  }
  client->send (link_request (payload));
  EXPECT_EQ (client->receive_hex (8), "00 00 01 08 00 00 02 00");
  EXPECT_TRUE (client->closed_by_peer ());
  EXPECT_TRUE (server->wait_for_line (std::string ("client 1: closing connection: ") + GetParam ().log))
      << server->log ();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PortServerWrongLink,
    ::testing::Values (
        WrongLink { "OneBitOff", -1, "authentication failed: wrong digest" },
        WrongLink { "WrongKey", 20, "authentication failed: wrong digest" },
        WrongLink { "NoDigest", 0, "authentication failed: digest of 0 bytes" },
        WrongLink { "ShortDigest", 16, "authentication failed: digest of 16 bytes" }),
    [] (const ::testing::TestParamInfo<WrongLink> &case_info) { return std::string (case_info.param.name); });

TEST_F (PortServerTest, TcpWithoutKeySendsNoChallenge)
{
  start ({ "--port", "0" });
  const int port = server->tcp_port ();
  ASSERT_GT (port, 0);
  EXPECT_TRUE (server->has_line ("no key file: TCP clients are not authenticated"));
  auto client = tcp_client (port);
  ASSERT_TRUE (client);
  EXPECT_TRUE (server->wait_for_line ("client 1: connected"));
  // Only the TCP role: no Unix socket, no bus name.
  EXPECT_EQ (server->count_containing ("unix socket"), 0u);
  EXPECT_EQ (server->count_containing ("bus name"), 0u);
}

struct KeyMode {
  int mode;
  bool accepted;
};

class PortServerKeyMode : public PortServerTest, public ::testing::WithParamInterface<KeyMode> {};

TEST_P (PortServerKeyMode, KeyFileMustBeTheOwnersAlone)
{
  const std::string key = dir.write ("key", "bench-secret", GetParam ().mode);
  chmod (key.c_str (), static_cast<mode_t> (GetParam ().mode));
  if (GetParam ().accepted) {
    start ({ "--tcp", "--port", "0", "--key-file", key });
    EXPECT_GT (server->tcp_port (), 0) << server->log ();
    return;
  }
  const auto result = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"), "--foreground",
                                           "--device", pty.slave_path (), "--port", "0",
                                           "--key-file", key });
  EXPECT_EQ (result.exit_code, 1);
  char mode[8];
  snprintf (mode, sizeof mode, "%04o", GetParam ().mode);
  EXPECT_EQ (result.err, "ptz-port-server: key file " + key
                             + " is accessible by group or others (mode " + mode
                             + "); allow its owner only (chmod 600)\n");
}

INSTANTIATE_TEST_SUITE_P (Modes, PortServerKeyMode,
                          ::testing::Values (KeyMode { 0600, true }, KeyMode { 0400, true },
                                             KeyMode { 0640, false }, KeyMode { 0604, false },
                                             KeyMode { 0620, false }, KeyMode { 0644, false }));

struct BadKeyFile {
  const char *name;
  std::string contents;
  const char *problem;
};

class PortServerBadKeyFile : public PortServerTest,
                             public ::testing::WithParamInterface<BadKeyFile> {};

TEST_P (PortServerBadKeyFile, StopsStartUpWithoutShowingTheKey)
{
  const std::string key = dir.write ("key", GetParam ().contents, 0600);
  const auto result = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"), "--foreground",
                                           "--device", pty.slave_path (), "--port", "0",
                                           "--key-file", key });
  EXPECT_EQ (result.exit_code, 1);
  EXPECT_EQ (result.err, "ptz-port-server: key file " + key + " " + GetParam ().problem + "\n");
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PortServerBadKeyFile,
    ::testing::Values (BadKeyFile { "Empty", "", "holds no key" },
                       BadKeyFile { "LineEndOnly", "\r\n", "holds no key" },
                       BadKeyFile { "NulByte", std::string ("bench\0secret", 12),
                                    "holds a NUL byte; the key is text" },
                       BadKeyFile { "Oversized", std::string (4097, 'k'),
                                    "is larger than 4096 bytes" }),
    [] (const ::testing::TestParamInfo<BadKeyFile> &case_info) { return std::string (case_info.param.name); });

// A FIFO at the key path stops the start-up at once instead of hanging it
// in open () until a writer comes.
TEST_F (PortServerTest, FifoAsKeyFileStopsStartUpAtOnce)
{
  const std::string key = dir.file ("key");
  ASSERT_EQ (mkfifo (key.c_str (), 0600), 0);
  const auto result = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"), "--foreground",
                                           "--device", pty.slave_path (), "--port", "0",
                                           "--key-file", key },
                                         "", 10000);
  EXPECT_FALSE (result.timed_out);
  EXPECT_EQ (result.exit_code, 1);
  EXPECT_EQ (result.err, "ptz-port-server: key file " + key + " is not a regular file\n");
}

// A device that takes nothing more while a client keeps writing: the
// drops are logged once, then counted, instead of one line per message.
TEST_F (PortServerTest, DropsOnAFullDeviceQueueAreNotLoggedOneByOne)
{
  start_unix ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  client->send_hex (kLock1);
  ASSERT_EQ (client->receive_hex (8), kLock1Granted);
  // Nobody reads the pseudo-terminal, so the device's queue fills up.
  std::vector<unsigned char> message = { 0x00, 0x00, 0x01, 0x01, 0x10, 0x00, 0x00, 0x00 };
  message.resize (8 + 4096, 0x55);
  for (int i = 0; i < 200; ++i)
    client->send (message);
  ASSERT_FALSE (server->wait_for_prefix ("device " + pty.slave_path () + ": output queue full")
                    .empty ())
      << server->log ();
  // The server handles a client's messages in order and logs before it
  // answers: once the lock is granted again, every drop is behind it.
  client->send_hex (kLock1);
  ASSERT_EQ (client->receive_hex (8), kLock1Granted) << server->log ();
  EXPECT_EQ (server->count_containing ("output queue full"), 1u) << server->log ();
}

struct BadArguments {
  const char *name;
  std::vector<std::string> args;
  int exit_code;
  std::string message;
};

class PortServerArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P (PortServerArguments, AreRefusedWithAClearError)
{
  std::vector<std::string> argv = { ptztest::tool_path ("ptz-port-server") };
  argv.insert (argv.end (), GetParam ().args.begin (), GetParam ().args.end ());
  const auto result = ptztest::run_tool (argv);
  EXPECT_EQ (result.exit_code, GetParam ().exit_code);
  EXPECT_EQ (result.err.substr (0, result.err.find ('\n')), GetParam ().message);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PortServerArguments,
    ::testing::Values (
        BadArguments { "NoDevice", { "--foreground" }, 2,
                       "ptz-port-server: no device given (--device PATH)" },
        BadArguments { "UnknownOption", { "--device", "/dev/null", "--colour" }, 2,
                       "ptz-port-server: Unknown option --colour" },
        BadArguments { "IndexOutOfRange", { "--device", "/dev/null", "--index", "-1" }, 2,
                       "ptz-port-server: index -1 out of range 0-9999" },
        BadArguments { "IndexNotANumber", { "--device", "/dev/null", "--index", "one" }, 2,
                       "ptz-port-server: Cannot parse integer value “one” for --index" },
        BadArguments { "PortOutOfRange", { "--device", "/dev/null", "--port", "70000" }, 2,
                       "ptz-port-server: TCP port 70000 out of range 0-65535" },
        BadArguments { "KeyWithoutTcp", { "--device", "/dev/null", "--key-file", "/k" }, 2,
                       "ptz-port-server: --key-file applies to the TCP role only (add --tcp)" },
        BadArguments { "StrayArgument", { "--device", "/dev/null", "extra" }, 2,
                       "ptz-port-server: unexpected argument 'extra'" },
        BadArguments { "NoClients", { "--device", "/dev/null", "--max-clients", "0" }, 2,
                       "ptz-port-server: --max-clients 0 out of range 1-4096" },
        BadArguments { "MorePendingThanClients",
                       { "--device", "/dev/null", "--max-clients", "4", "--max-pending", "5" }, 2,
                       "ptz-port-server: --max-pending 5 out of range 1-4 (--max-clients)" },
        BadArguments { "MorePerAddressThanPending",
                       { "--device", "/dev/null", "--max-pending", "2",
                         "--max-pending-per-address", "3" },
                       2,
                       "ptz-port-server: --max-pending-per-address 3 out of range 1-2 "
                       "(--max-pending)" },
        BadArguments { "NegativeFreeFailures", { "--device", "/dev/null", "--auth-failures", "-1" },
                       2, "ptz-port-server: --auth-failures -1 out of range 0-1000" },
        BadArguments { "NoBackoff", { "--device", "/dev/null", "--auth-backoff-max", "0" }, 2,
                       "ptz-port-server: --auth-backoff-max 0 out of range 1-3600 s" },
        BadArguments { "UnknownLogLevel", { "--device", "/dev/null", "--log-level", "loud" }, 2,
                       "ptz-port-server: unknown log level 'loud' (error, warning, notice, info "
                       "or debug)" },
        BadArguments { "TinyTrace", { "--device", "/dev/null", "--trace-max-size", "100" }, 2,
                       "ptz-port-server: --trace-max-size 100 out of range 4096-1073741824" },
        BadArguments { "NoSetupTime", { "--device", "/dev/null", "--setup-timeout", "0" }, 2,
                       "ptz-port-server: --setup-timeout 0 out of range 0.001-3600 s" },
        BadArguments { "MissingDevice",
                       { "--foreground", "--device", "/nonexistent/tty", "--port", "0" }, 1,
                       "ptz-port-server: cannot open device /nonexistent/tty: No such file or directory" },
        BadArguments { "WaitingForADirectory",
                       { "--foreground", "--wait-for-device", "--device", "/", "--port", "0" }, 1,
                       "ptz-port-server: cannot open device /: Is a directory" },
        BadArguments { "SocketPathTooLong",
                       { "--foreground", "--device", "/dev/null", "--socket", std::string (120, 'x') }, 1,
                       "ptz-port-server: socket path " + std::string (120, 'x')
                           + " is longer than 107 characters" }),
    [] (const ::testing::TestParamInfo<BadArguments> &case_info) { return std::string (case_info.param.name); });

TEST (PortServerHelp, DescribesOptionsAndLocking)
{
  const auto result = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"), "--help" });
  EXPECT_EQ (result.exit_code, 0);
  for (const char *fragment : { "--device", "--index", "--unix", "--socket", "--tcp", "--listen", "--port",
                                "--key-file", "--foreground", "--stderr", "MSG_STATUS_4",
                                "--max-clients", "--max-pending", "--setup-timeout", "default 64",
                                "--log-level", "--trace", "--trace-max-size", "--version", "SIGHUP",
                                "--wait-for-device",
                                "Examples:", "Exit status:" })
    EXPECT_NE (result.out.find (fragment), std::string::npos) << fragment;
}

} // namespace

// A serial record from a client sets the device's line.
TEST_F (PortServerTest, SerialRecordSetsTheDeviceLine)
{
  start_unix ();
  auto client = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (client);
  client->send_hex (kConnect);
  client->send (config_message (serial_record ("RS422", 19200, 2, "None", 1)));
  EXPECT_EQ (client->receive_hex (8), kConnectOk);

  const auto applied = [this] {
    const termios now = pty.slave_attributes ();
    return cfgetospeed (&now) == B19200 && (now.c_cflag & CSTOPB) && !(now.c_cflag & PARENB)
           && (now.c_iflag & IXON) && (now.c_iflag & IXOFF);
  };
  const auto deadline = Clock::now () + std::chrono::seconds (5);
  while (!applied () && Clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  EXPECT_TRUE (applied ()) << server->log ();
  EXPECT_EQ (pty.slave_attributes ().c_lflag & (ICANON | ECHO), 0u);
}

// A record the device cannot take in full is refused whole: the line
// keeps every setting, and the port-manager exchange answers status 3.
struct RefusedRecord {
  const char *name;
  const char *mode;
  gint baud;
  gint data_bits;
  gint stop_bits;
  const char *parity;
  const char *reason;
};

class PortServerRefusedRecord : public PortServerTest,
                                public ::testing::WithParamInterface<RefusedRecord> {};

TEST_P (PortServerRefusedRecord, LeavesTheLineWhole)
{
  const RefusedRecord &param = GetParam ();
  start_unix ();
  const termios before = pty.slave_attributes ();
  auto client = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (client);
  client->send_hex (kConnect);
  PTZPortConfig record = serial_record (param.mode, param.baud, param.stop_bits, param.parity, 1);
  record.data_bits = param.data_bits;
  client->send (config_message (record));
  EXPECT_EQ (client->receive_hex (8), "00 00 01 06 00 00 03 00");
  EXPECT_TRUE (client->closed_by_peer ());
  EXPECT_TRUE (server->wait_for_line (std::string ("client 1: configuration refused: ")
                                      + param.reason + "; the line stays as it is"))
      << server->log ();
  const termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), cfgetospeed (&before));
  EXPECT_EQ (now.c_cflag, before.c_cflag);
  EXPECT_EQ (now.c_iflag, before.c_iflag);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PortServerRefusedRecord,
    ::testing::Values (
        RefusedRecord { "UnknownParity", "RS422", 19200, 8, 2, "Sometimes",
                        "unknown parity \"Sometimes\" (None, Even, Odd, Mark or Space)" },
        RefusedRecord { "NoParity", "RS422", 19200, 8, 2, nullptr,
                        "unknown parity \"(null)\" (None, Even, Odd, Mark or Space)" },
        RefusedRecord { "UnknownMode", "RS999", 19200, 8, 2, "Odd",
                        "unknown port mode \"RS999\" (RS485, RS485_4, RS422 or RS232 or None)" },
        RefusedRecord { "UnknownBaudRate", "RS422", 12345, 7, 2, "Odd",
                        "12345 is not a supported baud rate (300, 600, 1200, 2400, 4800, 9600, "
                        "19200, 38400, 57600, 115200, 230400, 460800, 921600)" },
        RefusedRecord { "NineDataBits", "RS422", 19200, 9, 2, "Odd",
                        "9 data bits are not supported (5 to 8)" },
        RefusedRecord { "ThreeStopBits", "RS422", 19200, 8, 3, "Odd",
                        "3 stop bits are not supported (1 or 2)" },
        // Each setting is one the rule takes; the pseudo-terminal keeps 8
        // data bits and no parity, so the record is refused whole.
        RefusedRecord { "SevenEvenTwoOnAPty", "RS422", 19200, 7, 2, "Even",
                        "the device kept 38400 baud instead of 19200, 8 data bits instead of 7, "
                        "no parity instead of Even, 1 stop bits instead of 2, XON/XOFF off "
                        "instead of on" }),
    [] (const ::testing::TestParamInfo<RefusedRecord> &case_info) {
      return std::string (case_info.param.name);
    });

bool line_at (const ptztest::PtyPair &pty, speed_t speed, int timeout_ms = 3000)
{
  const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  for (;;) {
    const termios now = pty.slave_attributes ();
    if (cfgetospeed (&now) == speed)
      return true;
    if (Clock::now () >= deadline)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
}

// While one client holds the lock, another's record leaves the line alone
// until that other client takes the lock itself.
TEST_F (PortServerTest, LockCoversLineSettings)
{
  start_unix ({ "--tcp", "--port", "0" });
  const int port = server->tcp_port ();
  ASSERT_GT (port, 0);
  auto holder = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (holder);
  holder->send_hex (kConnect);
  holder->send (config_message (serial_record ("RS485", 19200, 1, "None", 0)));
  ASSERT_EQ (holder->receive_hex (8), kConnectOk);
  ASSERT_TRUE (line_at (pty, B19200));
  holder->send_hex (kLock1);
  ASSERT_EQ (holder->receive_hex (8), kLock1Granted);

  // A port-manager client in its exchange, and a remote client later on.
  auto other = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (other);
  other->send_hex (kConnect);
  other->send (config_message (serial_record ("RS485", 2400, 1, "None", 0)));
  EXPECT_EQ (other->receive_hex (8), kConnectOk);
  EXPECT_TRUE (server->wait_for_line ("client 2: configuration not applied: the lock is held by "
                                      "client 1; it is applied when client 2 takes the lock"))
      << server->log ();
  auto remote = tcp_client (port);
  ASSERT_TRUE (remote);
  remote->send (config_message (serial_record ("RS485", 4800, 1, "None", 0)));
  EXPECT_TRUE (server->wait_for_line ("client 3: configuration not applied: the lock is held by "
                                      "client 1; it is applied when client 3 takes the lock"));
  // The command-line driver, as an operator would run it beside the holder.
  {
    ptztest::ScopedEnv prefix ("PTZPORT_PORTMANAGER_SOCKET", dir.file ("pm"));
    const auto cli = ptztest::run_tool ({ ptztest::tool_path ("ptzport"), "client", "0", "--baud",
                                          "2400" });
    EXPECT_EQ (cli.exit_code, 0) << cli.err;
  }
  EXPECT_TRUE (server->wait_for_line ("client 4: configuration not applied: the lock is held by "
                                      "client 1; it is applied when client 4 takes the lock"))
      << server->log ();
  EXPECT_FALSE (line_at (pty, B2400, 300));
  EXPECT_TRUE (line_at (pty, B19200, 0));

  // The holder's own records still apply.
  holder->send (config_message (serial_record ("RS485", 38400, 1, "None", 0)));
  EXPECT_TRUE (line_at (pty, B38400));

  // Once the other client holds the device, its record is in force.
  holder->send_hex (kRelease);
  ASSERT_TRUE (server->wait_for_line ("client 1: lock 1 released"));
  other->send_hex (kLock1);
  EXPECT_EQ (other->receive_hex (8), kLock1Granted);
  EXPECT_TRUE (line_at (pty, B2400)) << server->log ();
  EXPECT_TRUE (server->wait_for_line ("client 2: configuration applied with the lock"));
  // Locking again changes nothing; with the device free, records apply at once.
  other->send_hex (kRelease);
  ASSERT_TRUE (server->wait_for_line ("client 2: lock 1 released"));
  holder->send_hex (kLock1);
  EXPECT_EQ (holder->receive_hex (8), kLock1Granted);
  EXPECT_TRUE (line_at (pty, B38400));
  holder->send_hex (kRelease);
  const auto deadline = Clock::now () + std::chrono::seconds (3);
  while (server->count_containing ("client 1: lock 1 released") < 2 && Clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  remote->send (config_message (serial_record ("RS485", 9600, 1, "None", 0)));
  EXPECT_TRUE (line_at (pty, B9600));
}

// Idle connections that never finish the exchange keep nobody out: each
// role has its own limits, one address gets only its share of the
// unfinished slots, and the newcomers beyond it are refused.
TEST_F (PortServerKeyTest, IdleConnectionsLockNobodyOut)
{
  key_path = dir.write ("key", "bench-secret\n", 0600);
  start_unix ({ "--tcp", "--port", "0", "--key-file", key_path });
  port = server->tcp_port ();
  ASSERT_GT (port, 0);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 80; i++) {
    auto connection = RawConnection::tcp (port, "127.0.0.2");
    ASSERT_TRUE (connection);
    idle.push_back (std::move (connection));
  }
  ASSERT_NE (server->wait_for_prefix ("refusing a tcp connection from 127.0.0.2: 4 of its "
                                      "connections in the connection exchange "
                                      "(--max-pending-per-address 4)"),
             "")
      << server->log ();

  auto started = Clock::now ();
  auto local = unix_client ();
  ASSERT_TRUE (local);
  local->send_hex (kLock1);
  EXPECT_EQ (local->receive_hex (8), kLock1Granted);
  local->send_hex ("00 00 01 01 00 01 00 00 5A");
  EXPECT_EQ (hex (pty.device_receive (1, 1000)), "5a");
  EXPECT_LT (std::chrono::duration<double> (Clock::now () - started).count (), 1.0);
  local->send_hex (kRelease);

  started = Clock::now ();
  auto remote = RawConnection::tcp (port);
  ASSERT_TRUE (remote);
  const Bytes challenge_bytes = challenge (*remote);
  ASSERT_EQ (challenge_bytes.size (), 64u);
  remote->send (link_request (reference_digest ("bench-secret", challenge_bytes)));
  EXPECT_EQ (remote->receive_hex (8), kLinkOk);
  remote->send_hex (kEmptyConfig);
  remote->send_hex (kLock1);
  EXPECT_EQ (remote->receive_hex (8), kLock1Granted);
  EXPECT_LT (std::chrono::duration<double> (Clock::now () - started).count (), 2.0);

  // The refusals are logged once, then counted, not once each.
  EXPECT_LE (server->count_containing ("refusing a tcp connection"), 2u) << server->log ();
}

TEST_F (PortServerTest, ConnectionsBeyondTheLimitAreRefusedWithStatus1)
{
  start_unix ({ "--tcp", "--port", "0", "--max-clients", "2", "--max-pending", "1",
                "--setup-timeout", "0.5" });
  const int port = server->tcp_port ();
  ASSERT_GT (port, 0);
  auto first = unix_client ();
  auto second = unix_client ();
  ASSERT_TRUE (first && second);
  ASSERT_TRUE (server->wait_for_line ("client 2: connected"));
  auto third = RawConnection::unix_socket (socket_path ());
  ASSERT_TRUE (third);
  EXPECT_EQ (third->receive_hex (8), "00 00 01 06 00 00 01 00");
  EXPECT_TRUE (third->closed_by_peer ());
  EXPECT_TRUE (server->wait_for_line ("refusing a unix connection: 2 clients connected "
                                      "(--max-clients 2)"))
      << server->log ();
  // The TCP role counts on its own.
  auto remote = tcp_client (port);
  ASSERT_TRUE (remote);
  remote->send_hex (kLock1);
  EXPECT_EQ (remote->receive_hex (8), kLock1Granted);
  // The time limit of the exchange is the option's.
  auto silent = RawConnection::tcp (port);
  ASSERT_TRUE (silent);
  const auto started = Clock::now ();
  EXPECT_TRUE (silent->closed_by_peer (3000));
  const double seconds = std::chrono::duration<double> (Clock::now () - started).count ();
  EXPECT_GT (seconds, 0.3);
  EXPECT_TRUE (server->wait_for_prefix ("client 4: closing connection: connection not set up "
                                        "within 0.5 s") != "")
      << server->log ();
}

// A restart of the system bus: the server keeps serving its device and
// clients, and owns its name and answers for its Manager object again on
// the new bus within two seconds.
TEST_F (PortServerTest, SurvivesARestartOfTheBusAndPublishesTheManagerAgain)
{
  start_unix ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  ASSERT_TRUE (server->wait_for_line ("client 1: connected"));

  ptztest::PrivateBus &bus = ptztest::PrivateBus::system ();
  bus.crash ();
  ASSERT_FALSE (server->wait_for_prefix ("ptz_bus_link: lost the system bus").empty ())
      << server->log ();
  pty.device_send ({ 0x01, 0x02, 0x03 });
  EXPECT_EQ (client->receive_hex (11), "00 00 01 00 00 03 00 00 01 02 03");

  bus.restart ();
  const auto back = ptztest::Clock::now ();
  ptztest::BusClient after (bus.address ());
  bool answered = false;
  ptztest::BusReply reply;
  while (!answered && ptztest::ms_since (back) < 10000) {
    if (!after.wait_for_owner ("com.korvi.PTZ.Port.P0.Manager", true, 100))
      continue;
    reply = after.set ("com.korvi.PTZ.Port.P0.Manager", "/com/korvi/PTZ/Port/P0/Manager",
                       "com.korvi.PTZ.Port.Manager", "PtzServerEnabled",
                       g_variant_new_boolean (TRUE));
    answered = reply.ok ()
               && after.get ("com.korvi.PTZ.Port.P0.Manager", "/com/korvi/PTZ/Port/P0/Manager",
                             "com.korvi.PTZ.Port.Manager", "PtzServerEnabled")
                      .ok ();
  }
  const long republished_ms = ptztest::ms_since (back);
  ASSERT_TRUE (answered) << reply.error_name << " " << reply.error_message << "\n"
                         << server->log ();
  printf ("reliability: bus restart: the port server's Manager answers again after %ld ms\n",
          republished_ms);
  EXPECT_LT (republished_ms, 2000);
  EXPECT_TRUE (server->running ());
  EXPECT_EQ (server->count_containing ("shutting down"), 0u) << server->log ();
  pty.device_send ({ 0x04 });
  EXPECT_EQ (client->receive_hex (9), "00 00 01 00 00 01 00 00 04");
}

// --trace records what went to and came from the device, with the time
// and the client, and keeps the file within its size limit.
TEST_F (PortServerTest, TraceRecordsTheDeviceTrafficWithinItsSize)
{
  const std::string trace = dir.file ("trace");
  start_unix ({ "--trace", trace, "--trace-max-size", "4096" });
  auto client = unix_client ();
  auto other = unix_client ();
  ASSERT_TRUE (client && other);
  other->send_hex (kLock1);
  ASSERT_EQ (other->receive_hex (8), kLock1Granted);
  other->send_hex ("00 00 01 01 00 03 00 00 A0 A1 A2");
  ASSERT_EQ (hex (pty.device_receive (3, 1000)), "a0 a1 a2");
  client->send_hex ("00 00 01 01 00 01 00 00 EE"); // dropped: not traced
  ASSERT_TRUE (server->wait_for_prefix ("client 1: dropped 1 bytes") != "");
  pty.device_send ({ 0x11, 0x22 });
  ASSERT_EQ (client->receive_hex (10), "00 00 01 00 00 02 00 00 11 22");

  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}";
  EXPECT_TRUE (g_regex_match_simple (("^" + time + " client 2 -> device: a0 a1 a2\n" + time
                                      + " device -> clients: 11 22\n$")
                                         .c_str (),
                                     ptztest::read_file (trace).c_str (), G_REGEX_MULTILINE,
                                     G_REGEX_MATCH_DEFAULT))
      << ptztest::read_file (trace);
  struct stat info {};
  ASSERT_EQ (stat (trace.c_str (), &info), 0);
  EXPECT_EQ (info.st_mode & 0777, 0640u);

  // Past its size the file becomes FILE.1 and starts again.
  for (int i = 0; i < 20; i++)
    pty.device_send (Bytes (100, static_cast<unsigned char> (i)));
  ASSERT_EQ (receive_device_data (*client, 2000).size (), 2000u);
  const std::string rotated = ptztest::read_file (trace + ".1");
  const std::string current = ptztest::read_file (trace);
  EXPECT_FALSE (rotated.empty ());
  EXPECT_LE (rotated.size (), 4096u);
  EXPECT_LE (current.size (), 4096u);
  EXPECT_NE (current.find (" device -> clients: 13 13 13"), std::string::npos) << current;
}

// A FIFO at the trace path, which nothing reads, is refused at start-up
// instead of hanging the server in its open.
TEST_F (PortServerTest, TraceOnAFifoIsRefusedAtOnce)
{
  const std::string fifo = dir.file ("trace-fifo");
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  const auto result = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"),
                                           "--foreground", "--device", pty.slave_path (),
                                           "--socket", socket_path (), "--trace", fifo },
                                         "", 5000);
  EXPECT_EQ (result.exit_code, 1) << result.err;
  EXPECT_NE (result.err.find ("trace file " + fifo), std::string::npos) << result.err;
}

// --log-level notice keeps the start-up lines and drops the lines of each
// connection and lock.
TEST_F (PortServerTest, LogLevelNoticeLeavesOutConnectionLines)
{
  start ({ "--socket", socket_path (), "--log-level", "notice" });
  ASSERT_NE (server->wait_for_prefix ("listening on unix socket"), "") << server->log ();
  auto client = unix_client ();
  ASSERT_TRUE (client);
  client->send_hex (kLock1);
  EXPECT_EQ (client->receive_hex (8), kLock1Granted);
  client->send_hex ("00 00 01 09 00 00 00 00"); // a bad message is still a warning
  EXPECT_NE (server->wait_for_prefix ("client 1: closing connection: "), "");
  EXPECT_EQ (server->count_containing ("accepted"), 0u) << server->log ();
  EXPECT_EQ (server->count_containing ("lock 1 granted"), 0u);
  EXPECT_TRUE (server->has_line ("serving device " + pty.slave_path ()));
}

// Strangers on loopback: one address holds half-open connections and
// opens new ones, another answers challenges with wrong digests, both as
// fast as they can, each loop bounded in count and time.  An
// authenticated client from a third address still gets in, and the
// guesser gets few digests judged.
TEST_F (PortServerKeyTest, StrangersKeepNoAuthenticatedClientOut)
{
  start_with_key ();
  std::atomic<bool> stop { false };
  const auto attack_deadline = Clock::now () + std::chrono::seconds (30);
  auto attacking = [&] { return !stop && Clock::now () < attack_deadline; };
  std::atomic<int> opened { 0 };
  std::atomic<int> judged { 0 };
  std::atomic<int> refused { 0 };
  std::vector<std::thread> attackers;
  struct JoinAtEnd {
    std::atomic<bool> &stop;
    std::vector<std::thread> &threads;
    ~JoinAtEnd ()
    {
      stop = true;
      for (auto &thread : threads)
        thread.join ();
    }
  } join_at_end { stop, attackers };

  attackers.emplace_back ([&] {
    std::deque<std::unique_ptr<RawConnection>> half_open;
    for (int i = 0; i < 20000 && attacking (); i++) {
      auto connection = RawConnection::tcp (port, "127.0.0.2");
      if (connection) {
        half_open.push_back (std::move (connection));
        opened++;
      }
      if (half_open.size () > 40)
        half_open.pop_front ();
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
  });
  const auto guessing_started = Clock::now ();
  attackers.emplace_back ([&] {
    const Bytes wrong_link = link_request (Bytes (20, 0x5a));
    for (int i = 0; i < 20000 && attacking (); i++) {
      auto connection = RawConnection::tcp (port, "127.0.0.3");
      if (!connection)
        continue;
      connection->send_hex (kConnect);
      const Bytes answer = connection->receive (8 + 64, 500);
      if (answer.size () != 72u) {
        // Refused while shut out: try again a little later.
        refused++;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        continue;
      }
      connection->send (wrong_link);
      const Bytes verdict = connection->receive (8, 500);
      if (verdict.size () == 8 && verdict[3] == 8 && verdict[6] == 2)
        judged++;
    }
  });

  // The attackers are at work before the client comes.
  for (int i = 0; i < 1000 && (opened < 40 || refused == 0); i++)
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
  ASSERT_GE (opened.load (), 40);
  ASSERT_GT (refused.load (), 0);
  int admitted = 0;
  double slowest = 0;
  for (int attempt = 0; attempt < 20; attempt++) {
    const auto begun = Clock::now ();
    auto client = RawConnection::tcp (port);
    if (!client)
      continue;
    client->send_hex (kConnect);
    const Bytes answer = client->receive (8 + 64, 1000);
    if (answer.size () != 72u)
      continue;
    client->send (link_request (
        reference_digest ("bench-secret", Bytes (answer.begin () + 8, answer.end ()))));
    if (client->receive_hex (8, 1000) != kLinkOk)
      continue;
    client->send_hex (kEmptyConfig);
    client->send_hex (kLock1);
    if (client->receive_hex (8, 1000) != kLock1Granted)
      continue;
    const double seconds = std::chrono::duration<double> (Clock::now () - begun).count ();
    slowest = std::max (slowest, seconds);
    if (seconds <= 1.0)
      admitted++;
    client->send_hex (kRelease);
  }
  stop = true;
  const double guessing_seconds
      = std::chrono::duration<double> (Clock::now () - guessing_started).count ();

  std::printf ("admitted %d of 20, slowest %.3f s; %d digests answered with status 2 in %.1f s; "
               "%d half-open connections opened; %zu log lines\n",
               admitted, slowest, judged.load (), guessing_seconds, opened.load (),
               server->lines ().size ());
  EXPECT_GE (admitted, 19) << "slowest " << slowest << " s\n" << server->log ();
  // Three free failures, then one per shut-out period at most: far fewer
  // than 25 a second.
  EXPECT_LE (judged.load (), 25.0 * guessing_seconds) << judged.load ();
  EXPECT_LE (judged.load (), 3 + 1 + guessing_seconds) << judged.load ();
  // Thousands of refused and failed connections, a bounded log.
  EXPECT_LE (server->lines ().size (), 200u) << server->log ();
  EXPECT_TRUE (server->running ());
  EXPECT_TRUE (server->has_line ("refusing a tcp connection from 127.0.0.3: shut out for another "
                                 "1.0 s after 4 failed authentications"))
      << server->log ();
}

// 3000 one-byte messages dropped because another client holds the lock:
// the first drop is logged with its cause, the rest are counted.
TEST_F (PortServerTest, DataDroppedWithoutTheLockIsLoggedLimited)
{
  start_unix ();
  auto holder = unix_client ();
  auto other = unix_client ();
  ASSERT_TRUE (holder && other);
  holder->send_hex (kLock1);
  ASSERT_EQ (holder->receive_hex (8), kLock1Granted);
  std::string flood;
  for (int i = 0; i < 3000; i++)
    flood += "00 00 01 01 00 01 00 00 EE ";
  // The lock request after the flood is answered once the whole flood
  // has been judged: a connection's messages are taken in order.
  other->send_hex (flood + kLock1);
  EXPECT_EQ (other->receive_hex (8, 5000), kLock1Refused) << server->log ();
  // The holder's data still reaches the device.
  holder->send_hex ("00 00 01 01 00 01 00 00 A5");
  EXPECT_EQ (hex (pty.device_receive (1, 5000)), "a5");
  EXPECT_TRUE (server->wait_for_line ("client 2: lock 1 refused, held by client 1"))
      << server->log ();
  EXPECT_EQ (server->count_containing ("dropped 1 bytes of data"), 1u) << server->log ();
  EXPECT_LE (server->lines ().size (), 20u) << server->log ();
}
