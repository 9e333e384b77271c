// ptz-port-server's RFC 2217 and raw TCP roles with the clients people
// use: pyserial (rfc2217:// and socket://) and socat, on the head
// simulator or on a pseudo-terminal the test plays; the lock rule across
// roles; bad Telnet input; sockets from socket activation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "bus_client.h"
#include "port_messages.h"
#include "port_server.h"
#include "port_server_fixture.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_raii.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

using ptztest::activation_launcher;
using ptztest::Bytes;
using ptztest::first_connection;
using ptztest::PortServerProcess;
using ptztest::RawConnection;
using ptztest::to_hex;
using ptztest::ToolResult;
using namespace ptztest::wire;
using Clock = std::chrono::steady_clock;

// Pelco-D: query pan of head 1, and the head simulator's answer at pan 0.
constexpr const char *kPanQuery = "ff 01 00 51 00 00 52";
constexpr const char *kPanAnswer = "ff01005900005a";
// What the server offers first on an RFC 2217 connection.
constexpr const char *kGreeting = "ff fb 00 ff fd 00 ff fb 03 ff fd 03";

// The Python with pyserial, as Debian installs it.
constexpr const char *kPython = "/usr/bin/python3";

std::string client_script ()
{
  return std::string (PTZ_TEST_SOURCE_DIR) + "/tests/python/serial_client.py";
}

ToolResult run_client (const std::vector<std::string> &args)
{
  std::vector<std::string> argv = { kPython, client_script () };
  argv.insert (argv.end (), args.begin (), args.end ());
  return ptztest::run_tool (argv, "", 30000);
}

// The port of "listening on ROLE 127.0.0.1 port N, without authentication".
int role_port (const PortServerProcess &server, const std::string &role)
{
  const std::string prefix = "listening on " + role + " 127.0.0.1 port ";
  const std::string line = server.wait_for_prefix (prefix);
  return line.empty () ? -1 : std::atoi (line.c_str () + prefix.size ());
}

speed_t speed_of (const ptztest::PtyPair &pty)
{
  const termios attributes = pty.slave_attributes ();
  return cfgetospeed (&attributes);
}

class StreamRolesTest : public ptztest::PortServerFixture {
protected:
  void start (const std::string &device, std::vector<std::string> args)
  {
    launch (device, args);
    rfc2217_port = role_port (*server, "rfc2217");
    ASSERT_GT (rfc2217_port, 0) << server->log ();
  }
  std::string rfc2217_url (const char *options = "?ign_set_control") const
  {
    return "rfc2217://127.0.0.1:" + std::to_string (rfc2217_port) + options;
  }

  int rfc2217_port = -1;
};

// The head simulator answers through every stream client: pyserial over
// RFC 2217 and over socket://, and socat on the raw role.  A pty has no
// modem-control lines, so pyserial is told not to insist on DTR and RTS.
TEST_F (StreamRolesTest, HeadSimulatorAnswersPyserialAndSocat)
{
  const std::string link = dir.file ("head");
  ptztest::ToolProcess head ({ ptztest::tool_path ("ptz-head-sim"), "--link", link });
  const auto deadline = Clock::now () + std::chrono::seconds (5);
  struct stat info {};
  while (lstat (link.c_str (), &info) != 0 && Clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  start (link, { "--rfc2217", "0", "--raw", "0" });
  const int raw_port = role_port (*server, "raw");
  ASSERT_GT (raw_port, 0);

  const ToolResult over_rfc2217 = run_client ({ "query", rfc2217_url (), kPanQuery });
  EXPECT_EQ (over_rfc2217.out, std::string ("answer ") + kPanAnswer + "\n") << over_rfc2217.err;
  const ToolResult over_socket
      = run_client ({ "query", "socket://127.0.0.1:" + std::to_string (raw_port), kPanQuery });
  EXPECT_EQ (over_socket.out, std::string ("answer ") + kPanAnswer + "\n") << over_socket.err;

  ptz::GCharPtr socat (g_find_program_in_path ("socat"));
  ASSERT_NE (socat, nullptr);
  // Standard input stays open a while, so that socat reads the answer
  // before it ends the connection.
  const ToolResult over_socat = ptztest::run_tool (
      { "/bin/sh", "-c",
        "(printf '\\377\\001\\000\\121\\000\\000\\122'; sleep 1) | socat -t 2 - TCP:127.0.0.1:"
            + std::to_string (raw_port) });
  EXPECT_EQ (to_hex (Bytes (over_socat.out.begin (), over_socat.out.end ())),
             "ff 01 00 59 00 00 5a")
      << over_socat.err;
  EXPECT_NE (server->log ().find (", raw)"), std::string::npos) << server->log ();
  EXPECT_NE (server->log ().find (", rfc2217)"), std::string::npos) << server->log ();
}

// Each setter of pyserial returns once the server answered, and the
// answer leaves only after the device holds the setting: the script reads
// the pty back the moment the setter returns.
TEST_F (StreamRolesTest, PyserialLineSettingsAreOnThePtyWhenTheSettersReturn)
{
  const std::string trace = dir.file ("trace");
  start (pty.slave_path (), { "--rfc2217", "0", "--trace", trace });
  const ToolResult result = run_client ({ "line", rfc2217_url (), pty.slave_path () });
  EXPECT_EQ (result.out, "opened yes\n"
                         "speed 9600\n"
                         "cstopb 1\n"
                         "seven rejected: remote rejected value for option 'datasize'\n"
                         "cs8 1\n"
                         "purged yes\n"
                         "break done\n")
      << result.err << server->log ();
  // The bytes before and after the baud change reached the device in order.
  EXPECT_EQ (to_hex (pty.device_receive (11, 3000)),
             to_hex (Bytes ({ 'b', 'e', 'f', 'o', 'r', 'e', 'a', 'f', 't', 'e', 'r' })));
  EXPECT_EQ (speed_of (pty), B9600);
  EXPECT_NE (server->log ().find ("client 1: line settings: 9600 baud"), std::string::npos)
      << server->log ();
  // The trace names the RFC 2217 client as the sender.
  gchar *contents = nullptr;
  ASSERT_TRUE (g_file_get_contents (trace.c_str (), &contents, nullptr, nullptr));
  const ptz::GCharPtr owned (contents);
  EXPECT_NE (std::string (contents).find ("client 1 -> device: 62 65 66 6f 72 65"),
             std::string::npos)
      << contents;
}

// A baud rate the line settings lack is answered with the one in force,
// which pyserial rejects; the line stays, and the next connection works.
TEST_F (StreamRolesTest, RefusedBaudRateLeavesTheLineAndTheNextConnectionWorks)
{
  start (pty.slave_path (), { "--rfc2217", "0" });
  const speed_t before = speed_of (pty);
  const ToolResult refused = run_client ({ "settings", rfc2217_url (), "14400" });
  EXPECT_EQ (refused.out.rfind ("open rejected: ", 0), 0u) << refused.out << refused.err;
  EXPECT_EQ (speed_of (pty), before);
  const ToolResult accepted = run_client ({ "settings", rfc2217_url (), "19200" });
  EXPECT_EQ (accepted.out, "open baud 19200\n") << accepted.err << server->log ();
  EXPECT_EQ (speed_of (pty), B19200);
}

// While a framed client holds the lock, stream clients' bytes are dropped
// and their line changes answered with the settings in force; device data
// goes to every client of every role.
TEST_F (StreamRolesTest, FramedLockHolderKeepsStreamClientsOffTheDevice)
{
  start (pty.slave_path (), { "--tcp", "--port", "0", "--rfc2217", "0", "--raw", "0" });
  const int raw_port = role_port (*server, "raw");
  auto framed = RawConnection::tcp (server->tcp_port ());
  ASSERT_TRUE (framed);
  framed->send_hex (kConnect);
  EXPECT_EQ (framed->receive_hex (8), kConnectOk);
  framed->send_hex (kLinkEmpty);
  EXPECT_EQ (framed->receive_hex (8), kLinkOk);
  framed->send_hex (kEmptyConfig);
  ASSERT_NE (server->wait_for_prefix ("client 1: connected"), "") << server->log ();
  framed->send_hex (kLock1);
  ASSERT_EQ (framed->receive_hex (8), kLock1Granted);

  auto raw = RawConnection::tcp (raw_port);
  ASSERT_TRUE (raw);
  raw->send_hex ("11 22");
  ASSERT_NE (
      server->wait_for_prefix ("client 2: dropped 2 bytes of data: the lock is held by client 1"),
      "")
      << server->log ();
  framed->send_hex ("00 00 01 01 00 02 00 00 a5 5a");
  EXPECT_EQ (to_hex (pty.device_receive (2, 3000)), "a5 5a");

  const speed_t before = speed_of (pty);
  const ToolResult refused = run_client ({ "settings", rfc2217_url (), "9600" });
  EXPECT_EQ (refused.out.rfind ("open rejected: ", 0), 0u) << refused.out << refused.err;
  EXPECT_EQ (speed_of (pty), before);
  EXPECT_NE (server->log ().find ("baud rate not changed: the lock is held by client 1"),
             std::string::npos)
      << server->log ();

  pty.device_send ({ 0x42, 0xff });
  EXPECT_EQ (framed->receive_hex (10), "00 00 01 00 00 02 00 00 42 ff");
  EXPECT_EQ (raw->receive_hex (2), "42 ff");
}

struct BadInput {
  const char *name;
  const char *input;  // after the greeting and the COM-PORT-OPTION agreed
  const char *answer; // what the server sends back, or empty
  bool closed;
};

const BadInput kBadInputs[] = {
  { "unknown_option_refused", "ff fd 18", "ff fc 18", false },
  { "baud_query_cut_in_two", "ff fa 2c 01 00|00 00 00 ff f0", "ff fa 2c 65 00 00 25 80 ff f0",
    false },
  { "iac_command_inside_subnegotiation", "ff fa 2c 01 00 ff 41", "", true },
  { "subnegotiation_without_se", "ff fa 2c 00|A*300", "", true },
  { "value_of_the_wrong_size_ignored", "ff fa 2c 02 08 08 ff f0 ff fa 2c 02 00 ff f0",
    "ff fa 2c 66 08 ff f0", false },
};

class StreamRolesBadInput : public StreamRolesTest,
                            public ::testing::WithParamInterface<BadInput> {};

// Broken Telnet closes the connection it came on; answers follow the
// rules; a second client is served all along.
TEST_P (StreamRolesBadInput, AnsweredByTheRulesOrClosed)
{
  const BadInput &c = GetParam ();
  start (pty.slave_path (), { "--rfc2217", "0" });
  auto client = RawConnection::tcp (rfc2217_port);
  ASSERT_TRUE (client);
  EXPECT_EQ (client->receive_hex (12), kGreeting);
  // The opening of pyserial, then a baud-rate query that sets 9600.
  client->send_hex ("ff fd 00 ff fb 00 ff fd 03 ff fb 03 ff fb 2c");
  EXPECT_EQ (client->receive_hex (3), "ff fd 2c");
  client->send_hex ("ff fa 2c 01 00 00 25 80 ff f0");
  EXPECT_EQ (client->receive_hex (10), "ff fa 2c 65 00 00 25 80 ff f0") << server->log ();
  auto other = RawConnection::tcp (rfc2217_port);
  ASSERT_TRUE (other);
  EXPECT_EQ (other->receive_hex (12), kGreeting);

  std::string input = c.input;
  size_t cut = 0;
  while ((cut = input.find ('|')) != std::string::npos) {
    client->send_hex (input.substr (0, cut));
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    input = input.substr (cut + 1);
  }
  if (input.rfind ("A*", 0) == 0) {
    client->send (Bytes (std::stoul (input.substr (2)), 'A'));
  } else {
    client->send_hex (input);
  }
  const std::string answer = c.answer;
  if (!answer.empty ()) {
    EXPECT_EQ (client->receive_hex ((answer.size () + 1) / 3), answer) << server->log ();
  }
  EXPECT_EQ (client->closed_by_peer (c.closed ? 3000 : 200), c.closed) << server->log ();

  // The other client is still served.
  pty.device_send ({ 0x01, 0xff });
  EXPECT_EQ (other->receive_hex (3), "01 ff ff");
}

INSTANTIATE_TEST_SUITE_P (Table, StreamRolesBadInput, ::testing::ValuesIn (kBadInputs),
                          [] (const ::testing::TestParamInfo<BadInput> &param) {
                            return std::string (param.param.name);
                          });

struct Answer {
  const char *name;
  const char *request; // COM-PORT-OPTION command and value
  const char *answer;  // the server's answer, command + 100 and value
};

// On a pseudo-terminal at 38400 baud, 8N1, in raw mode, without modem
// lines and without a port mode that allows flow control.
const Answer kAnswers[] = {
  { "baud_query", "01 00 00 00 00", "65 00 00 96 00" },
  { "baud_not_in_the_table", "01 00 00 38 40", "65 00 00 96 00" },
  { "data_size_query", "02 00", "66 08" },
  { "five_data_bits_refused", "02 05", "66 08" },
  { "parity_query", "03 00", "67 01" },
  { "even_parity_refused_by_a_pty", "03 03", "67 01" },
  { "stop_size_query", "04 00", "68 01" },
  { "one_and_a_half_stop_bits_refused", "04 03", "68 01" },
  { "two_stop_bits", "04 02", "68 02" },
  { "flow_control_query", "05 00", "69 01" },
  { "hardware_flow_control_refused_without_rs232", "05 03", "69 01" },
  { "inbound_flow_control_query", "05 0d", "69 0e" },
  { "break_on", "05 05", "69 05" },
  { "break_query", "05 04", "69 06" },
  { "dtr_on_without_modem_lines", "05 08", "69 09" },
  { "rts_query_without_modem_lines", "05 0a", "69 0c" },
  { "line_state_mask", "0a 0f", "6e 0f" },
  { "modem_state_mask", "0b 00", "6f 00" },
  { "purge_both", "0c 03", "70 03" },
};

class StreamRolesAnswers : public StreamRolesTest, public ::testing::WithParamInterface<Answer> {};

// Every answer is what the pseudo-terminal holds afterwards.
TEST_P (StreamRolesAnswers, AnswerCarriesTheValueInForce)
{
  const Answer &c = GetParam ();
  ASSERT_EQ (speed_of (pty), B38400); // a new pseudo-terminal's speed
  start (pty.slave_path (), { "--rfc2217", "0" });
  auto client = RawConnection::tcp (rfc2217_port);
  ASSERT_TRUE (client);
  EXPECT_EQ (client->receive_hex (12), kGreeting);
  client->send_hex ("ff fd 00 ff fb 00 ff fd 03 ff fb 03 ff fb 2c");
  EXPECT_EQ (client->receive_hex (3), "ff fd 2c");
  client->send_hex (std::string ("ff fa 2c ") + c.request + " ff f0");
  const std::string expected = std::string ("ff fa 2c ") + c.answer + " ff f0";
  EXPECT_EQ (client->receive_hex ((expected.size () + 1) / 3), expected) << server->log ();
  EXPECT_EQ (speed_of (pty), B38400);
  const termios after = pty.slave_attributes ();
  EXPECT_EQ (after.c_cflag & CSIZE, static_cast<tcflag_t> (CS8));
  EXPECT_EQ (after.c_cflag & (PARENB | CRTSCTS), 0u);
  EXPECT_EQ ((after.c_cflag & CSTOPB) != 0, std::string (c.name) == "two_stop_bits");
}

INSTANTIATE_TEST_SUITE_P (Table, StreamRolesAnswers, ::testing::ValuesIn (kAnswers),
                          [] (const ::testing::TestParamInfo<Answer> &param) {
                            return std::string (param.param.name);
                          });

// SIGNATURE without text asks for the server's.
TEST_F (StreamRolesTest, SignatureNamesTheServer)
{
  start (pty.slave_path (), { "--rfc2217", "0" });
  auto client = RawConnection::tcp (rfc2217_port);
  ASSERT_TRUE (client);
  EXPECT_EQ (client->receive_hex (12), kGreeting);
  client->send_hex ("ff fb 2c ff fa 2c 00 ff f0");
  EXPECT_EQ (client->receive_hex (3), "ff fd 2c");
  const std::string head = "ff fa 2c 64 " + to_hex (Bytes ({ 'p', 't', 'z', '-' }));
  EXPECT_EQ (client->receive_hex (8), head);
}

// Under socket activation the sockets named rfc2217 and raw
// (FileDescriptorName=) serve those roles.
TEST_F (StreamRolesTest, ServesTheNamedSocketsOfSocketActivation)
{
  const std::string path = dir.file ("rfc2217");
  const auto launcher = activation_launcher (path, "rfc2217");
  ASSERT_FALSE (launcher.empty ());
  launch (pty.slave_path (), { "--rfc2217", "0" }, launcher);
  auto client = first_connection (path);
  ASSERT_TRUE (client);
  EXPECT_EQ (client->receive_hex (12), kGreeting) << server->log ();
  EXPECT_NE (server->wait_for_prefix ("listening on rfc2217 " + path
                                      + " from the service manager, without authentication"),
             "")
      << server->log ();
}

} // namespace

// A server given a raw socket alone serves that role only: it binds no
// port-manager socket, takes no Manager name on the bus and listens on
// nothing else.
TEST_F (StreamRolesTest, SocketActivationWithAStreamSocketAloneServesThatRoleOnly)
{
  const std::string path = dir.file ("raw");
  const std::string prefix = dir.file ("portmanager");
  ptztest::ScopedEnv socket_prefix ("PTZPORT_PORTMANAGER_SOCKET", prefix);
  const auto launcher = activation_launcher (path, "raw");
  ASSERT_FALSE (launcher.empty ());
  launch (pty.slave_path (), { "--index", "0" }, launcher);
  auto client = first_connection (path);
  ASSERT_TRUE (client);
  ASSERT_NE (server->wait_for_prefix ("serving device"), "") << server->log ();
  ASSERT_NE (server->wait_for_prefix ("client 1: accepted"), "") << server->log ();
  pty.device_send ({ 0x42 });
  EXPECT_EQ (client->receive_hex (1), "42") << server->log ();
  EXPECT_TRUE (server->has_line ("listening on raw " + path
                                 + " from the service manager, without authentication"))
      << server->log ();
  EXPECT_EQ (server->count_containing ("listening on unix socket"), 0u) << server->log ();
  EXPECT_EQ (server->count_containing ("listening on tcp"), 0u) << server->log ();
  EXPECT_EQ (server->count_containing ("listening on rfc2217"), 0u) << server->log ();
  struct stat info {};
  EXPECT_NE (stat ((prefix + "0").c_str (), &info), 0) << "no port-manager socket bound";
  ptztest::BusClient bus (ptztest::PrivateBus::system ().address ());
  EXPECT_FALSE (bus.wait_for_owner ("com.korvi.PTZ.Port.P0.Manager", true, 300));
  EXPECT_EQ (server->stop (SIGTERM), 0);
}

// A stream role the command line asks for needs its socket too: the
// start fails, naming the role.
TEST_F (StreamRolesTest, SocketActivationWithoutTheSocketOfARoleGivenFailsTheStart)
{
  const std::string path = dir.file ("raw");
  ptztest::ScopedEnv socket_prefix ("PTZPORT_PORTMANAGER_SOCKET", dir.file ("portmanager"));
  const auto launcher = activation_launcher (path, "raw");
  ASSERT_FALSE (launcher.empty ());
  launch (pty.slave_path (), { "--rfc2217", "0" }, launcher);
  const auto client = first_connection (path);
  ASSERT_TRUE (client);
  EXPECT_NE (server->wait_for_prefix ("the command line asks for the RFC 2217 "
                                      "role, but the service manager passed no RFC 2217 socket"),
             "")
      << server->log ();
  EXPECT_NE (server->stop (SIGTERM), 0);
  EXPECT_EQ (server->count_containing ("listening on"), 0u) << server->log ();
}

// A stream connection has no connection exchange, so the limits of
// unfinished connections leave it alone; beyond --max-clients of its
// role a newcomer is closed at once, without the framed refusal header,
// and the connections already there keep the device's bytes.
TEST_F (StreamRolesTest, StreamConnectionsCountOnlyAgainstTheClientsOfTheirRole)
{
  launch (pty.slave_path (), { "--raw", "0", "--max-clients", "2", "--max-pending", "1",
                               "--max-pending-per-address", "1" });
  const int raw_port = role_port (*server, "raw");
  ASSERT_GT (raw_port, 0) << server->log ();
  auto first = RawConnection::tcp (raw_port, "127.0.0.2");
  auto second = RawConnection::tcp (raw_port, "127.0.0.2");
  ASSERT_TRUE (first && second);
  ASSERT_NE (server->wait_for_prefix ("client 2: accepted"), "") << server->log ();
  auto third = RawConnection::tcp (raw_port, "127.0.0.2");
  ASSERT_TRUE (third);
  EXPECT_TRUE (
      server->wait_for_line ("refusing a raw connection: 2 clients connected (--max-clients 2)"))
      << server->log ();
  EXPECT_TRUE (third->receive (1, 2000).empty ()) << "no refusal header on a stream role";
  EXPECT_TRUE (third->closed_by_peer ());
  pty.device_send ({ 0x42 });
  EXPECT_EQ (first->receive_hex (1), "42") << server->log ();
  EXPECT_EQ (second->receive_hex (1), "42") << server->log ();
}

// Enough raw clients for the fan-out to send from two threads: each gets
// every device read once and in order.
TEST_F (StreamRolesTest, EveryOneOfManyRawClientsGetsTheDeviceBytesInOrder)
{
  launch (pty.slave_path (), { "--raw", "0" });
  const int raw_port = role_port (*server, "raw");
  ASSERT_GT (raw_port, 0) << server->log ();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 20; i++) {
    clients.push_back (RawConnection::tcp (raw_port));
    ASSERT_TRUE (clients.back ());
    // Served once its byte reaches the device: the server has accepted
    // it and reads it (the count of its descriptors says less under an
    // emulator, which opens descriptors of its own).
    const Bytes mark = { static_cast<unsigned char> (0x40 + i) };
    clients.back ()->send (mark);
    ASSERT_EQ (to_hex (pty.device_receive (1, 5000)), to_hex (mark)) << i << server->log ();
  }
  for (unsigned round = 0; round < 30; round++) {
    const Bytes bytes
        = { static_cast<unsigned char> (round * 5 + 1), static_cast<unsigned char> (0xf0 - round) };
    pty.device_send (bytes);
    for (size_t i = 0; i < clients.size (); i++)
      ASSERT_EQ (clients[i]->receive_hex (2), to_hex (bytes)) << i << " " << round;
  }
}
