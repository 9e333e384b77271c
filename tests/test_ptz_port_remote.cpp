// The remote port: construction from settings, the fallback key, open with
// its connect, link and configuration exchanges and every failure, lock,
// data, reopening on property writes, the socket functions and the bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include "bus_client.h"
#include "deadline.h"
#include "glib_log_capture.h"
#include "port_messages.h"
#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port_protocol.h"
#include "ptz_port_remote.h"
#include "scripted_peer.h"
#include "serial_record.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using ptztest::Bytes;
using ptztest::from_hex;
using ptztest::reference_digest;
using ptztest::ScriptedPeer;
using ptztest::to_hex;
using namespace ptztest::wire;
using ptztest::Clock;
using ptztest::ms_since;

// The interface name given to the bus client's calls. The bus names used further down are this
// text plus ".R" and the port's index, and the object paths are the same words joined by slashes,
// so index 3 is found at /com/korvi/PTZ/Port/Remote/R3.
constexpr const char *kInterface = "com.korvi.PTZ.Port.Remote";

// A fixed 64-byte challenge, so that the expected digest can be computed again for the comparison.
// Byte i is i * 7 + 3 cut to eight bits: byte 0 is 3, byte 36 is 255 and byte 37 wraps from 262 to
// 6. As 7 is odd, no value repeats within the 64 bytes, so bytes in the wrong place change the
// input. The length has to match the 00 40 in the header that the tests put in front.
Bytes challenge_bytes ()
{
  Bytes challenge (64);
  for (size_t i = 0; i < challenge.size (); ++i)
    challenge[i] = static_cast<unsigned char> (i * 7 + 3);
  return challenge;
}

// The first argument is taken by value, so the append works on a copy and the caller's header
// stays as it was. The tests use it to send header and payload as one block.
Bytes concat (Bytes a, const Bytes &b)
{
  a.insert (a.end (), b.begin (), b.end ());
  return a;
}

// The open and close callbacks in the order they ran, with the status the
// port had at that moment.
struct Events {
  // One entry per callback, such as "open/0" or "close/2", where the number is port->status at the
  // time of the call. A first open gives 0, the value of a port that was never opened, and an open
  // that follows a close gives 2.
  std::vector<std::string> calls;
  // Joins the entries with single spaces, as in "open/0 close/2". With no callbacks run it returns
  // an empty string, which is how the property tests check that a write did not reopen the port.
  std::string joined () const
  {
    std::string all;
    for (const auto &call : calls)
      all += (all.empty () ? "" : " ") + call;
    return all;
  }
};

// The status is read inside the callback, before open has stored its result. That is why a
// successful open is logged with the status from before it: 0 on a fresh port, 2 after a close, 4
// after an authentication failure.
void on_open (PTZPort *port, gpointer data)
{
  static_cast<Events *> (data)->calls.push_back ("open/" + std::to_string (port->status));
}

// Also runs when an open fails. The failing tests see "close/2" here and a different status once
// open has returned, so the port is marked closed first and given the reason for the failure after
// the callback.
void on_close (PTZPort *port, gpointer data)
{
  static_cast<Events *> (data)->calls.push_back ("close/" + std::to_string (port->status));
}

// Gives a test its own directory for settings, key file and script, and points the port at them
// through the environment. Nothing is constructed on the port's side until make_port is called,
// because the constructor reads settings and key file: a test has to write those files first.
// Calls go through klass_, the class structure with the port's function pointers, and the
// callbacks report into events_.
class RemotePort : public ::testing::Test {
protected:
  RemotePort ()
      : bus_ (ptztest::PrivateBus::system ()),
        key_file_env_ ("PTZPORT_AUTH_KEY_FILE", stores_.dir ().file ("remote-auth-key")),
        script_env_ ("PTZPORT_AUTOCONF_SCRIPT", stores_.dir ().file ("ptz_server_ipaddr.sh"))
  {
  }

  // Runs before the fixture's members are destroyed. Releasing a port that is still open runs its
  // close callback, which writes into events_, so the port has to go while that member exists. A
  // test that releases the port itself must set port_ to null, or it would be released twice.
  void TearDown () override
  {
    if (port_)
      g_object_unref (port_);
  }

  // A remote port of INDEX whose callbacks go to events_.
  PTZPort *make_port (gint index = 0)
  {
    // The previous pointer is overwritten without being released, so a test that calls this
    // repeatedly has to unref port_ first, as the table of open failures does.
    port_ = ptz_port_remote_new (index);
    klass_ = PTZ_PORT_GET_CLASS (port_);
    // The callbacks are installed after construction, so events_ holds only what happens from here
    // on. Ports that a test creates directly with ptz_port_remote_new have no callbacks and leave
    // events_ alone.
    klass_->set_open_callback (port_, on_open, &events_);
    klass_->set_close_callback (port_, on_close, &events_);
    return port_;
  }

  // Points the port at a server on loopback.
  void aim (int tcp_port, const char *host = "127.0.0.1")
  {
    // auto_conf is TRUE by default and would make open ask the script for the server, so it is
    // switched off together with setting the address. On a port that has not been opened yet these
    // writes only store the values.
    g_object_set (port_, "auto_conf", FALSE, "server_addr", host, "port", tcp_port, nullptr);
  }

  // Mode 0755 makes the file executable, and the path is the one script_env_ put in the
  // environment. What the body prints on standard output is taken as the server's address. Before
  // the first call the file does not exist, a state that one test relies on.
  void write_script (const std::string &body) const
  {
    stores_.dir ().write ("ptz_server_ipaddr.sh", "#!/bin/sh\n" + body + "\n", 0755);
  }

  PTZPortRemote *remote () const { return PTZ_PORT_REMOTE (port_); }

  ptztest::PrivateBus &bus_;
  // Has to be declared before the two environment members: members are initialised in declaration
  // order, and both take their path from this one's directory. Destruction runs the other way
  // round, so the directory outlives them.
  ptztest::TempStores stores_;
  ptztest::ScopedEnv key_file_env_;
  ptztest::ScopedEnv script_env_;
  PTZPort *port_ = nullptr;
  PTZPortClass *klass_ = nullptr;
  Events events_;
};

// ---------------------------------------------------------------------------
// Construction, settings and the fallback key

TEST_F (RemotePort, DefaultsWithoutSettings)
{
  // Has to exist before the port is made, because the line checked below is logged during
  // construction.
  ptztest::SyslogCapture log;
  make_port (1);
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (port_), "PTZPortRemote");
  EXPECT_EQ (g_type_parent (PTZ_TYPE_PORT_REMOTE), PTZ_TYPE_PORT);
  EXPECT_STREQ (port_->settings_group, "RemotePort.R1");
  EXPECT_STREQ (remote ()->server_addr, "0.0.0.0");
  EXPECT_TRUE (remote ()->auto_conf);
  // The base port 5555 plus index 1.
  EXPECT_EQ (remote ()->port, 5556);
  EXPECT_STREQ (remote ()->auth_key, "");
  EXPECT_EQ (remote ()->config, nullptr);
  EXPECT_EQ (remote ()->pending, 0u);
  EXPECT_NE (remote ()->dbus_server, nullptr);
  EXPECT_EQ (port_->fd, -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_NONE);
  // The key property is set during construction even when the key is empty, so this line appears
  // for a port that nobody has configured. The next check shows that construction logs nothing
  // else.
  EXPECT_EQ (log.count (LOG_INFO,
                        "ptz_port_remote_set_property, Authentication key changed. Reopening port."),
             1u)
      << log.dump ();
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
}

// Both sources of a key are present here, and the one from the settings has to win. The TCP port
// shows that the index is added to a configured base as well: 6000 and index 2 give 6002.
TEST_F (RemotePort, SettingsFeedTheProperties)
{
  stores_.write_settings ("[RemotePort.R2]\nAuthenticationKey=from-settings\nHost=ptz.example\n"
                          "AutoConf=false\nPort=6000\n");
  stores_.dir ().write ("remote-auth-key", "fallback\n", 0600);
  make_port (2);
  EXPECT_STREQ (remote ()->auth_key, "from-settings");
  EXPECT_STREQ (remote ()->server_addr, "ptz.example");
  EXPECT_FALSE (remote ()->auto_conf);
  EXPECT_EQ (remote ()->port, 6002);

  gchar *key = nullptr;
  // g_object_get hands out a copy of the string, which the caller frees. Inside the process the
  // key can be read this way; over the bus it cannot, as the bus tests check.
  g_object_get (port_, "auth_key", &key, nullptr);
  EXPECT_STREQ (key, "from-settings");
  g_free (key);
}

struct TcpPortCase {
  gint index;
  const char *base; // nullptr: not set
  // The port property after construction. In the refused cases it is plain 5555, without the index
  // added.
  gint expected;
  bool refused;
};

// The index counts by its digits, so -3 in group RemotePort.R-3 adds 3 to 6000 and gives 6003. A
// sum outside 1024 to 65535 is dropped for the default 5555: 65535 + 1 is too high and 1000 + 5
// too low. 2147483647 + 7 does not fit a 32-bit integer and must be refused too, not wrapped into
// some other number.
TEST_F (RemotePort, TcpPortIsBasePlusIndexDigits)
{
  const TcpPortCase cases[] = {
    { 0, nullptr, 5555, false },     { 3, nullptr, 5558, false },
    { 2, "7000", 7002, false },      { -3, "6000", 6003, false },
    { 1, "65535", 5555, true },      { 5, "1000", 5555, true },
    { 7, "2147483647", 5555, true },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.index);
    std::string ini = "[RemotePort.R" + std::to_string (c.index) + "]\n";
    if (c.base)
      ini += std::string ("Port=") + c.base + "\n";
    stores_.write_settings (ini);
    // Both captures are created inside the loop, so the counts belong to one case and lines from
    // an earlier one cannot satisfy them.
    ptztest::GLibLogCapture glib;
    ptztest::SyslogCapture log;
    PTZPort *port = ptz_port_remote_new (c.index);
    EXPECT_EQ (PTZ_PORT_REMOTE (port)->port, c.expected);
    // A refused port is told to the system log, never as a GLib warning.
    EXPECT_EQ (glib.warnings (""), 0u);
    EXPECT_EQ (log.count_containing ("PTZPortRemote: port ") > 0, c.refused) << log.dump ();
    if (c.refused) {
      EXPECT_EQ (log.count_containing (" is outside 1024 to 65535 and is not used"), 1u);
    }
    g_object_unref (port);
  }
}

struct KeyFileCase {
  const char *name;
  const char *contents; // nullptr: no file
  // Given to chmod as well as to the write, so that the file has exactly these permission bits.
  int mode;
  const char *expected;
  bool warned;
};

// The key is the first line without its line ending, be that LF, CRLF or none at all. A missing or
// empty file gives an empty key and no warning, since neither is a mistake in the permissions. A
// file that group or others can read is not used, even though its contents would make a valid key.
TEST_F (RemotePort, FallbackKeyFromTheKeyFile)
{
  const KeyFileCase cases[] = {
    { "missing", nullptr, 0600, "", false },
    { "first line", "s3cret key\nsecond line\n", 0600, "s3cret key", false },
    { "crlf", "crlf-key\r\nmore", 0400, "crlf-key", false },
    { "no newline", "bare", 0600, "bare", false },
    { "empty", "", 0600, "", false },
    { "group readable", "leaked\n", 0640, "", true },
    { "other readable", "leaked\n", 0604, "", true },
  };
  const std::string path = stores_.dir ().file ("remote-auth-key");
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    // The file of the previous case has to go first. The CRLF case leaves a file of mode 0400,
    // which an ordinary user could not open again for writing, and the "missing" case needs the
    // path to be empty.
    unlink (path.c_str ());
    if (c.contents) {
      stores_.dir ().write ("remote-auth-key", c.contents, c.mode);
      // Permission bits given at creation are reduced by the umask. With a umask of 027, for
      // example, 0604 would become 0600 and the expected warning would not come.
      chmod (path.c_str (), static_cast<mode_t> (c.mode));
    }
    ptztest::SyslogCapture log;
    PTZPort *port = ptz_port_remote_new (0);
    EXPECT_STREQ (PTZ_PORT_REMOTE (port)->auth_key, c.expected);
    const std::string warning = "ptz_port_remote_read_fallback_key: Ignoring authentication key file "
                                + path + ": readable by group or others";
    EXPECT_EQ (log.count (LOG_WARNING, warning), c.warned ? 1u : 0u) << log.dump ();
    // The key never reaches the log.
    EXPECT_EQ (log.count_containing ("s3cret"), 0u);
    EXPECT_EQ (log.count_containing ("leaked"), 0u);
    g_object_unref (port);
  }
}

// A FIFO at the fallback key path is refused at once instead of hanging
// the constructor in open ().
TEST_F (RemotePort, FifoAsFallbackKeyFileIsRefusedAtOnce)
{
  const std::string path = stores_.dir ().file ("remote-auth-key");
  // Opening a FIFO for reading normally blocks until a writer turns up, and there is none here, so
  // a constructor that opened it that way would hang the test. Mode 0600 makes sure the file's
  // type is the reason for the refusal and not its permissions.
  ASSERT_EQ (mkfifo (path.c_str (), 0600), 0);
  ptztest::SyslogCapture log;
  make_port (0);
  EXPECT_STREQ (remote ()->auth_key, "");
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_remote_read_fallback_key: Ignoring authentication "
                                     "key file " + path + ": not a regular file"),
             1u)
      << log.dump ();
}

// The fallback key file follows the rules of every key file: no symbolic
// link, no access at all for group or others, at most 4096 bytes.
TEST_F (RemotePort, FallbackKeyFileIsRefusedWhereAnyKeyFileIs)
{
  const std::string path = stores_.dir ().file ("remote-auth-key");
  // The target on its own would pass as a key file: a regular file, private and short. In the
  // first case the symbolic link is therefore the one thing left to refuse.
  const std::string target = stores_.dir ().write ("target-key", "s3cret\n", 0600);
  chmod (target.c_str (), 0600);
  struct Case {
    const char *name;
    // Creates the file of the case at path. The lambdas return void because ASSERT_EQ leaves a
    // function with a bare return, and they capture path and target by reference, both of which
    // live until the test ends.
    std::function<void ()> make;
    const char *problem;
  };
  const Case cases[] = {
    { "symbolic link", [&] { ASSERT_EQ (symlink (target.c_str (), path.c_str ()), 0); },
      "not a regular file" },
    { "group writable",
      [&] {
        // Mode 0620 lets the group write but not read. The refusal is expected all the same, and
        // with the same wording as for a readable file.
        stores_.dir ().write ("remote-auth-key", "s3cret\n", 0620);
        chmod (path.c_str (), 0620);
      },
      "readable by group or others" },
    { "over the limit",
      [&] {
        // 7 bytes of first line plus 4096 make 4103. The first line alone would be an acceptable
        // key, so the limit is shown to apply to the size of the file and not to the length of the
        // key.
        stores_.dir ().write ("remote-auth-key", "s3cret\n" + std::string (4096, 'k'), 0600);
        chmod (path.c_str (), 0600);
      },
      "larger than 4096 bytes" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    // Removes the link itself and not its target. Were the link left in place, the next case would
    // write through it into target-key.
    unlink (path.c_str ());
    c.make ();
    ptztest::SyslogCapture log;
    PTZPort *port = ptz_port_remote_new (0);
    EXPECT_STREQ (PTZ_PORT_REMOTE (port)->auth_key, "");
    EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_remote_read_fallback_key: Ignoring authentication "
                                       "key file " + path + ": " + c.problem),
               1u)
        << log.dump ();
    EXPECT_EQ (log.count_containing ("s3cret"), 0u);
    g_object_unref (port);
  }
}

// A key in a settings file that group or others can read is used, with
// one warning per process.
TEST_F (RemotePort, StoredKeyInAnExposedSettingsFileIsWarnedAbout)
{
  stores_.write_settings ("[RemotePort.R0]\nAuthenticationKey=stored\n");
  chmod (stores_.settings_path ().c_str (), 0600);
  ptztest::SyslogCapture log;
  // The private file has to be tried first: the warning is given once per process, so silence
  // after it had already appeared would prove nothing about the permissions.
  PTZPort *private_one = ptz_port_remote_new (0);
  EXPECT_EQ (log.count_containing ("holds an authentication key"), 0u) << log.dump ();
  g_object_unref (private_one);
  chmod (stores_.settings_path ().c_str (), 0644);
  make_port (0);
  PTZPort *second = ptz_port_remote_new (1);
  EXPECT_STREQ (remote ()->auth_key, "stored");
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_remote_new: settings file "
                                     + stores_.settings_path ()
                                     + " holds an authentication key and is readable by group or "
                                       "others"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.count_containing ("stored"), 0u);
  g_object_unref (second);
}

TEST_F (RemotePort, StoredKeyOverridesTheFallback)
{
  stores_.dir ().write ("remote-auth-key", "fallback\n", 0600);
  stores_.write_settings ("[RemotePort.R0]\nAuthenticationKey=stored\n");
  make_port (0);
  EXPECT_STREQ (remote ()->auth_key, "stored");
  // Index 4 has no group in the settings, so it falls back to the key file while port 0 keeps its
  // own key. The choice is made per port, with both ports alive at the same time.
  PTZPort *other = ptz_port_remote_new (4);
  EXPECT_STREQ (PTZ_PORT_REMOTE (other)->auth_key, "fallback");
  g_object_unref (other);
}

// ---------------------------------------------------------------------------
// Open against a scripted server

TEST_F (RemotePort, OpenWithoutChallengeSendsTheExchangesInOrder)
{
  // The plain sequence is three messages of 8 bytes from the port: connect, link and
  // configuration. The server answers the first two and not the third, so open succeeds as soon as
  // the configuration has been sent. Without a challenge the link request carries no digest, and
  // without a stored record the configuration message is empty.
  make_port ();
  ScriptedPeer peer;
  peer.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8).expect_eof ();
  aim (peer.listen_tcp ());

  const auto start = Clock::now ();
  gint fd = klass_->open (port_);
  const long took = ms_since (start);
  EXPECT_GE (fd, 0);
  EXPECT_EQ (fd, port_->fd);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  // The callback runs before the status changes.
  EXPECT_EQ (events_.joined (), "open/0");
  // A reachable server is not made to wait out a full second.
  EXPECT_LT (took, 1000);

  EXPECT_EQ (klass_->close (port_), 0);
  EXPECT_EQ (port_->fd, -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_CLOSED);
  EXPECT_EQ (events_.joined (), "open/0 close/2");
  // Comes after close on purpose: the last step of the script waits for the end of the connection,
  // which the close above brings about.
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (),
             std::string (kConnect) + " " + kLinkEmpty + " " + kEmptyConfig);
}

// Here the answer to the connect request carries 64 bytes (00 40) of challenge. The port then
// sends a link message of 28 bytes instead of 8: the header with length 00 14, which is 20, and a
// digest of 20 bytes made from key and challenge. The key itself does not go over the connection.
TEST_F (RemotePort, ChallengeIsAnsweredWithTheDigestOfTheKey)
{
  stores_.write_settings ("[RemotePort.R0]\nAuthenticationKey=the shared key\n");
  make_port ();
  const Bytes challenge = challenge_bytes ();
  ScriptedPeer peer;
  peer.expect (8)
      .send (concat (from_hex ("00 00 01 06 00 40 00 00"), challenge))
      .expect (28)
      .send_hex (kLinkOk)
      .expect (8)
      .expect_eof ();
  aim (peer.listen_tcp ());

  EXPECT_GE (klass_->open (port_), 0);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  klass_->close (port_);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  const auto chunks = peer.chunks ();
  // An assertion that stops the test, because the lines below index into the list.
  ASSERT_GE (chunks.size (), 3u);
  EXPECT_EQ (to_hex (chunks[0]), kConnect);
  EXPECT_EQ (to_hex (chunks[1]),
             "00 00 01 07 00 14 00 00 " + to_hex (reference_digest ("the shared key", challenge)));
  EXPECT_EQ (to_hex (chunks[2]), kEmptyConfig);
}

// The record outlives a single connection: config stores it in the port, and open sends it once
// the link is accepted. The peer plays two connections, the first expecting the full record and
// the second an empty configuration of 8 bytes.
TEST_F (RemotePort, StoredRecordIsSentAtEveryOpen)
{
  make_port ();
  PTZPortConfig record = ptztest::serial_record ({ .mode = "RS232", .baud = 19200 });
  klass_->config (port_, &record);
  record.baud_rate = 1; // the port keeps its own copy
  ASSERT_NE (remote ()->config, nullptr);
  EXPECT_EQ (remote ()->config->baud_rate, 19200);

  // Puts the real value back before the expected bytes are built. The change to 1 was there just
  // to show that the port's copy does not follow the caller's structure.
  record.baud_rate = 19200;
  const Bytes config = ptztest::config_message (record);

  ScriptedPeer peer;
  peer.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (config.size ());
  peer.accept ().expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  aim (peer.listen_tcp ());

  EXPECT_GE (klass_->open (port_), 0);
  // A NULL record clears the stored one: the next open sends none.
  ptztest::SyslogCapture log;
  // Passing NULL is reported as an error and still has an effect, since the old record is dropped.
  // The open that follows is called on an open port, so it closes the first connection before
  // making the second.
  klass_->config (port_, nullptr);
  EXPECT_EQ (remote ()->config, nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "Can not copy PTZPortConfig. Got NULL pointer"));
  EXPECT_GE (klass_->open (port_), 0);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  const auto chunks = peer.chunks ();
  // Three chunks per connection, so the configuration messages are numbers 2 and 5.
  ASSERT_EQ (chunks.size (), 6u);
  EXPECT_EQ (to_hex (chunks[2]), to_hex (config));
  EXPECT_EQ (to_hex (chunks[5]), kEmptyConfig);
}

// One way for an open to fail, told from the server's side. A null link_answer means that the port
// must give up after the connect answer; the script then expects the connection to end without a
// link request.
struct OpenFailure {
  const char *name;
  const char *key;          // the port's key
  Bytes connect_answer;     // what the server answers the connect request with
  const char *link_answer;  // nullptr: the server does not expect a link request
  gint status;              // the port status afterwards
  const char *message;      // a log line that must appear, or nullptr
  const char *after;        // what the port sends after the connect request, or nullptr
};

// Whatever the reason, a failed open returns -1, leaves fd at -1, runs the close callback once and
// the open callback not at all. Only the final status tells the cases apart. The seventh byte of
// an answer carries the server's status: 4 on the connect answer ends as PTZ_PORT_STATUS_6, 2 on
// the link answer as AUTH_FAILED and 3 as CONFIG_FAILED. A wrong message type or version is a
// plain ERROR.
TEST_F (RemotePort, OpenFailuresEndClosedWithTheirStatus)
{
  const Bytes challenge = concat (from_hex ("00 00 01 06 00 40 00 00"), challenge_bytes ());
  const OpenFailure cases[] = {
    { "wrong type", "", from_hex ("00 00 01 08 00 00 00 00"), nullptr, PTZ_PORT_STATUS_ERROR,
      "get_connect_resp: Got unexpected message=8", nullptr },
    { "challenge without key", "", challenge, nullptr, PTZ_PORT_STATUS_AUTH_FAILED,
      "ptz_port_remote_open: No authentication key configured", nullptr },
    { "version mismatch", "k", from_hex ("00 01 01 06 00 00 00 00"), nullptr,
      PTZ_PORT_STATUS_ERROR, "check_message_version failed, got 0.1.1, expected 0.0.1", nullptr },
    { "connect refused by the server", "k", from_hex ("00 00 01 06 00 00 04 00"), nullptr,
      PTZ_PORT_STATUS_6, nullptr, nullptr },
    { "link status 2", "k", from_hex (kConnectOk), "00 00 01 08 00 00 02 00",
      PTZ_PORT_STATUS_AUTH_FAILED, nullptr, kLinkEmpty },
    { "link status 3", "k", from_hex (kConnectOk), "00 00 01 08 00 00 03 00",
      PTZ_PORT_STATUS_CONFIG_FAILED, nullptr, kLinkEmpty },
    { "link answer of the wrong type", "k", from_hex (kConnectOk), "00 00 01 06 00 00 00 00",
      PTZ_PORT_STATUS_ERROR, nullptr, kLinkEmpty },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    // make_port does not release the port it replaces, so the one from the previous case is
    // released here. The events are cleared afterwards, so that whatever that release reports does
    // not count for the new case.
    if (port_)
      g_object_unref (port_);
    events_.calls.clear ();
    // In the case without a key this leaves the entry empty. There is no fallback key file in the
    // directory either, so the port has nothing to answer the challenge with.
    stores_.write_settings (std::string ("[RemotePort.R0]\nAuthenticationKey=") + c.key + "\n");
    make_port ();
    ScriptedPeer peer;
    peer.expect (8).send (c.connect_answer);
    if (c.link_answer)
      peer.expect (8).send_hex (c.link_answer);
    peer.expect_eof ();
    aim (peer.listen_tcp ());

    ptztest::SyslogCapture log;
    EXPECT_EQ (klass_->open (port_), -1);
    EXPECT_EQ (port_->fd, -1);
    EXPECT_EQ (port_->status, c.status);
    EXPECT_EQ (events_.joined (), "close/2");
    if (c.message) {
      EXPECT_TRUE (log.contains (LOG_ERR, c.message)) << log.dump ();
    }
    ASSERT_TRUE (peer.finish ()) << peer.error ();
    // The full list of what the port sent: the connect request, followed by the link request where
    // the failure comes after it. Anything more, such as a configuration message after a refused
    // link, would make the strings differ.
    EXPECT_EQ (peer.received_hex (), std::string (kConnect) + (c.after ? " " : "")
                                         + (c.after ? c.after : ""));
  }
}

// The server takes the connect request and stays quiet. The eleven header reads wait about a
// second each, hence at least 11000 ms before open gives up. The time-out is logged once, not once
// per read.
TEST_F (RemotePort, SilentServerFailsAfterElevenHeaderReads)
{
  make_port ();
  ScriptedPeer peer;
  // The peer's own patience has to exceed those eleven seconds, or the script would fail before
  // the port does.
  peer.expect (8).expect_eof (20000);
  aim (peer.listen_tcp ());

  ptztest::SyslogCapture log;
  const auto start = Clock::now ();
  EXPECT_EQ (klass_->open (port_), -1);
  const long took = ms_since (start);
  EXPECT_GE (took, 11000);
  EXPECT_LT (took, 20000);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_ERROR);
  EXPECT_EQ (log.count_containing ("read_message_header, Timed out when reading header, fd:"), 1u)
      << log.dump ();
  EXPECT_EQ (events_.joined (), "close/2");
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (), kConnect);
}

// The record is turned into bytes after the link has been accepted, so the server sees connect and
// link and then the end of the connection, with nothing of a configuration. The status tells this
// apart from an ERROR on the connection.
TEST_F (RemotePort, UnserialisableRecordIsAConfigurationFailure)
{
  make_port ();
  // Only a caller can build a record of an unknown type; config would
  // refuse to copy it, so it is placed in the field directly.
  auto *odd = static_cast<PTZPortConfig *> (g_malloc0 (sizeof (PTZPortConfig)));
  odd->type = 7;
  remote ()->config = odd;
  ScriptedPeer peer;
  peer.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect_eof ();
  aim (peer.listen_tcp ());

  ptztest::SyslogCapture log;
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_CONFIG_FAILED);
  EXPECT_TRUE (log.contains (LOG_ERR, "Unknown PTZPortConfigType: 7")) << log.dump ();
  // The record is taken out of the port before it is freed, so that the release of the port in
  // TearDown does not meet a pointer to freed memory.
  remote ()->config = nullptr;
  g_free (odd);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (), std::string (kConnect) + " " + kLinkEmpty);
}

// A TCP socket bound to a free port on 127.0.0.1, whose address (with
// that port) goes to ADDRESS.
int bound_loopback_socket (sockaddr_in &address)
{
  // The descriptor belongs to the caller, who closes it. The two classes below do that in their
  // destructors.
  const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the structure leaves the port number at 0, which asks the kernel to pick a free one.
  // getsockname then replaces the 0 in the same structure with the number that was chosen.
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0
      || getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length) != 0)
    throw std::runtime_error (std::string ("cannot bind on loopback: ") + strerror (errno));
  return fd;
}

// A loopback port with nothing listening on it, held so that no one else
// takes it meanwhile.
class ClosedTcpPort {
public:
  // The socket is bound but listen is not called, so a connection attempt to the port is refused.
  // Staying bound keeps the number reserved until the destructor closes the socket.
  ClosedTcpPort ()
  {
    sockaddr_in address;
    fd_ = bound_loopback_socket (address);
    port_ = ntohs (address.sin_port);
  }
  ~ClosedTcpPort () { close (fd_); }
  int port () const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener whose accept queue is full: the handshake of a new connection
// never completes, because the kernel drops its SYNs.
class FullListener {
public:
  // Fills the queue by connecting to a listener that does not call accept. With a backlog of 0
  // there is room for very few connections; the first one that is not established within 300 ms
  // shows that the queue is full. If 16 attempts all get through, full_ stays false and the test
  // that uses this class stops at its assertion.
  FullListener ()
  {
    sockaddr_in address;
    listener_ = bound_loopback_socket (address);
    listen (listener_, 0);
    port_ = ntohs (address.sin_port);
    for (int i = 0; i < 16; ++i) {
      int fd = socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // Kept open until the destructor runs, because the established ones are what occupies the
      // queue. The stuck one is in the list as well.
      fillers_.push_back (fd);
      // The result is not looked at: on a non-blocking socket connect normally returns at once
      // with the handshake still in progress. The poll that follows tells whether it completed, as
      // the socket becomes writable then.
      connect (fd, reinterpret_cast<sockaddr *> (&address), sizeof address);
      pollfd wait{ fd, POLLOUT, 0 };
      if (poll (&wait, 1, 300) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullListener ()
  {
    for (int fd : fillers_)
      close (fd);
    close (listener_);
  }
  int port () const { return port_; }
  bool full () const { return full_; }

private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// A refused connect on loopback returns immediately, so the three seconds come from the port
// waiting and trying again before it gives up. The warning is tied to a run of failures shared by
// the remote ports of the process: three failed opens on two ports log it once, and after a
// successful connect the next failure logs it again.
TEST_F (RemotePort, ConnectFailuresCostThreeSecondsAndWarnOncePerRun)
{
  make_port ();
  ClosedTcpPort nobody;
  aim (nobody.port ());
  const std::string warning = "ptz_port_remote_open_tcp_socket: Error calling connect";

  ptztest::SyslogCapture log;
  auto start = Clock::now ();
  EXPECT_EQ (klass_->open (port_), -1);
  long took = ms_since (start);
  EXPECT_GE (took, 3000);
  EXPECT_LT (took, 8000);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_ERROR);
  EXPECT_EQ (events_.joined (), "close/2");
  EXPECT_EQ (log.count (LOG_WARNING, warning), 1u) << log.dump ();

  // The same run of failures is not reported again, even by another port.
  PTZPort *other = ptz_port_remote_new (1);
  g_object_set (other, "auto_conf", FALSE, "server_addr", "127.0.0.1", "port", nobody.port (),
                nullptr);
  EXPECT_EQ (PTZ_PORT_GET_CLASS (other)->open (other), -1);
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (log.count (LOG_WARNING, warning), 1u) << log.dump ();

  // A successful connect by any remote port re-arms the report.
  ScriptedPeer peer;
  peer.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  // Moves the second port to a listening server while port_ stays aimed at the closed one, so that
  // one port's success is seen to affect the other port's logging.
  g_object_set (other, "port", peer.listen_tcp (), nullptr);
  EXPECT_GE (PTZ_PORT_GET_CLASS (other)->open (other), 0);
  EXPECT_TRUE (peer.finish ()) << peer.error ();
  g_object_unref (other);
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (log.count (LOG_WARNING, warning), 2u) << log.dump ();
}

// Nothing is refused here; the attempt simply gets no answer. Left to the kernel, such a connect
// could take far longer than the 8000 ms allowed, so the port has to put its own limit on an
// attempt. Outcome, cost and warning are the same as for a refused connection.
TEST_F (RemotePort, HandshakeNotCompletedWithinASecondCountsAsFailed)
{
  make_port ();
  FullListener stuck;
  // If the queue still had room, the handshake would complete and the test would measure something
  // else.
  ASSERT_TRUE (stuck.full ());
  aim (stuck.port ());

  ptztest::SyslogCapture log;
  const auto start = Clock::now ();
  EXPECT_EQ (klass_->open (port_), -1);
  const long took = ms_since (start);
  EXPECT_GE (took, 3000);
  EXPECT_LT (took, 8000);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_ERROR);
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_remote_open_tcp_socket: Error calling connect"));
}

TEST_F (RemotePort, UnresolvableHostIsASocketError)
{
  make_port ();
  // An IPv6 loopback address with the zone zz, which is neither a number nor expected to be an
  // interface name. The lookup fails on the text itself, with no need for a name server.
  aim (5555, "::1%zz");
  ptztest::SyslogCapture log;
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_ERROR);
  EXPECT_EQ (events_.joined (), "close/2");
  EXPECT_TRUE (log.contains (LOG_ERR, "getaddrinfo() failed, unable to set up client socket"));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_remote_open_tcp_socket:Error creating socket."));
}

// The status seen by the second open callback is 2, left there by the close that the second open
// performs first. The two connections counted at the end show that the old one is not reused.
TEST_F (RemotePort, OpenOnAnOpenPortClosesItFirst)
{
  make_port ();
  ScriptedPeer peer;
  peer.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  peer.accept ().expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  aim (peer.listen_tcp ());
  EXPECT_GE (klass_->open (port_), 0);
  EXPECT_GE (klass_->open (port_), 0);
  EXPECT_EQ (events_.joined (), "open/0 close/2 open/2");
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.connections (), 2u);
}

TEST_F (RemotePort, ReleasingAnOpenPortClosesIt)
{
  make_port ();
  ScriptedPeer peer;
  peer.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8).expect_eof ();
  aim (peer.listen_tcp ());
  ASSERT_GE (klass_->open (port_), 0);
  g_object_unref (port_);
  // Keeps TearDown from releasing the port a second time.
  port_ = nullptr;
  EXPECT_EQ (events_.joined (), "open/0 close/2");
  ASSERT_TRUE (peer.finish ()) << peer.error ();
}

// ---------------------------------------------------------------------------
// Lock, unlock, write and read

class OpenRemotePort : public RemotePort {
protected:
  // Opens the port on a peer that then follows REST.
  void open_with (ScriptedPeer &peer)
  {
    // Listening starts before open, so the port finds the peer at its first attempt. The assertion
    // at the end leaves only this helper when it fails; the calling test carries on from there.
    make_port ();
    aim (peer.listen_tcp ());
    ASSERT_GE (klass_->open (port_), 0);
  }
  // Adds the opening exchange to the script and returns the same peer, so that a test can go on
  // chaining. The last 8 bytes are the empty configuration, so it fits a port without a stored
  // record. These are chunks 0 to 2, and a test's own exchanges start at chunk 3.
  static ScriptedPeer &handshake (ScriptedPeer &peer)
  {
    return peer.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  }
};

// While lock waits for its answer, a data message may arrive first. Its bytes go to the caller's
// buffer and the waiting continues until the lock answer. Afterwards a second lock of the same
// type succeeds without sending anything, and one unlock is enough to release both.
TEST_F (OpenRemotePort, LockKeepsDataPushedMeanwhileAndSameTypeIsNotAskedAgain)
{
  ScriptedPeer peer;
  handshake (peer)
      .expect (8)
      .send_hex ("00 00 01 00 00 03 00 00 aa bb cc")
      .send_hex ("00 00 01 03 00 00 00 01")
      .expect (8)
      .expect (8)
      .expect (5)
      .send_hex ("00 00 01 00 00 04 00 00 01 02 03 04")
      .expect_eof ();
  open_with (peer);

  // The length is both input and output: the buffer already holds 2 bytes, and the 3 that arrive
  // during the wait are added behind them, giving 5.
  guint8 async[64] = { 0x11, 0x22 };
  guint async_len = 2;
  EXPECT_TRUE (klass_->lock (port_, 1, async, sizeof async, &async_len));
  EXPECT_TRUE (port_->locked);
  EXPECT_EQ (port_->lock_type, 1);
  EXPECT_EQ (async_len, 5u);
  EXPECT_EQ (to_hex (async, async_len), "11 22 aa bb cc");
  EXPECT_FALSE (port_->last_was_config);
  EXPECT_TRUE (klass_->lock (port_, 1, nullptr, 0, nullptr));

  // The release travels as a message of the same kind as a lock request, with 3 in its last byte
  // where the request had 1.
  klass_->unlock (port_);
  EXPECT_EQ (port_->lock_type, PTZ_PORT_LOCK_RELEASE);
  EXPECT_FALSE (port_->locked);

  const guint8 data[] = { 'h', 'e', 'l', 'l', 'o' };
  // Length 0 returns 0 and sends nothing. A header sent for it would shift the chunks checked
  // below.
  EXPECT_EQ (klass_->write (port_, data, 0, 0, 1000), 0);
  EXPECT_EQ (klass_->write (port_, data, 5, 0, 1000), 5);
  guint8 in[16];
  EXPECT_EQ (klass_->read (port_, in, 0, 0, 1000), 0);
  // Takes 2 of the 4 bytes of one message. The port counts the remaining 2 in pending, and the
  // next read delivers them without expecting a new header. That read asks for 14 bytes and
  // returns the 2 it has, so a read does not wait to fill the buffer.
  EXPECT_EQ (klass_->read (port_, in, 2, 0, 2000), 2);
  EXPECT_EQ (remote ()->pending, 2u);
  EXPECT_EQ (klass_->read (port_, in + 2, sizeof in - 2, 0, 200), 2);
  EXPECT_EQ (to_hex (in, 4), "01 02 03 04");
  EXPECT_EQ (remote ()->pending, 0u);
  klass_->close (port_);

  ASSERT_TRUE (peer.finish ()) << peer.error ();
  const auto chunks = peer.chunks ();
  // The three opening messages, lock, release, the header of the write, its payload, and the empty
  // chunk for the end of the connection.
  ASSERT_EQ (chunks.size (), 8u);
  EXPECT_EQ (to_hex (chunks[3]), "00 00 01 02 00 00 00 01");
  EXPECT_EQ (to_hex (chunks[4]), "00 00 01 02 00 00 00 03");
  // The second lock(1) sent nothing: the next bytes are the write.
  EXPECT_EQ (to_hex (chunks[5]), "00 00 01 01 00 05 00 00");
  EXPECT_EQ (to_hex (chunks[6]), "68 65 6c 6c 6f");
  EXPECT_TRUE (chunks[7].empty ());
}

// A server that goes away, by closing or resetting the connection: what
// it sent before is delivered, then reads fail at once with the port's
// status CLOSED instead of returning "no data" after every time-out.
struct ServerGone {
  const char *name;
  // true ends the connection with a reset, false with an ordinary close.
  bool reset;
  const char *sent_before; // one data message, or empty
  // How many payload bytes the first read must return; with 0 that read is skipped and the very
  // first one has to fail.
  guint delivered;
};

class RemoteServerGone : public OpenRemotePort, public ::testing::WithParamInterface<ServerGone> {};

// Once the server has gone, a read must return -1 and not 0, because a caller would take 0 for a
// quiet line and keep on polling.
TEST_P (RemoteServerGone, ReadFailsAtOnceWithStatusClosed)
{
  const ServerGone &c = GetParam ();
  ptztest::SyslogCapture log;
  ScriptedPeer peer;
  handshake (peer);
  if (*c.sent_before)
    peer.send_hex (c.sent_before);
  if (c.reset)
    peer.reset ();
  else
    peer.close ();
  open_with (peer);
  // Waits for the peer's script to end before the first read, so the connection is already closed
  // or reset when reading starts and the timing below does not depend on the peer's thread.
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  guint8 in[8] = {};
  if (c.delivered > 0) {
    EXPECT_EQ (klass_->read (port_, in, sizeof in, 0, 3000), static_cast<gint> (c.delivered));
  }
  const auto started = Clock::now ();
  // Two failing reads must finish within 1500 ms in total, although each is allowed 3000 ms. One
  // that waited out its time-out would break the limit on its own. The warning belongs to the loss
  // of the connection, not to the read, so two reads log it once.
  EXPECT_EQ (klass_->read (port_, in, sizeof in, 0, 3000), -1);
  EXPECT_EQ (klass_->read (port_, in, sizeof in, 0, 3000), -1);
  EXPECT_LT (ms_since (started), 1500);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_CLOSED);
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_remote_read: the server closed the connection"), 1u)
      << log.dump ();
}

INSTANTIATE_TEST_SUITE_P (
    Ends, RemoteServerGone,
    ::testing::Values (ServerGone { "Closed", false, "00 00 01 00 00 02 00 00 aa bb", 2 },
                       ServerGone { "ClosedWithoutData", false, "", 0 },
                       ServerGone { "Reset", true, "", 0 }),
    [] (const auto &param) { return std::string (param.param.name); });

// The first lock is still held when another type is asked for. The port warns, sends a new request
// all the same and takes over the type that the server grants. What is pushed meanwhile is a
// configuration message (type 04) here; its payload reaches the buffer just like data, and
// last_was_config tells the caller which of the two it was.
TEST_F (OpenRemotePort, LockWithAnotherTypeWarnsAndAsksAgain)
{
  ScriptedPeer peer;
  handshake (peer)
      .expect (8)
      .send_hex ("00 00 01 03 00 00 00 01")
      .expect (8)
      .send_hex ("00 00 01 04 00 02 00 00 0f 0e")
      .send_hex ("00 00 01 03 00 00 00 02")
      .expect_eof ();
  open_with (peer);
  EXPECT_TRUE (klass_->lock (port_, 1, nullptr, 0, nullptr));
  ptztest::SyslogCapture log;
  guint8 async[16];
  guint async_len = 0;
  EXPECT_TRUE (klass_->lock (port_, 2, async, sizeof async, &async_len));
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_remote_lock, Locking with different lock types!"));
  EXPECT_EQ (port_->lock_type, 2);
  EXPECT_EQ (to_hex (async, async_len), "0f 0e");
  EXPECT_TRUE (port_->last_was_config);

  // Close leaves the lock bookkeeping alone.
  klass_->close (port_);
  // The flag still reads TRUE after close, so it tells about the last lock and not about a live
  // connection.
  EXPECT_TRUE (port_->locked);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (to_hex (peer.chunks ()[4]), "00 00 01 02 00 00 00 02");
}

// The server pushes 2 bytes but grants nothing. The message is read completely, so pending is 0,
// yet the caller gets no bytes and a length of 0 together with FALSE. The port then sends a
// release (last byte 3), so that a lock granted too late does not stay with this client.
TEST_F (OpenRemotePort, LockAnswerThatNeverComesReleasesTheLock)
{
  ScriptedPeer peer;
  // The longer limits leave time for the port to wait out its lock attempt before the release
  // arrives.
  handshake (peer).expect (8).send_hex ("00 00 01 00 00 02 00 00 01 02").expect (8, 10000).expect_eof (10000);
  open_with (peer);
  ptztest::SyslogCapture log;
  guint8 async[16];
  guint async_len = 0;
  EXPECT_FALSE (klass_->lock (port_, 1, async, sizeof async, &async_len));
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_remote_lock: Failed to get lock")) << log.dump ();
  EXPECT_FALSE (port_->locked);
  EXPECT_EQ (port_->lock_type, PTZ_PORT_LOCK_RELEASE);
  EXPECT_EQ (async_len, 0u);
  EXPECT_EQ (remote ()->pending, 0u);
  // The connection stays open.
  EXPECT_GE (port_->fd, 0);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  klass_->close (port_);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (to_hex (peer.chunks ()[4]), "00 00 01 02 00 00 00 03");
}

TEST_F (RemotePort, ClosedPortSendsNothing)
{
  make_port ();
  ptztest::SyslogCapture log;
  // Unlocking a port that was not opened is not an error: the lock type is set to released and
  // nothing is logged.
  klass_->unlock (port_);
  EXPECT_EQ (port_->lock_type, PTZ_PORT_LOCK_RELEASE);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  const guint8 data[] = { 1 };
  EXPECT_EQ (klass_->write (port_, data, 1, 0, 100), -1);
  // Drops whatever the failed write logged, so that the next count covers the lock alone.
  log.clear ();
  EXPECT_FALSE (klass_->lock (port_, 1, nullptr, 0, nullptr));
  EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_WARNING, "ptz_port_remote_lock: Failed to get lock")) << log.dump ();
}

// ---------------------------------------------------------------------------
// Property writes and reopening

TEST_F (RemotePort, PropertyWritesReopenAnOpenPort)
{
  make_port ();
  ScriptedPeer first;
  first.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  first.accept ().expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  first.accept ().expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  aim (first.listen_tcp ());
  ASSERT_GE (klass_->open (port_), 0);
  events_.calls.clear ();

  const gint tcp_port = remote ()->port;
  // Writing the value a property already has must not interrupt a working connection.
  g_object_set (port_, "port", tcp_port, nullptr); // same value: nothing
  g_object_set (port_, "server_addr", "127.0.0.1", nullptr);
  g_object_set (port_, "auto_conf", FALSE, nullptr);
  EXPECT_EQ (events_.joined (), "");

  ptztest::SyslogCapture log;
  g_object_set (port_, "auth_key", "new key", nullptr); // reopens, no challenge here
  EXPECT_EQ (events_.joined (), "close/2 open/2");
  EXPECT_EQ (log.count (LOG_INFO,
                        "ptz_port_remote_set_property, Authentication key changed. Reopening port."),
             1u);
  EXPECT_EQ (log.count_containing ("new key"), 0u);

  // auto_conf only takes effect at the next open.
  g_object_set (port_, "auto_conf", TRUE, nullptr);
  // Set back before the next reopening, which would otherwise ask the script for a server instead
  // of going to the loopback peer.
  g_object_set (port_, "auto_conf", FALSE, nullptr);
  EXPECT_EQ (events_.joined (), "close/2 open/2");

  // A NULL key is refused, a NULL address ignored.
  g_object_set (port_, "auth_key", nullptr, nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "Key must not be NULL"));
  EXPECT_STREQ (remote ()->auth_key, "new key");
  g_object_set (port_, "server_addr", nullptr, nullptr);
  EXPECT_STREQ (remote ()->server_addr, "127.0.0.1");
  EXPECT_EQ (events_.joined (), "close/2 open/2");

  // A new address or port reopens on the new one.
  g_object_set (port_, "server_addr", "127.1", nullptr);
  EXPECT_EQ (events_.joined (), "close/2 open/2 close/2 open/2");
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  ASSERT_TRUE (first.finish ()) << first.error ();
  EXPECT_EQ (first.connections (), 3u);

  ScriptedPeer second;
  second.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  events_.calls.clear ();
  // The new peer is already listening when the property is written, because the write reconnects
  // before it returns.
  g_object_set (port_, "port", second.listen_tcp (), nullptr);
  EXPECT_EQ (events_.joined (), "close/2 open/2");
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  ASSERT_TRUE (second.finish ()) << second.error ();
}

// Host names do not depend on letter case, so the second write counts as the same address and the
// first spelling is kept. The port is not opened, so these names do not have to resolve.
TEST_F (RemotePort, ServerAddrComparedWithoutLetterCase)
{
  make_port ();
  g_object_set (port_, "server_addr", "Camera.Example", nullptr);
  g_object_set (port_, "server_addr", "CAMERA.example", nullptr);
  EXPECT_STREQ (remote ()->server_addr, "Camera.Example");
  g_object_set (port_, "server_addr", "other.example", nullptr);
  EXPECT_STREQ (remote ()->server_addr, "other.example");
}

TEST_F (RemotePort, ClosedPortOnlyStoresNewSettings)
{
  make_port ();
  ptztest::SyslogCapture log;
  // The log line below speaks of reopening even though this port is closed. The empty list of
  // events shows that no connection was attempted.
  g_object_set (port_, "auth_key", "k2", "port", 7001, "server_addr", "10.0.0.9", nullptr);
  EXPECT_EQ (events_.joined (), "");
  EXPECT_STREQ (remote ()->auth_key, "k2");
  EXPECT_EQ (remote ()->port, 7001);
  EXPECT_EQ (log.count (LOG_INFO,
                        "ptz_port_remote_set_property, Authentication key changed. Reopening port."),
             1u);

  ptztest::GLibLogCapture glib;
  // 80 is below the lowest port, 1024. Set through GObject, an out-of-range value is dropped with
  // a GLib warning and the old 7001 stays. Over the bus the same value is answered with an error
  // instead.
  g_object_set (port_, "port", 80, nullptr);
  EXPECT_EQ (remote ()->port, 7001);
  EXPECT_GT (glib.warnings ("port"), 0u);
}

// After an authentication failure the port has no connection, yet a new key makes it try again
// immediately. This differs from a port that was never opened, which just stores the key. The
// first attempt fails because no key is set at all.
TEST_F (RemotePort, CorrectedKeyAfterAnAuthenticationFailureReopensAtOnce)
{
  make_port ();
  const Bytes challenge = concat (from_hex ("00 00 01 06 00 40 00 00"), challenge_bytes ());
  ScriptedPeer peer;
  peer.expect (8).send (challenge).expect_eof ();
  peer.accept ().expect (8).send (challenge).expect (28).send_hex (kLinkOk).expect (8);
  aim (peer.listen_tcp ());
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_AUTH_FAILED);
  g_object_set (port_, "auth_key", "right", nullptr);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  EXPECT_GE (port_->fd, 0);
  ASSERT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (to_hex (peer.chunks ().back ()), kEmptyConfig);
  // Chunk 1 is the empty one from the end of the first connection and chunk 2 the second connect
  // request, so the digest answer is number 3.
  EXPECT_EQ (to_hex (peer.chunks ()[3]),
             "00 00 01 07 00 14 00 00 " + to_hex (reference_digest ("right", challenge_bytes ())));
}

// ---------------------------------------------------------------------------
// The socket functions and the auto-configuration script

std::string describe (gpointer address, socklen_t length)
{
  char text[INET6_ADDRSTRLEN] = "";
  auto *any = static_cast<sockaddr *> (address);
  if (any->sa_family == AF_INET && length == sizeof (sockaddr_in)) {
    auto *in = static_cast<sockaddr_in *> (address);
    inet_ntop (AF_INET, &in->sin_addr, text, sizeof text);
    return std::string (text) + ":" + std::to_string (ntohs (in->sin_port));
  }
  if (any->sa_family == AF_INET6 && length == sizeof (sockaddr_in6)) {
    auto *in6 = static_cast<sockaddr_in6 *> (address);
    inet_ntop (AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string (text) + "]:" + std::to_string (ntohs (in6->sin6_port));
  }
  return "?";
}

struct ScriptCase {
  const char *name;
  std::string body;
  std::string address; // empty: the script's output does not resolve
};

// The script's output is used as it stands: the newline that echo adds makes the address
// unresolvable, which is why the good cases use printf. The TCP port is 5555 in both successful
// cases.
TEST_F (RemotePort, AutoConfigurationScriptNamesTheServer)
{
  // 100 characters: "::1%" and 59 zeros resolve to ::1 (scope 0); the
  // whole text, with its tail of x, would not.
  const std::string hundred = "::1%" + std::string (59, '0') + std::string (37, 'x');
  ASSERT_EQ (hundred.size (), 100u);
  const ScriptCase cases[] = {
    { "address", "printf '%s' 127.0.0.1", "127.0.0.1:5555" },
    { "100 characters", "printf '%s' '" + hundred + "'", "[::1]:5555" },
    { "unresolvable", "printf '%s' '::1%zz'", "" },
    { "trailing newline kept", "echo 127.0.0.1", "" },
    { "no output", "true", "" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    write_script (c.body);
    ptztest::SyslogCapture log;
    gpointer address = nullptr;
    socklen_t length = 0;
    gint fd = ptz_port_remote_create_auto_conf_socket (&address, &length);
    if (c.address.empty ()) {
      EXPECT_EQ (fd, -1);
      // On failure the address is set to null, so there is nothing to free. On success the test
      // owns both the descriptor and the address and gives them back with close and g_free.
      EXPECT_EQ (address, nullptr);
      EXPECT_TRUE (log.contains (LOG_ERR, "getaddrinfo() failed, unable to set up auto config"))
          << log.dump ();
      continue;
    }
    ASSERT_GE (fd, 0);
    EXPECT_EQ (describe (address, length), c.address);
    // Non-blocking, so that the connect made on it later can be given a time limit.
    EXPECT_TRUE (fcntl (fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
    close (fd);
    g_free (address);
  }
}

// A script that cannot be started gives no host name, and the caller sees the same error as for a
// name that does not resolve. There is no separate message for it.
TEST_F (RemotePort, ScriptThatCannotRunIsAnUnresolvableHost)
{
  // PTZPORT_AUTOCONF_SCRIPT names a file that does not exist.
  ptztest::SyslogCapture log;
  gpointer address = nullptr;
  socklen_t length = 0;
  EXPECT_EQ (ptz_port_remote_create_auto_conf_socket (&address, &length), -1);
  EXPECT_EQ (address, nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "getaddrinfo() failed, unable to set up auto config"));
}

// The port's own address is valid, while the script prints one that cannot be resolved. The
// failure with the auto-configuration message proves which of the two was used. aim is not called
// here, as it would switch auto_conf off.
TEST_F (RemotePort, AutoConfiguredOpenIgnoresPortAndServerAddr)
{
  make_port ();
  write_script ("printf '%s' '::1%zz'");
  g_object_set (port_, "server_addr", "127.0.0.1", "port", 6000, nullptr);
  ptztest::SyslogCapture log;
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_ERROR);
  EXPECT_TRUE (log.contains (LOG_ERR, "getaddrinfo() failed, unable to set up auto config"));
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_remote_open_tcp_socket:Error creating socket."));
}

TEST_F (RemotePort, ParameterSocketForHostAndPort)
{
  // A value that is neither null nor a real address shows that the function writes the pointer
  // itself. In the second call below it has to become null, so that a caller can free it without
  // checking the result first.
  gpointer address = reinterpret_cast<gpointer> (0x1);
  socklen_t length = 0;
  gint fd = ptz_port_remote_create_parameter_conf_socket ("127.0.0.1", 6123, &address, &length);
  ASSERT_GE (fd, 0);
  EXPECT_EQ (describe (address, length), "127.0.0.1:6123");
  EXPECT_TRUE (fcntl (fd, F_GETFL) & O_NONBLOCK);
  // Keeps the descriptor from being inherited by programs the process starts, such as the
  // auto-configuration script.
  EXPECT_TRUE (fcntl (fd, F_GETFD) & FD_CLOEXEC);
  close (fd);
  g_free (address);

  ptztest::SyslogCapture log;
  address = reinterpret_cast<gpointer> (0x1);
  EXPECT_EQ (ptz_port_remote_create_parameter_conf_socket ("::1%zz", 6123, &address, &length), -1);
  EXPECT_EQ (address, nullptr);
  EXPECT_TRUE (log.contains (LOG_ERR, "getaddrinfo() failed, unable to set up client socket"));
}

// ---------------------------------------------------------------------------
// The bus

TEST_F (RemotePort, PublishedWithTheKeyWriteOnly)
{
  stores_.write_settings ("[RemotePort.R3]\nAuthenticationKey=bus-secret\nHost=h.example\n");
  make_port (3);
  ptztest::BusClient client (bus_.address ());
  const std::string name = "com.korvi.PTZ.Port.Remote.R3";
  const std::string path = "/com/korvi/PTZ/Port/Remote/R3";
  // Owning the name is settled with the bus daemon after construction, so a client has to wait for
  // it before it calls.
  ASSERT_TRUE (client.wait_for_owner (name));

  auto addr = client.get (name, path, kInterface, "ServerAddr");
  ASSERT_TRUE (addr.ok ()) << addr.error_message;
  GVariant *value = addr.unboxed ();
  EXPECT_STREQ (g_variant_get_string (value, nullptr), "h.example");
  g_variant_unref (value);

  auto key = client.get (name, path, kInterface, "AuthKey");
  EXPECT_FALSE (key.ok ());
  EXPECT_FALSE (key.error_name.empty ());
  EXPECT_EQ (key.error_message.find ("bus-secret"), std::string::npos);

  auto all = client.get_all (name, path, kInterface);
  ASSERT_TRUE (all.ok ()) << all.error_message;
  gchar *printed = g_variant_print (all.value, FALSE);
  EXPECT_EQ (std::string (printed).find ("AuthKey"), std::string::npos) << printed;
  EXPECT_EQ (std::string (printed).find ("bus-secret"), std::string::npos) << printed;
  EXPECT_NE (std::string (printed).find ("ServerAddr"), std::string::npos) << printed;
  g_free (printed);

  // The key can be written over the bus.
  auto set = client.set (name, path, kInterface, "AuthKey", g_variant_new_string ("via-bus"));
  EXPECT_TRUE (set.ok ()) << set.error_message;
  EXPECT_STREQ (remote ()->auth_key, "via-bus");

  // Released, the port leaves the bus.
  g_object_unref (port_);
  port_ = nullptr;
  // The second argument reverses the wait: it ends when the name no longer has an owner.
  EXPECT_TRUE (client.wait_for_owner (name, false));
}

TEST_F (RemotePort, RefusedPortsAreInvalidArgsAndChangesAreSignalled)
{
  make_port (3);
  ptztest::BusClient client (bus_.address ());
  const std::string name = "com.korvi.PTZ.Port.Remote.R3";
  const std::string path = "/com/korvi/PTZ/Port/Remote/R3";
  ASSERT_TRUE (client.wait_for_owner (name));
  ptztest::ChangeWatch watch (client.connection (), path);
  ASSERT_TRUE (client.get (name, path, kInterface, "Port").ok ()); // the watch is in place

  ptztest::GLibLogCapture glib;
  // One value below the range, one negative and one above it. The client gets an error reply with
  // the number and the limits.
  for (gint32 refused : { 80, -5, 99999 }) {
    auto reply = client.set (name, path, kInterface, "Port", g_variant_new_int32 (refused));
    EXPECT_FALSE (reply.ok ()) << refused;
    EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ (reply.error_message,
               "Port " + std::to_string (refused) + " is out of range (1024 to 65535)");
  }
  EXPECT_EQ (remote ()->port, 5558);
  // The range is checked before the value reaches GObject, so a client's mistake does not fill the
  // process's log with warnings.
  EXPECT_TRUE (glib.messages ().empty ());

  // Every change of a readable property is told once, whoever makes it;
  // the key is never told.
  ASSERT_TRUE (client.set (name, path, kInterface, "ServerAddr", g_variant_new_string ("h2")).ok ());
  ASSERT_TRUE (client.set (name, path, kInterface, "ServerAddr", g_variant_new_string ("H2")).ok ());
  g_object_set (port_, "port", 6001, nullptr);
  ASSERT_TRUE (client.set (name, path, kInterface, "AutoConf", g_variant_new_boolean (FALSE)).ok ());
  ASSERT_TRUE (client.set (name, path, kInterface, "AuthKey", g_variant_new_string ("k")).ok ());
  const std::string prefix = "('com.korvi.PTZ.Port.Remote', {";
  // The list has to match exactly, in the order of the writes, with one property in each signal.
  EXPECT_EQ (watch.after (3), (std::vector<std::string> {
                                  prefix + "'ServerAddr': <'h2'>}, [])",
                                  prefix + "'Port': <6001>}, [])",
                                  prefix + "'AutoConf': <false>}, [])",
                              }));
}

// The old connection has to end and the new one be complete by the time the client has its reply,
// since the status is checked right after it. The second peer therefore listens before the
// property is set.
TEST_F (RemotePort, BusSetOfPortReopensTheConnection)
{
  make_port ();
  ScriptedPeer first;
  first.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8).expect_eof ();
  aim (first.listen_tcp ());
  ASSERT_GE (klass_->open (port_), 0);

  ScriptedPeer second;
  second.expect (8).send_hex (kConnectOk).expect (8).send_hex (kLinkOk).expect (8);
  const int new_port = second.listen_tcp ();

  ptztest::BusClient client (bus_.address ());
  auto set = client.set ("com.korvi.PTZ.Port.Remote.R0", "/com/korvi/PTZ/Port/Remote/R0",
                         kInterface, "Port", g_variant_new_int32 (new_port));
  EXPECT_TRUE (set.ok ()) << set.error_message;
  EXPECT_EQ (remote ()->port, new_port);
  EXPECT_EQ (events_.joined (), "open/0 close/2 open/2");
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  ASSERT_TRUE (first.finish ()) << first.error ();
  ASSERT_TRUE (second.finish ()) << second.error ();
}

// ---------------------------------------------------------------------------
// Against ptz-port-server in its TCP role

constexpr const char *kServerKey = "remote-shared-secret";

// Runs the port against the real server program, with a pseudo-terminal standing in for the serial
// device. What the server did is read from its log lines, where "client 1" is its first connection
// and "client 2" the next.
class RemotePortServer : public RemotePort {
protected:
  // A server on its own pseudo-terminal, with the key file when KEYED.
  std::unique_ptr<ptztest::PortServerProcess> start_server (ptztest::PtyPair &pty, bool keyed,
                                                            std::vector<std::string> args = {})
  {
    args.insert (args.begin (), { "--tcp" });
    // Port 0 lets the system choose a free number, which tcp_port() reports once the server is up.
    // A caller that needs a particular number passes --port itself, and then nothing is added.
    if (std::find (args.begin (), args.end (), "--port") == args.end ())
      args.insert (args.end (), { "--port", "0" });
    if (keyed)
      args.insert (args.end (), { "--key-file", server_key_file () });
    auto server = std::make_unique<ptztest::PortServerProcess> (pty.slave_path (), args);
    // A check that does not stop the test: ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_GT (server->tcp_port (), 0) << server->log ();
    return server;
  }
  std::string server_key_file () const
  {
    // Writes the file anew at each call and returns its path. Mode 0600 meets the rule that key
    // files have to be private.
    return stores_.dir ().write ("server-key", std::string (kServerKey) + "\n", 0600);
  }
  // The index of the first server log line containing FRAGMENT, or -1.
  static long line_of (const ptztest::PortServerProcess &server, const std::string &fragment)
  {
    // The index gives the order of events in the log, so two results can be compared directly.
    // Because a missing line is -1, checking that one index is greater than the other's is not
    // enough unless the earlier line is known to exist.
    const auto lines = server.lines ();
    for (size_t i = 0; i < lines.size (); ++i)
      if (lines[i].find (fragment) != std::string::npos)
        return static_cast<long> (i);
    return -1;
  }
};

struct ServerCase {
  const char *name;
  bool keyed;
};

class RemotePortServerKeys : public RemotePortServer,
                             public ::testing::WithParamInterface<ServerCase> {};

// The port has a key in both variants, and the server decides whether it is used. Apart from the
// authentication line in the server's log, the run has to look the same.
TEST_P (RemotePortServerKeys, OpenLockAndDataBothWays)
{
  ptztest::PtyPair pty;
  auto server = start_server (pty, GetParam ().keyed);
  // The port's key is the deployment's fallback key: the key file holds
  // the same text as the server's.
  stores_.dir ().write ("remote-auth-key", std::string (kServerKey) + "\n", 0600);
  make_port ();
  EXPECT_STREQ (remote ()->auth_key, kServerKey);
  aim (server->tcp_port ());
  const PTZPortConfig record = ptztest::serial_record ({ .mode = "RS232", .baud = 19200 });
  klass_->config (port_, &record);

  ptztest::SyslogCapture log;
  ASSERT_GE (klass_->open (port_), 0) << server->log ();
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  // The server does not answer a configuration, so open may return before it has been handled.
  // Waiting for this line also makes sure that the earlier lines are there when their order is
  // compared.
  ASSERT_TRUE (server->wait_for_line (
      "client 1: configuration: serial, mode RS232, 19200 baud, 8 data bits, 1 stop bits, "
      "parity None, rtscts 0, xonxoff 0, bias 0, termination 0"))
      << server->log ();
  // Connect, then the link exchange (authenticated when keyed), then the record.
  const long accepted = line_of (*server, "client 1: accepted");
  const long authenticated = line_of (*server, "client 1: authenticated");
  const long configured = line_of (*server, "client 1: configuration: serial");
  EXPECT_GE (accepted, 0);
  if (GetParam ().keyed) {
    EXPECT_GT (authenticated, accepted);
    EXPECT_GT (configured, authenticated);
  } else {
    EXPECT_EQ (authenticated, -1);
    EXPECT_GT (configured, accepted);
  }

  ASSERT_TRUE (klass_->lock (port_, 1, nullptr, 0, nullptr));
  EXPECT_TRUE (server->wait_for_line ("client 1: lock 1 granted")) << server->log ();
  // Contains both 0x00 and 0xFF, so a path that handled the data as text or let the terminal
  // change it would not deliver these seven bytes.
  const guint8 command[] = { 0xFF, 0x01, 0x00, 0x08, 0x00, 0x3F, 0x48 };
  EXPECT_EQ (klass_->write (port_, command, sizeof command, 0, 1000), 7);
  EXPECT_EQ (to_hex (pty.device_receive (7, 2000)), "ff 01 00 08 00 3f 48");

  pty.device_send ({ 0xFF, 0x01, 0x00, 0x59 });
  guint8 answer[4] = {};
  EXPECT_EQ (klass_->read (port_, answer, sizeof answer, 0, 3000), 4);
  EXPECT_EQ (to_hex (answer, sizeof answer), "ff 01 00 59");
  EXPECT_FALSE (port_->last_was_config);

  klass_->unlock (port_);
  EXPECT_TRUE (server->wait_for_line ("client 1: lock 1 released")) << server->log ();
  EXPECT_EQ (klass_->close (port_), 0);
  // The same key text is in use on both sides, and neither log may show it.
  EXPECT_EQ (log.count_containing (kServerKey), 0u);
  EXPECT_EQ (server->count_containing (kServerKey), 0u);
}

INSTANTIATE_TEST_SUITE_P (Server, RemotePortServerKeys,
                          ::testing::Values (ServerCase{ "WithKey", true },
                                             ServerCase{ "WithoutKey", false }),
                          [] (const auto &test) { return std::string (test.param.name); });

// A record the server's device does not keep whole leaves the line as it
// was and closes the connection, so the client's next exchange fails
// instead of running at settings it did not ask for; a record the device
// keeps works on the next connection.
TEST_F (RemotePortServer, ARecordTheDeviceRefusesClosesTheConnection)
{
  ptztest::PtyPair pty;
  auto server = start_server (pty, false);
  make_port ();
  aim (server->tcp_port ());
  // Taken before the first connection, to be compared once the record has been refused.
  const termios before = pty.slave_attributes ();
  PTZPortConfig record = ptztest::serial_record ({ .mode = "RS232", .baud = 19200 });
  // On Linux a pseudo-terminal stays at 8 data bits without parity whatever it is asked for, so
  // this record cannot be kept whole. The second one asks for 8 bits and no parity and differs
  // from the terminal's defaults just in speed and stop bits, which it does keep.
  record.data_bits = 7;
  record.stop_bits = 2;
  record.parity = const_cast<gchar *> ("Even");
  klass_->config (port_, &record);
  ASSERT_GE (klass_->open (port_), 0) << server->log (); // no answer to a record
  EXPECT_TRUE (server->wait_for_line ("client 1: closing connection: configuration refused"))
      << server->log ();
  // The lock is the first exchange after the record that needs an answer, and so the first call in
  // which the client notices that the connection has gone.
  EXPECT_FALSE (klass_->lock (port_, 1, nullptr, 0, nullptr));
  termios now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), cfgetospeed (&before));
  EXPECT_EQ (now.c_cflag, before.c_cflag);

  record.data_bits = 8;
  record.parity = const_cast<gchar *> ("None");
  // Replaces the stored record. The open below gets rid of the dead connection before it makes a
  // new one.
  klass_->config (port_, &record);
  ASSERT_GE (klass_->open (port_), 0) << server->log ();
  EXPECT_TRUE (klass_->lock (port_, 1, nullptr, 0, nullptr)) << server->log ();
  now = pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B19200));
  // stop_bits is still 2 from the first record, so the flag for two stop bits shows that the whole
  // record was applied and not the speed alone.
  EXPECT_NE (now.c_cflag & CSTOPB, 0u);
  EXPECT_EQ (klass_->close (port_), 0);
}

// The digest made from the wrong key is refused by the server, which ends the connection. Writing
// the right key is then enough to bring the port back, with no call to open; the server sees it as
// client 2.
TEST_F (RemotePortServer, WrongKeyRefusedThenCorrectedKeyReopensAtOnce)
{
  ptztest::PtyPair pty;
  auto server = start_server (pty, true);
  stores_.write_settings ("[RemotePort.R0]\nAuthenticationKey=not-the-key\n");
  make_port ();
  aim (server->tcp_port ());

  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_AUTH_FAILED);
  EXPECT_EQ (port_->fd, -1);
  EXPECT_TRUE (server->wait_for_line ("client 1: closing connection: authentication failed: wrong digest"))
      << server->log ();
  EXPECT_EQ (events_.joined (), "close/2");

  g_object_set (port_, "auth_key", kServerKey, nullptr);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  EXPECT_GE (port_->fd, 0);
  // The port was closed already: only the open callback runs.
  EXPECT_EQ (events_.joined (), "close/2 open/4");
  EXPECT_TRUE (server->wait_for_line ("client 2: authenticated")) << server->log ();
}

// The digest is made from a challenge, so a port with a key can talk to a server without one. The
// configuration line is awaited first, so that the search for a failure covers the complete
// opening exchange.
TEST_F (RemotePortServer, KeyWithoutChallengeIsNotSent)
{
  ptztest::PtyPair pty;
  auto server = start_server (pty, false);
  stores_.write_settings ("[RemotePort.R0]\nAuthenticationKey=unused\n");
  make_port ();
  aim (server->tcp_port ());
  EXPECT_GE (klass_->open (port_), 0);
  EXPECT_TRUE (server->wait_for_line ("client 1: configuration: none")) << server->log ();
  EXPECT_EQ (line_of (*server, "authentication failed"), -1);
}

// Neither the settings nor a fallback file supplies a key. The port gives up as soon as it sees
// the challenge, and the status is the same as for a wrong key.
TEST_F (RemotePortServer, ChallengeWithoutKeyFailsBeforeTheLink)
{
  ptztest::PtyPair pty;
  auto server = start_server (pty, true);
  make_port ();
  aim (server->tcp_port ());
  ptztest::SyslogCapture log;
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_AUTH_FAILED);
  EXPECT_TRUE (log.contains (LOG_ERR, "ptz_port_remote_open: No authentication key configured"));
  EXPECT_EQ (events_.joined (), "close/2");
}

TEST_F (RemotePortServer, NewAddressOrPortReopensOnTheOtherServer)
{
  // Three servers: A on 127.0.0.1:P, B on 127.0.0.2:P, C on 127.0.0.2:Q.
  ptztest::PtyPair pty_a, pty_b, pty_c;
  // A's port number is free on 127.0.0.1 only: a test running in parallel
  // may hold the same number on 127.0.0.2, so a few numbers are tried.
  std::unique_ptr<ptztest::PortServerProcess> a, b;
  int shared_port = -1;
  for (int attempt = 0; attempt < 5 && !b; ++attempt) {
    // Ends the previous server first, so that the terminal of A is not shared by two server
    // processes.
    a.reset ();
    a = start_server (pty_a, true);
    shared_port = a->tcp_port ();
    b = std::make_unique<ptztest::PortServerProcess> (
        pty_b.slave_path (), std::vector<std::string> { "--tcp", "--listen", "127.0.0.2", "--port",
                                                        std::to_string (shared_port), "--key-file",
                                                        server_key_file () });
    // A server that could not take the requested number reports another value. Dropping it makes
    // the loop start again with a new number for A.
    if (b->tcp_port () != shared_port)
      b.reset ();
  }
  ASSERT_TRUE (b) << "no port number free on both 127.0.0.1 and 127.0.0.2";
  auto c = start_server (pty_c, true, { "--listen", "127.0.0.2" });
  // Written without a line ending this time, while the server's file has one. Both have to give
  // the same key.
  stores_.dir ().write ("remote-auth-key", kServerKey, 0600);
  make_port ();
  aim (shared_port);
  ASSERT_GE (klass_->open (port_), 0);
  EXPECT_TRUE (a->wait_for_line ("client 1: authenticated")) << a->log ();

  // Only the address changes. Since B listens on the same port number, reaching it proves that the
  // new address was used, and A's log shows that the old connection was given up.
  g_object_set (port_, "server_addr", "127.0.0.2", nullptr);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  EXPECT_TRUE (b->wait_for_line ("client 1: authenticated")) << b->log ();
  EXPECT_TRUE (a->wait_for_line ("client 1: disconnected")) << a->log ();

  // The same through the bus, from a connection of another client, while
  // this thread runs the context that serves the port's bus object.
  ptztest::BusClient client (bus_.address ());
  auto set = client.set ("com.korvi.PTZ.Port.Remote.R0", "/com/korvi/PTZ/Port/Remote/R0",
                         kInterface, "Port", g_variant_new_int32 (c->tcp_port ()));
  ASSERT_TRUE (set.ok ()) << set.error_message;
  EXPECT_EQ (remote ()->port, c->tcp_port ());
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  EXPECT_TRUE (c->wait_for_line ("client 1: authenticated")) << c->log ();
  // The first pair belongs to the address written in the process, the second to the port written
  // over the bus. Both take the same path of close and open.
  EXPECT_EQ (events_.joined (), "open/0 close/2 open/2 close/2 open/2");

  auto get = client.get ("com.korvi.PTZ.Port.Remote.R0", "/com/korvi/PTZ/Port/Remote/R0",
                         kInterface, "ServerAddr");
  ASSERT_TRUE (get.ok ()) << get.error_message;
  GVariant *value = get.unboxed ();
  EXPECT_STREQ (g_variant_get_string (value, nullptr), "127.0.0.2");
  g_variant_unref (value);
}

// A key written over the bus has the same effect as one set in the process: after an
// authentication failure the port connects again, and this is complete when the client has its
// reply.
TEST_F (RemotePortServer, KeySetOverTheBusReopensAfterAnAuthenticationFailure)
{
  ptztest::PtyPair pty;
  auto server = start_server (pty, true);
  stores_.write_settings ("[RemotePort.R0]\nAuthenticationKey=stale\n");
  make_port ();
  aim (server->tcp_port ());
  EXPECT_EQ (klass_->open (port_), -1);
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_AUTH_FAILED);

  ptztest::BusClient client (bus_.address ());
  const std::string name = "com.korvi.PTZ.Port.Remote.R0";
  const std::string path = "/com/korvi/PTZ/Port/Remote/R0";
  auto set = client.set (name, path, kInterface, "AuthKey", g_variant_new_string (kServerKey));
  ASSERT_TRUE (set.ok ()) << set.error_message;
  EXPECT_EQ (port_->status, PTZ_PORT_STATUS_OK);
  EXPECT_TRUE (server->wait_for_line ("client 2: authenticated")) << server->log ();

  // Written, never read back.
  auto get = client.get (name, path, kInterface, "AuthKey");
  EXPECT_FALSE (get.ok ());
  EXPECT_EQ (get.error_message.find (kServerKey), std::string::npos);
}

} // namespace
