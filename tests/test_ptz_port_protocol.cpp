// The port protocol: header accessors, status mapping, buffered I/O with
// time-outs, connection, lock and data messages of both sides, over real
// socket pairs and Unix sockets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "descriptors.h"
#include "ptz_port.h"
#include "ptz_port_protocol.h"
#include "scripted_peer.h"
#include "serial_record.h"
#include "syslog_capture.h"
#include "temp_dir.h"

// RAND_bytes of the process: OpenSSL's, or a failure while a
// FailingRandomBytes lives.
static std::atomic<bool> random_bytes_fail { false };
// Defined in the test program with C linkage and default visibility, so that calls to RAND_bytes
// from the code under test can bind here before they reach the library's function. A changed
// signature, a mangled name or hidden visibility would leave the tests with the real generator,
// and the failure could no longer be forced.
extern "C" __attribute__ ((visibility ("default"))) int RAND_bytes (unsigned char *buffer,
                                                                 int count)
{
  using Real = int (*) (unsigned char *, int);
  // RTLD_NEXT looks for the next definition after this object. A plain call by name would come
  // back to this function and recurse without end. The static is initialised once, even when
  // several threads arrive together.
  static const auto real = reinterpret_cast<Real> (dlsym (RTLD_NEXT, "RAND_bytes"));
  // 0 is how RAND_bytes reports failure. The buffer stays untouched in that case, so a caller that
  // ignored the result would go on with whatever the buffer held before.
  return random_bytes_fail ? 0 : real (buffer, count);
}

namespace {

// Ties the failure to a scope, so that a test which leaves early through a fatal assertion still
// gives the generator back to the tests after it. The flag covers the whole process and is no
// counter: with two objects alive, the first one destroyed would end the failure for both.
struct FailingRandomBytes {
  FailingRandomBytes () { random_bytes_fail = true; }
  ~FailingRandomBytes () { random_bytes_fail = false; }
  // A copy would clear the flag in its own destructor while the original still lives.
  FailingRandomBytes (const FailingRandomBytes &) = delete;
  FailingRandomBytes &operator= (const FailingRandomBytes &) = delete;
};

using ptztest::Bytes;
using ptztest::from_hex;
using ptztest::ScriptedPeer;
using ptztest::SocketPair;
using ptztest::SyslogCapture;
using ptztest::to_hex;
using ptztest::Clock;
using ptztest::ms_since;

// Builds the eight header bytes by hand instead of through init_message and the setters, so that a
// mistake in those cannot cancel itself out in the tests. The bytes are three of version, type,
// two of length with the high byte first, status and lock type. A length of 258 becomes 01 02; the
// casts keep the low bits, so 65536 would become 00 00.
Bytes header (unsigned type, unsigned length, unsigned status = 0, unsigned lock_type = 0)
{
  return { 0, 0, 1, static_cast<unsigned char> (type), static_cast<unsigned char> (length >> 8),
           static_cast<unsigned char> (length), static_cast<unsigned char> (status),
           static_cast<unsigned char> (lock_type) };
}

// The length field is taken from the payload, so this gives a frame that agrees with itself. Tests
// that need a header announcing more than follows join header () and loose bytes with operator+
// instead.
Bytes message (unsigned type, const Bytes &payload, unsigned status = 0, unsigned lock_type = 0)
{
  Bytes out = header (type, static_cast<unsigned> (payload.size ()), status, lock_type);
  out.insert (out.end (), payload.begin (), payload.end ());
  return out;
}

// Neighbouring bytes differ, so a lost, repeated or shifted byte shows in a comparison. The values
// wrap after 0xff: pattern (3, 0xff) gives ff 00 01.
Bytes pattern (size_t length, unsigned char first)
{
  Bytes out (length);
  for (size_t i = 0; i < length; ++i)
    out[i] = static_cast<unsigned char> (first + i);
  return out;
}

// The left operand is taken by value, which gives a copy to append to and leaves the caller's
// bytes alone. Chains such as a + b + c therefore put the messages on the wire in the order
// written.
Bytes operator+ (Bytes a, const Bytes &b)
{
  a.insert (a.end (), b.begin (), b.end ());
  return a;
}

// Writes all bytes on a (blocking) peer end.
void put (int fd, const Bytes &bytes)
{
  size_t sent = 0;
  // send may take just a part of the bytes, so the loop goes on from the count sent so far.
  // MSG_NOSIGNAL turns a closed other end into an error return instead of a signal that would end
  // the test program. The assertion leaves this function alone; the calling test runs on. Empty
  // input sends nothing.
  while (sent < bytes.size ()) {
    const ssize_t n = send (fd, bytes.data () + sent, bytes.size () - sent, MSG_NOSIGNAL);
    ASSERT_GT (n, 0) << strerror (errno);
    sent += static_cast<size_t> (n);
  }
}

// Whatever is waiting on FD now, without waiting.
std::string waiting_hex (int fd)
{
  Bytes all;
  unsigned char buffer[4096];
  for (;;) {
    const ssize_t n = recv (fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // 0 means that the other end is closed and -1 that nothing is waiting; both end the loop. The
    // text therefore tells which bytes were left, not whether the connection still stands. The
    // bytes are consumed, so a second call shows just what came in between.
    if (n <= 0)
      break;
    all.insert (all.end (), buffer, buffer + n);
  }
  return to_hex (all);
}

// TEXT with the descriptor number appended.
std::string fd_text (const std::string &text, int fd) { return text + std::to_string (fd); }

// ------------------------------------------------------------ header

TEST (MessageHeader, AccessorsReadEveryField)
{
  struct Case {
    Bytes bytes;
    guint type, length, status, lock_type;
  };
  // In the first row the length bytes 01 02 give 1 * 256 + 2 = 258. The row of 0xff bytes would
  // expose a signed byte, which would read as -1 instead of 255. The row with version 9.9.9 shows
  // that the accessors read a header without judging its version; that is left to
  // check_message_version.
  const Case cases[] = {
    { { 0, 0, 1, 4, 0x01, 0x02, 0, 0 }, 4, 258, 0, 0 },
    { { 0, 0, 1, 3, 0x00, 0x00, 4, 1 }, 3, 0, 4, 1 },
    { { 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff }, 255, 65535, 255, 255 },
    { { 9, 9, 9, 0, 0x00, 0x40, 0, 0 }, 0, 64, 0, 0 },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (to_hex (c.bytes));
    EXPECT_EQ (get_message_type (c.bytes.data ()), c.type);
    EXPECT_EQ (get_message_length (c.bytes.data ()), c.length);
    EXPECT_EQ (get_message_status (c.bytes.data ()), c.status);
    EXPECT_EQ (get_message_lock_type (c.bytes.data ()), c.lock_type);
  }
}

TEST (MessageHeader, SettersStoreLowBitsOfEachField)
{
  guint8 h[8];
  // Filled with a value that is not expected anywhere, so that the comparison after init_message
  // proves that all eight bytes are written and no stack contents would go out on the wire.
  memset (h, 0xee, sizeof h);
  init_message (h);
  EXPECT_EQ (to_hex (h, 8), "00 00 01 00 00 00 00 00");
  set_message_length (258, h);
  EXPECT_EQ (to_hex (h, 8), "00 00 01 00 01 02 00 00");
  set_message_type (4, h);
  set_message_status (6, h);
  set_message_lock_type (3, h);
  EXPECT_EQ (to_hex (h, 8), "00 00 01 04 01 02 06 03");
  // Values too wide for their fields lose the high bits: 0x105 is stored as 05, 0x2ff as ff, 0x101
  // as 01 and the length 0x1ffff as ff ff. The excess must not spill into the neighbouring field.
  // A sender therefore has to check the length itself before it calls set_message_length.
  set_message_type (0x105, h);
  set_message_status (0x2ff, h);
  set_message_lock_type (0x101, h);
  set_message_length (0x1ffff, h);
  EXPECT_EQ (to_hex (h, 8), "00 00 01 05 ff ff ff 01");
}

TEST (MessageHeader, VersionCheckNamesReceivedAndExpected)
{
  SyslogCapture log;
  const Bytes good = header (0, 0);
  EXPECT_TRUE (check_message_version (good.data ()));
  EXPECT_TRUE (log.lines ().empty ());

  struct Case {
    Bytes bytes;
    const char *text;
  };
  // Each row differs from 0.0.1 in another way, and all three bytes have to match: a lower version
  // such as 0.0.0 is refused just like a higher one.
  const Case cases[] = {
    { { 0, 1, 1, 0, 0, 0, 0, 0 }, "check_message_version failed, got 0.1.1, expected 0.0.1" },
    { { 1, 0, 1, 0, 0, 0, 0, 0 }, "check_message_version failed, got 1.0.1, expected 0.0.1" },
    { { 0, 0, 0, 0, 0, 0, 0, 0 }, "check_message_version failed, got 0.0.0, expected 0.0.1" },
    { { 255, 0, 2, 0, 0, 0, 0, 0 }, "check_message_version failed, got 255.0.2, expected 0.0.1" },
  };
  for (const auto &c : cases) {
    // Without clearing, the count below would rest on lines from earlier rows as well.
    log.clear ();
    EXPECT_FALSE (check_message_version (c.bytes.data ()));
    EXPECT_EQ (log.count (LOG_ERR, c.text), 1u) << log.dump ();
  }
}

// ------------------------------------------------------------ status mapping

struct MappingCase {
  gint from, to;
  bool unknown;
};

// Runs MAP on every case: an unknown value gives exactly one error,
// UNKNOWN_TEXT followed by the value; a known one logs nothing.
void expect_mapping (gint (*map) (gint), const std::string &unknown_text,
                     std::initializer_list<MappingCase> cases)
{
  for (const auto &c : cases) {
    // A fresh capture for each case keeps the counts apart. Together the two counts say that the
    // expected line appears once and that no other line comes with it.
    SyslogCapture log;
    EXPECT_EQ (map (c.from), c.to) << c.from;
    EXPECT_EQ (log.count (LOG_ERR, unknown_text + std::to_string (c.from)), c.unknown ? 1u : 0u)
        << log.dump ();
    EXPECT_EQ (log.lines ().size (), c.unknown ? 1u : 0u);
  }
}

TEST (StatusMapping, MessageStatusToPortStatus)
{
  // Message status 1 and the unknown values 6, 7 and -1 all give PTZ_PORT_STATUS_ERROR. The log
  // line is what tells a reported error from a number this side does not know.
  expect_mapping (ptz_port_protocol_message_status_to_port_status,
                  "ptz_port_protocol_message_status_to_port_status:Unknown message_status = ",
                  { { 0, PTZ_PORT_STATUS_OK, false },
                    { 1, PTZ_PORT_STATUS_ERROR, false },
                    { 2, PTZ_PORT_STATUS_AUTH_FAILED, false },
                    { 3, PTZ_PORT_STATUS_CONFIG_FAILED, false },
                    { 4, PTZ_PORT_STATUS_6, false },
                    { 5, PTZ_PORT_STATUS_7, false },
                    { 6, PTZ_PORT_STATUS_ERROR, true },
                    { 7, PTZ_PORT_STATUS_ERROR, true },
                    { -1, PTZ_PORT_STATUS_ERROR, true } });
}

TEST (StatusMapping, PortStatusToMessageStatus)
{
  // Port statuses 0, 2, 8 and -3 have no counterpart on the wire. They are sent as 1, the general
  // failure, so that a status nobody mapped cannot reach the other side as success, which is 0.
  expect_mapping (ptz_port_protocol_port_status_to_message_status,
                  "ptz_port_protocol_port_status_to_message_status: Unknown port_status = ",
                  { { 1, 0, false },
                    { 3, 1, false },
                    { 4, 2, false },
                    { 5, 3, false },
                    { 6, 4, false },
                    { 7, 5, false },
                    { 0, 1, true },
                    { 2, 1, true },
                    { 8, 1, true },
                    { -3, 1, true } });
}

// ------------------------------------------------------------ buffered I/O

TEST (BufferedIo, RefusesMissingBufferAndInvalidDescriptor)
{
  SyslogCapture log;
  SocketPair pair;
  guint8 buffer[8];
  // A length of zero is settled before the buffer and the descriptor are looked at: even -1 with a
  // null buffer gives 0 and no log line. A message without payload can thus go through the same
  // calls as one with payload.
  EXPECT_EQ (buffered_read (-1, nullptr, 0, 1000), 0);
  EXPECT_EQ (buffered_write (-1, nullptr, 0, 1000), 0);
  EXPECT_TRUE (log.lines ().empty ());

  // From here each call has something to transfer and lacks either the buffer or a valid
  // descriptor. Both give -1, and the four distinct lines tell which function refused and why.
  EXPECT_EQ (buffered_read (pair.local (), nullptr, 8, 1000), -1);
  EXPECT_EQ (buffered_write (pair.local (), nullptr, 8, 1000), -1);
  EXPECT_EQ (buffered_read (-1, buffer, 8, 1000), -1);
  EXPECT_EQ (buffered_write (-2, buffer, 8, 0), -1);
  EXPECT_EQ (log.count (LOG_ERR, "buffered_read failed - no buffer"), 1u) << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "buffered_write failed - no buffer"), 1u);
  EXPECT_EQ (log.count (LOG_ERR, "buffered_read failed - invalid fd"), 1u);
  EXPECT_EQ (log.count (LOG_ERR, "buffered_write failed - invalid fd"), 1u);
  EXPECT_EQ (log.lines ().size (), 4u);
}

TEST (BufferedIo, TimeoutZeroIsOneAttempt)
{
  SocketPair pair;
  guint8 buffer[8];
  // An open but silent socket gives 0, while the last read of this test gives -1 because the peer
  // has closed. Callers rely on that difference to tell nothing yet from nothing any more.
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, 0), 0);
  put (pair.peer (), { 1, 2, 3, 4, 5 });
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, 0), 5);
  EXPECT_EQ (to_hex (buffer, 5), "01 02 03 04 05");
  const guint8 out[3] = { 7, 8, 9 };
  EXPECT_EQ (buffered_write (pair.local (), out, 3, 0), 3);
  EXPECT_EQ (waiting_hex (pair.peer ()), "07 08 09");
  pair.close_peer ();
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, 0), -1);
}

TEST (BufferedIo, NegativeTimeoutFailsWithoutWaiting)
{
  SocketPair pair;
  guint8 buffer[8];
  const guint8 out[3] = { 7, 8, 9 };
  const auto start = Clock::now ();
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, -1), -1);
  // The socket has room, so the write would succeed if it were tried. The empty peer end at the
  // end of the test shows that a negative time-out stops the call before its first attempt.
  EXPECT_EQ (buffered_write (pair.local (), out, 3, -1000), -1);
  EXPECT_LT (ms_since (start), 500);
  EXPECT_EQ (waiting_hex (pair.peer ()), "");
}

TEST (BufferedIo, ReadReturnsWhatArrivedByTheDeadline)
{
  SocketPair pair;
  put (pair.peer (), { 1, 2, 3 });
  guint8 buffer[8];
  const auto start = Clock::now ();
  // Five of the eight bytes are missing, so the call has to use up its whole second before it
  // settles for three. The count is the caller's only sign that the buffer is not full.
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, 1000), 3);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 1000);
  EXPECT_LT (elapsed, 3000);
  EXPECT_EQ (to_hex (buffer, 3), "01 02 03");
}

TEST (BufferedIo, ReadCollectsPiecesWithinTheTimeout)
{
  SocketPair pair;
  ScriptedPeer peer;
  peer.send_hex ("01 02 03").sleep (100).send_hex ("04 05").sleep (100).send_hex ("06 07 08");
  peer.start (pair.release_peer ());
  guint8 buffer[8];
  const auto start = Clock::now ();
  // The pieces of 3, 2 and 3 bytes are complete after about 200 ms. The call has to put each piece
  // behind the one before and return as soon as the eighth byte is there, well ahead of its limit
  // of three seconds.
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, 3000), 8);
  EXPECT_LT (ms_since (start), 2000);
  EXPECT_EQ (to_hex (buffer, 8), "01 02 03 04 05 06 07 08");
  EXPECT_TRUE (peer.finish ()) << peer.error ();
}

TEST (BufferedIo, ReadOnSilentSocketReturnsZeroAfterTimeout)
{
  SocketPair pair;
  guint8 buffer[8];
  const auto start = Clock::now ();
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, 300), 0);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 300);
  EXPECT_LT (elapsed, 2000);
}

TEST (BufferedIo, PeerClosedMidReadGivesMinusOne)
{
  SocketPair pair;
  ScriptedPeer peer;
  peer.send_hex ("01 02 03").sleep (50).close ();
  peer.start (pair.release_peer ());
  guint8 buffer[8];
  const auto start = Clock::now ();
  // Three bytes did arrive, yet the result is -1 and not 3: a closed connection outweighs a
  // partial count. It also ends the wait at once, where a silent peer would have cost the full
  // three seconds.
  EXPECT_EQ (buffered_read (pair.local (), buffer, 8, 3000), -1);
  EXPECT_LT (ms_since (start), 2000);
  EXPECT_TRUE (peer.finish ());
}

TEST (BufferedIo, WriteToFullSocketReturnsWhatFitted)
{
  SocketPair pair;
  const int small = 4096;
  // With a small send buffer and nobody reading, 1 MiB cannot fit. The kernel rounds the requested
  // size to its own limits, so the test checks a range instead of an exact count.
  setsockopt (pair.local (), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const Bytes big (1 << 20, 0x5a);
  const auto start = Clock::now ();
  const gint written = buffered_write (pair.local (), big.data (), static_cast<guint> (big.size ()),
                                       300);
  const long elapsed = ms_since (start);
  // A full socket is no error: the call waits for room until its time is up and reports how much
  // went out, which may be nothing.
  EXPECT_GE (written, 0);
  EXPECT_LT (written, static_cast<gint> (big.size ()));
  EXPECT_GE (elapsed, 300);
  EXPECT_LT (elapsed, 2000);
}

TEST (BufferedIo, WriteToVanishedPeerFailsWithoutSigpipe)
{
  struct sigaction before {};
  sigaction (SIGPIPE, nullptr, &before);
  // With SIGPIPE ignored or handled the test would pass whatever the writers do. Under the default
  // action an unprotected write to the closed peer would end the process, so getting past the
  // calls below is itself part of the proof.
  ASSERT_EQ (before.sa_handler, SIG_DFL) << "the test needs the default SIGPIPE action";

  SocketPair pair;
  pair.close_peer ();
  const Bytes data (64, 1);
  const auto start = Clock::now ();
  EXPECT_EQ (buffered_write (pair.local (), data.data (), 64, 1000), -1);
  EXPECT_EQ (buffered_write (pair.local (), data.data (), 64, 0), -1);
  // The senders built on buffered writing have to pass the failure on in their own terms: -1 for
  // data, MSG_STATUS_FAILED for a lock request.
  EXPECT_EQ (send_serial_data (pair.local (), data.data (), 64, 1000, MSG_SERIAL_DATA), -1);
  EXPECT_EQ (send_lock_req (pair.local (), 1, 1000), MSG_STATUS_FAILED);
  EXPECT_LT (ms_since (start), 1000);

  struct sigaction after {};
  sigaction (SIGPIPE, nullptr, &after);
  EXPECT_EQ (after.sa_handler, SIG_DFL);
  // The signal must not be waiting either. This catches a writer that blocks SIGPIPE around its
  // write and leaves it pending, to strike once the mask is lifted.
  sigset_t pending_signals;
  sigpending (&pending_signals);
  EXPECT_FALSE (sigismember (&pending_signals, SIGPIPE));
}

TEST (BufferedIo, WritesNonSocketDescriptorsWithWrite)
{
  int fds[2];
  // send on a pipe fails with ENOTSOCK, so the writer has to use write for such descriptors. The
  // four bytes with a time-out and the two of a single attempt take both ways through
  // buffered_write and are read back as one run of six.
  ASSERT_EQ (pipe2 (fds, O_NONBLOCK | O_CLOEXEC), 0);
  const guint8 out[4] = { 0xde, 0xad, 0xbe, 0xef };
  EXPECT_EQ (buffered_write (fds[1], out, 4, 1000), 4);
  EXPECT_EQ (buffered_write (fds[1], out, 2, 0), 2);
  guint8 in[6];
  EXPECT_EQ (buffered_read (fds[0], in, 6, 1000), 6);
  EXPECT_EQ (to_hex (in, 6), "de ad be ef de ad");
  close (fds[0]);
  close (fds[1]);
}

// An fd_set of select ends at descriptor 1023, so waiting on a higher one with select would touch
// memory outside the set. The test repeats a time-out, a data read and a lock request on a
// descriptor of 1100 or more.
TEST (BufferedIo, DescriptorAbove1024)
{
  rlimit limit {};
  ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = 1200;
  // The soft limit is an upper bound on descriptor numbers, so 1100 needs a limit above it. A
  // process may raise its soft limit as far as the hard limit without privileges; where the hard
  // limit is lower the test is skipped. The raised limit stays in force for the tests that follow.
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
      GTEST_SKIP () << "descriptor limit " << limit.rlim_max << " is too low";
    limit.rlim_cur = wanted;
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &limit), 0);
  }
  SocketPair pair;
  // F_DUPFD_CLOEXEC gives the lowest free number from 1100 up. The duplicate refers to the same
  // socket as pair.local (), so whatever the peer sends can be read through it, and it has to be
  // closed separately at the end.
  int high = fcntl (pair.local (), F_DUPFD_CLOEXEC, 1100);
  ASSERT_GE (high, 1100);

  guint8 buffer[8];
  const auto start = Clock::now ();
  EXPECT_EQ (buffered_read (high, buffer, 8, 200), 0);
  EXPECT_GE (ms_since (start), 200);

  ScriptedPeer peer;
  peer.sleep (100).send (message (MSG_ASYNC_DATA, { 1, 2, 3 })).expect (8);
  peer.start (pair.release_peer ());
  guint pending = 0;
  // The caller offers room for exactly the three bytes expected, so the read ends when they are in
  // instead of waiting out its two seconds. The script then gets the eight bytes of the lock
  // request that it expects.
  EXPECT_EQ (get_serial_data (high, buffer, 3, 2000, &pending, nullptr), 3);
  EXPECT_EQ (to_hex (buffer, 3), "01 02 03");
  EXPECT_EQ (send_lock_req (high, 1, 1000), MSG_STATUS_OK);
  EXPECT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (), "00 00 01 02 00 00 00 01");
  EXPECT_EQ (close_fd (&high), 0);
}

// ------------------------------------------------------------ header and payload readers

TEST (ReadMessageHeader, NoRetriesTimesOutSilently)
{
  SyslogCapture log;
  SocketPair pair;
  guint8 h[8];
  const auto start = Clock::now ();
  // No retries means one attempt of 300 ms. A time-out is then reported through the result alone,
  // without a log line.
  EXPECT_FALSE (read_message_header (pair.local (), h, 300, 0));
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 300);
  EXPECT_LT (elapsed, 600 + 1000);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST (ReadMessageHeader, RetriesWaitEveryTimeoutThenWarn)
{
  SyslogCapture log;
  SocketPair pair;
  guint8 h[8];
  const auto start = Clock::now ();
  // The last argument counts the retries after the first attempt: 2 retries make three attempts,
  // and 3 * 300 ms gives the lower bound of 900 ms. The warning comes once for the whole call, not
  // once per attempt.
  EXPECT_FALSE (read_message_header (pair.local (), h, 300, 2));
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 900);
  EXPECT_LT (elapsed, 3000);
  EXPECT_EQ (log.count (LOG_WARNING,
                        fd_text ("read_message_header, Timed out when reading header, fd:",
                                 pair.local ())),
             1u)
      << log.dump ();
}

TEST (ReadMessageHeader, HeaderOnALaterAttempt)
{
  SyslogCapture log;
  SocketPair pair;
  ScriptedPeer peer;
  // The header is sent at 450 ms, inside the second attempt, which runs from about 300 to 600 ms.
  // The first, empty attempt must leave no warning behind when a later one succeeds.
  peer.sleep (450).send (header (MSG_LINK_RESP, 0, 2));
  peer.start (pair.release_peer ());
  guint8 h[8];
  EXPECT_TRUE (read_message_header (pair.local (), h, 300, 2));
  EXPECT_EQ (to_hex (h, 8), "00 00 01 08 00 00 02 00");
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST (ReadMessageHeader, PartialHeaderIsNotRetried)
{
  SyslogCapture log;
  SocketPair pair;
  put (pair.peer (), { 0, 0, 1, 2, 0 });
  guint8 h[8];
  const auto start = Clock::now ();
  // Retries are for attempts in which nothing came. Here five of eight bytes arrive, so the call
  // gives up after its first 300 ms, although three retries would have allowed 1200 ms. The five
  // bytes are consumed by then, which is why the warning states the count.
  EXPECT_FALSE (read_message_header (pair.local (), h, 300, 3));
  EXPECT_LT (ms_since (start), 900);
  EXPECT_EQ (log.count (LOG_WARNING,
                        fd_text ("read_message_header: Failed to read header, fd:", pair.local ())
                            + ", bytes_read=5"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.lines ().size (), 1u);
}

TEST (ReadMessageHeader, PeerClosedCountsAsTimeOut)
{
  SyslogCapture log;
  SocketPair pair;
  pair.close_peer ();
  guint8 h[8];
  const auto start = Clock::now ();
  // The failing read counts as an attempt without data and so ends in the same warning as silence.
  // A closed peer is noticed at once, so three attempts of 1000 ms take less than half a second in
  // all.
  EXPECT_FALSE (read_message_header (pair.local (), h, 1000, 2));
  EXPECT_LT (ms_since (start), 500);
  EXPECT_EQ (log.count_containing ("Timed out when reading header"), 1u);
}

// The peer sends one piece in the middle of each 300 ms attempt.
void send_pieces (ScriptedPeer &peer, int pieces)
{
  // The first pause is half an attempt and the others a whole one, so the pieces come at 150, 450,
  // 750 and 1050 ms and so on. This keeps 150 ms of slack to both edges of an attempt on a slow
  // machine.
  for (int i = 0; i < pieces; ++i)
    peer.sleep (i == 0 ? 150 : 300).send ({ static_cast<unsigned char> (0x10 + i) });
}

TEST (ReadMessageData, RetriesGatherPiecesOnePerAttempt)
{
  SyslogCapture log;
  SocketPair pair;
  ScriptedPeer peer;
  send_pieces (peer, 4);
  peer.start (pair.release_peer ());
  guint8 buffer[4];
  // 3 retries make four attempts, one for each piece; the last piece comes at 1050 ms, before the
  // end at 1200 ms. Each attempt has to continue behind the bytes already gathered, otherwise a
  // piece would overwrite the one before.
  EXPECT_EQ (read_message_data (pair.local (), buffer, 4, 300, 3), 4);
  EXPECT_EQ (to_hex (buffer, 4), "10 11 12 13");
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST (ReadMessageData, TooFewAttemptsFailWithWarning)
{
  SyslogCapture log;
  SocketPair pair;
  ScriptedPeer peer;
  send_pieces (peer, 5);
  peer.start (pair.release_peer ());
  guint8 buffer[5];
  // The fifth piece comes at 1350 ms, after the four attempts have ended at 1200 ms. With retries
  // asked for, a shortfall gives -1 and a warning, not the count of four.
  EXPECT_EQ (read_message_data (pair.local (), buffer, 5, 300, 3), -1);
  EXPECT_EQ (log.count (LOG_WARNING, "read_message_data, Timed out when reading message data"), 1u)
      << log.dump ();
}

TEST (ReadMessageData, NoRetriesReturnsThePartialCount)
{
  SyslogCapture log;
  SocketPair pair;
  guint8 buffer[6];
  // Without retries the call hands on what one attempt gave: 0 on silence, 2 when two of six bytes
  // came, and no warning either way. The caller has to compare the count with the length it
  // wanted.
  EXPECT_EQ (read_message_data (pair.local (), buffer, 0, 300, 0), 0);
  EXPECT_EQ (read_message_data (pair.local (), buffer, 6, 200, 0), 0);
  put (pair.peer (), { 1, 2 });
  EXPECT_EQ (read_message_data (pair.local (), buffer, 6, 200, 0), 2);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

// ------------------------------------------------------------ close_fd and HMAC

TEST (CloseFd, ClosesAndClearsTheVariable)
{
  SyslogCapture log;
  EXPECT_EQ (close_fd (nullptr), -1);
  // A variable that already holds -1 counts as closed and gives 0. Since a successful close leaves
  // -1 behind, closing the same variable twice does no harm.
  gint closed = -1;
  EXPECT_EQ (close_fd (&closed), 0);
  EXPECT_EQ (closed, -1);
  // A duplicate gives a real descriptor to close without losing the standard error of the test
  // program.
  gint fd = dup (STDERR_FILENO);
  ASSERT_GE (fd, 0);
  EXPECT_EQ (close_fd (&fd), 0);
  EXPECT_EQ (fd, -1);
  EXPECT_TRUE (log.lines ().empty ());

  // A number that names no open descriptor: the failure is logged and
  // the variable is cleared all the same.
  gint stale = dup (STDERR_FILENO);
  close (stale);
  // The number is kept because close_fd overwrites the variable, while the log line names the old
  // value.
  const gint number = stale;
  EXPECT_EQ (close_fd (&stale), -1);
  EXPECT_EQ (stale, -1);
  EXPECT_EQ (log.count (LOG_ERR, fd_text ("close_fd fd:", number) + ", failed: Bad file descriptor"),
             1u)
      << log.dump ();
}

Bytes repeat (unsigned char value, size_t count) { return Bytes (count, value); }
// The terminating zero is left out; it would count as data or key and change the digest.
Bytes text (const char *s) { return Bytes (s, s + strlen (s)); }

TEST (HmacSha1, Rfc2202TestVectors)
{
  struct Case {
    Bytes key, data;
    const char *digest;
  };
  Bytes key4;
  for (unsigned char i = 1; i <= 25; ++i)
    key4.push_back (i);
  // The 80-byte keys are longer than the 64-byte block of SHA-1, so HMAC hashes them first; the
  // shorter keys are padded instead. The last data text is longer than a block too. The rows thus
  // take each of these ways through the algorithm.
  const Case cases[] = {
    { repeat (0x0b, 20), text ("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00" },
    { text ("Jefe"), text ("what do ya want for nothing?"),
      "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
    { repeat (0xaa, 20), repeat (0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3" },
    { key4, repeat (0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da" },
    { repeat (0x0c, 20), text ("Test With Truncation"),
      "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04" },
    { repeat (0xaa, 80), text ("Test Using Larger Than Block-Size Key - Hash Key First"),
      "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
    { repeat (0xaa, 80),
      text ("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
      "e8e99d0f45237d786d6bbaa7965c7808bbff1a91" },
  };
  int number = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE (number++);
    guint8 digest[64];
    guint length = 0;
    // The function returns the buffer it was given, not storage of its own, and reports the length
    // separately. The buffer here is larger than the 20 bytes that a SHA-1 digest needs.
    EXPECT_EQ (hmac_sha1 (c.key.data (), static_cast<guint> (c.key.size ()), c.data.data (),
                          static_cast<guint> (c.data.size ()), digest, &length),
               digest);
    EXPECT_EQ (length, 20u);
    std::string hex = to_hex (digest, 20);
    // to_hex puts a space between the bytes, the expected texts have none.
    hex.erase (std::remove (hex.begin (), hex.end (), ' '), hex.end ());
    EXPECT_EQ (hex, c.digest);
  }
}

TEST (HmacSha1, EmptyKeyAndEmptyData)
{
  guint8 digest[20];
  guint length = 0;
  const guint8 nothing[1] = { 0 };
  EXPECT_EQ (hmac_sha1 (nothing, 0, nothing, 0, digest, &length), digest);
  EXPECT_EQ (length, 20u);
  EXPECT_EQ (to_hex (digest, 20), "fb db 1d 1b 18 aa 6c 08 32 4b 7d 64 b7 1f b7 63 70 69 0e 1d");
  // Cleared first, so that the comparison after the second call cannot pass on the result of the
  // first. Null pointers with length zero have to give the same digest as empty but valid ones.
  memset (digest, 0, sizeof digest);
  EXPECT_EQ (hmac_sha1 (nullptr, 0, nullptr, 0, digest, &length), digest);
  EXPECT_EQ (to_hex (digest, 20), "fb db 1d 1b 18 aa 6c 08 32 4b 7d 64 b7 1f b7 63 70 69 0e 1d");
}

// ------------------------------------------------------------ connection messages

TEST (ConnectionMessages, SendersWriteTheirFrames)
{
  const Bytes challenge = pattern (64, 0x40);
  const Bytes digest = pattern (20, 0xa0);
  // Some senders report success as 0 and others as TRUE. Each lambda turns its sender's convention
  // into one bool, so that the loop can treat them alike; mixing the two up would read a failure
  // as success.
  struct Case {
    const char *name;
    std::function<bool (int)> send;
    std::string wire;
  };
  // Each expected text is the whole frame: 00 40 announces the 64 bytes of a challenge and 00 14
  // the 20 of a digest. A challenge goes out with status 0 and is dropped, length included, with
  // status 1. A link request with length 20 but no digest sends the bare header, still announcing
  // 20 bytes.
  const Case cases[] = {
    { "connect request", [] (int fd) { return send_connect_req (fd) == 0; },
      "00 00 01 05 00 00 00 00" },
    { "connect response with challenge",
      [&] (int fd) { return send_connect_resp (fd, 0, challenge.data ()) == TRUE; },
      "00 00 01 06 00 40 00 00 " + to_hex (challenge) },
    { "connect response refusing", [] (int fd) { return send_connect_resp (fd, 4, nullptr) == TRUE; },
      "00 00 01 06 00 00 04 00" },
    { "connect response failing drops the challenge",
      [&] (int fd) { return send_connect_resp (fd, 1, challenge.data ()) == TRUE; },
      "00 00 01 06 00 00 01 00" },
    { "connect response without challenge",
      [] (int fd) { return send_connect_resp (fd, 0, nullptr) == TRUE; },
      "00 00 01 06 00 00 00 00" },
    { "link request with digest",
      [&] (int fd) { return send_link_req (fd, 20, digest.data ()) == 0; },
      "00 00 01 07 00 14 00 00 " + to_hex (digest) },
    { "link request without digest", [] (int fd) { return send_link_req (fd, 0, nullptr) == 0; },
      "00 00 01 07 00 00 00 00" },
    { "link request announcing a digest it lacks",
      [] (int fd) { return send_link_req (fd, 20, nullptr) == 0; }, "00 00 01 07 00 14 00 00" },
    { "link response success", [] (int fd) { return send_link_resp (fd, 0) == TRUE; },
      "00 00 01 08 00 00 00 00" },
    { "link response refusing", [] (int fd) { return send_link_resp (fd, 2) == TRUE; },
      "00 00 01 08 00 00 02 00" },
    { "configuration request without record",
      [] (int fd) { return send_config_req (fd, nullptr) == 0; }, "00 00 01 04 00 00 00 00" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    SocketPair pair;
    EXPECT_TRUE (c.send (pair.local ()));
    EXPECT_EQ (waiting_hex (pair.peer ()), c.wire);
  }
}

TEST (ConnectionMessages, SendersReportAClosedConnection)
{
  SocketPair pair;
  pair.close_peer ();
  const guint8 digest[20] = {};
  // The result on failure depends on the sender: the requests return MSG_STATUS_FAILED, the two
  // responses FALSE. A test for a nonzero result would therefore mean opposite things for the two
  // groups.
  EXPECT_EQ (send_connect_req (pair.local ()), MSG_STATUS_FAILED);
  EXPECT_FALSE (send_connect_resp (pair.local (), 0, nullptr));
  EXPECT_EQ (send_link_req (pair.local (), 20, digest), MSG_STATUS_FAILED);
  EXPECT_FALSE (send_link_resp (pair.local (), 0));
  EXPECT_EQ (send_config_req (pair.local (), nullptr), MSG_STATUS_FAILED);
}

TEST (ConnectionMessages, PayloadsTheLengthCannotAnnounceAreNotSent)
{
  SyslogCapture log;
  SocketPair pair;
  const Bytes big (65536, 0x22);
  // 65535 is the most that the two length bytes can announce. 65536 would be stored as 0, and the
  // receiver would take the payload for the next headers. The call has to refuse before it sends
  // even the header, as the empty peer end shows further down.
  EXPECT_EQ (send_link_req (pair.local (), 65536, big.data ()), MSG_STATUS_FAILED);
  const std::string long_mode (70000, 'A');
  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  // The field is a plain gchar pointer, hence the cast. The string belongs to the test and the
  // record lives on the stack, so this record must not go to ptz_port_config_deallocate.
  coax.port_mode = const_cast<gchar *> (long_mode.c_str ());
  // The record would take 4 bytes for the type, 4 for the length of the string and 70000 for the
  // string, the 70008 of the log line. The status is MSG_STATUS_CONFIG_FAILED here, not the
  // general failure of send_link_req.
  EXPECT_EQ (send_config_req (pair.local (), &coax), MSG_STATUS_CONFIG_FAILED);
  EXPECT_EQ (waiting_hex (pair.peer ()), "");
  EXPECT_EQ (log.count (LOG_ERR, "send_link_req: payload of 65536 bytes does not fit a message"), 1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "send_config_req: record of 70008 bytes does not fit a message"),
             1u);
  EXPECT_EQ (log.lines ().size (), 2u);
}

TEST (ConnectionMessages, ConfigRequestCarriesTheSerialisedRecord)
{
  SocketPair pair;
  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  coax.port_mode = const_cast<gchar *> ("PAL");
  // The frame announces 00 0b, eleven bytes: four for the type, four for the string length 3 and
  // the three letters 50 41 4c without a terminating zero.
  EXPECT_EQ (send_config_req (pair.local (), &coax), MSG_STATUS_OK);
  EXPECT_EQ (waiting_hex (pair.peer ()),
             "00 00 01 04 00 0b 00 00 00 00 00 02 00 00 00 03 50 41 4c");
  // A zeroed record is still a record: it goes out as its four type bytes, length 4. A null record
  // sends a frame of length 0 instead.
  PTZPortConfig none {};
  EXPECT_EQ (send_config_req (pair.local (), &none), MSG_STATUS_OK);
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 04 00 04 00 00 00 00 00 00");
}

TEST (ConnectionMessages, ConfigRequestOfUnknownTypeIsNotSent)
{
  SyslogCapture log;
  SocketPair pair;
  PTZPortConfig odd {};
  // The serialiser does not know this type, so there is nothing to send. The call has to stop
  // before the header; a header without its record would leave the receiver waiting for a payload.
  odd.type = 7;
  EXPECT_EQ (send_config_req (pair.local (), &odd), MSG_STATUS_CONFIG_FAILED);
  EXPECT_EQ (waiting_hex (pair.peer ()), "");
  EXPECT_EQ (log.count (LOG_ERR, "Unknown PTZPortConfigType: 7"), 1u) << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "ptz_port_config_serialize: PTZPortConfigType 7 - not implemented"),
             1u);
}

TEST (ConnectionMessages, ConfigRequestRoundTrip)
{
  SocketPair pair;
  // The values are chosen to differ where fields lie close together, such as 7 data bits with 2
  // stop bits, and RTS/CTS on with XON/XOFF off. Two fields swapped between writing and reading
  // would then show up below.
  PTZPortConfig serial = ptztest::serial_record ({ .mode = "RS485",
                                                   .baud = 19200,
                                                   .data_bits = 7,
                                                   .stop_bits = 2,
                                                   .parity = "Even",
                                                   .rtscts = 1,
                                                   .termination = 1 });
  ASSERT_EQ (send_config_req (pair.peer (), &serial), MSG_STATUS_OK);
  // The record returned is newly allocated, strings included, and belongs to the caller, who frees
  // it with ptz_port_config_deallocate.
  PTZPortConfig *got = get_config_req (pair.local (), 1000);
  ASSERT_NE (got, nullptr);
  EXPECT_EQ (got->type, PTZ_PORT_CONFIG_SERIAL);
  EXPECT_STREQ (got->port_mode, "RS485");
  EXPECT_EQ (got->baud_rate, 19200);
  EXPECT_EQ (got->data_bits, 7);
  EXPECT_EQ (got->stop_bits, 2);
  EXPECT_STREQ (got->parity, "Even");
  EXPECT_EQ (got->flow_control_rtscts, 1);
  EXPECT_EQ (got->flow_control_xonxoff, 0);
  EXPECT_EQ (got->bias, 0);
  EXPECT_EQ (got->termination, 1);
  ptz_port_config_deallocate (got);
}

TEST (ConnectionMessages, GetConfigRequestRefusesOtherMessages)
{
  SyslogCapture log;
  struct Case {
    const char *name;
    Bytes wire;
  };
  // Each row fails at another step: payload length, type, version, header size, payload size or
  // the contents of the record. The last one arrives whole, but its string announces 9 bytes and
  // brings one, so the parser has to check inner lengths against the record. A frame of length 0
  // is refused although send_config_req can send one.
  const Case cases[] = {
    { "empty configuration", header (MSG_CONFIG_REQ, 0) },
    { "other type", message (MSG_SERIAL_DATA, from_hex ("00 00 00 00")) },
    { "other version", Bytes { 0, 1, 1, 4, 0, 4, 0, 0, 0, 0, 0, 0 } },
    { "short header", Bytes { 0, 0, 1, 4 } },
    { "short payload", header (MSG_CONFIG_REQ, 11) + from_hex ("00 00 00 02 00") },
    { "truncated record", message (MSG_CONFIG_REQ, from_hex ("00 00 00 02 00 00 00 09 41")) },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    SocketPair pair;
    put (pair.peer (), c.wire);
    // With the peer closed the incomplete rows fail as soon as the waiting bytes are used up,
    // which the limit of 500 ms relies on. The bytes sent before stay readable after the close.
    pair.close_peer ();
    const auto start = Clock::now ();
    EXPECT_EQ (get_config_req (pair.local (), 1000), nullptr);
    EXPECT_LT (ms_since (start), 500);
  }
}

TEST (ConnectionMessages, GetConnectRequest)
{
  SyslogCapture log;
  struct Case {
    Bytes wire;
    gint status;
  };
  // A wrong version gets a status of its own, so that a server can tell such a client from one
  // that sent the wrong message or too few bytes; those two both give MSG_STATUS_FAILED.
  const Case cases[] = {
    { header (MSG_CONNECT_REQ, 0), MSG_STATUS_OK },
    { header (MSG_LINK_REQ, 0), MSG_STATUS_FAILED },
    { Bytes { 0, 1, 1, 5, 0, 0, 0, 0 }, MSG_STATUS_VERSION_MISMATCH },
    { Bytes { 0, 0, 1 }, MSG_STATUS_FAILED },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (to_hex (c.wire));
    SocketPair pair;
    put (pair.peer (), c.wire);
    pair.close_peer ();
    EXPECT_EQ (get_connect_req (pair.local ()), c.status);
  }
  EXPECT_EQ (log.count (LOG_ERR, "check_message_version failed, got 0.1.1, expected 0.0.1"), 1u);
}

TEST (ConnectionMessages, GetConnectRequestWaitsFourSeconds)
{
  SocketPair pair;
  ScriptedPeer peer;
  peer.sleep (3000).send (header (MSG_CONNECT_REQ, 0));
  peer.start (pair.release_peer ());
  // The function takes no time-out from its caller. A request that comes three seconds after the
  // start must still be accepted, so shortening the built-in wait to that or less would break slow
  // clients.
  EXPECT_EQ (get_connect_req (pair.local ()), MSG_STATUS_OK);
}

TEST (ConnectionMessages, GetConnectResponseOutcomes)
{
  SyslogCapture log;
  const Bytes challenge = pattern (64, 1);
  struct Case {
    const char *name;
    Bytes wire;
    bool challenge_pointers;
    gint status;
    // What remains on the socket afterwards. It shows how far the call read before it decided,
    // which matters to a caller who wants to go on using the connection.
    std::string left_over;
  };
  // The first row offers a challenge that the caller cannot take, and the fifth one of 32 bytes
  // instead of 64. Both give MSG_STATUS_AUTH_FAILED with the payload unread. In the third row the
  // server's own status 4 is handed on as it is, and its two payload bytes stay behind. In the
  // last two rejections with a log line, the type or the version is at fault.
  const Case cases[] = {
    { "challenge without pointers", message (MSG_CONNECT_RESP, challenge), false,
      MSG_STATUS_AUTH_FAILED, to_hex (challenge) },
    { "empty answer", header (MSG_CONNECT_RESP, 0), true, MSG_STATUS_OK, "" },
    { "refusal with status 4", header (MSG_CONNECT_RESP, 2, 4) + Bytes { 9, 9 }, true, 4, "09 09" },
    { "other message", header (MSG_LINK_RESP, 0), true, MSG_STATUS_FAILED, "" },
    { "32-byte challenge", message (MSG_CONNECT_RESP, pattern (32, 0)), true,
      MSG_STATUS_AUTH_FAILED, to_hex (pattern (32, 0)) },
    { "other version", Bytes { 0, 0, 2, 6, 0, 0, 0, 0 }, true, MSG_STATUS_VERSION_MISMATCH, "" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    SocketPair pair;
    put (pair.peer (), c.wire);
    guint8 *got = nullptr;
    // An arbitrary start value: still 77 afterwards means that the call left the variable alone.
    // In none of these rows may the pointer or the length be written.
    guint length = 77;
    EXPECT_EQ (get_connect_resp (pair.local (), c.challenge_pointers ? &got : nullptr,
                                 c.challenge_pointers ? &length : nullptr, 0),
               c.status);
    EXPECT_EQ (got, nullptr);
    EXPECT_EQ (length, 77u);
    EXPECT_EQ (waiting_hex (pair.local ()), c.left_over);
  }
  EXPECT_EQ (log.count (LOG_ERR, "get_connect_resp: Got unexpected message=8"), 1u) << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "check_message_version failed, got 0.0.2, expected 0.0.1"), 1u);
  EXPECT_EQ (log.lines ().size (), 2u);
}

TEST (ConnectionMessages, GetConnectResponseTakesTheChallenge)
{
  SocketPair pair;
  ScriptedPeer peer;
  const Bytes challenge = pattern (64, 0x80);
  // The wire has 72 bytes. The first 40 hold the header and 32 bytes of the challenge, the other
  // 32 follow after 1300 ms. An attempt takes about a second, so they come during the one retry
  // and have to be joined to the first half.
  const Bytes wire = message (MSG_CONNECT_RESP, challenge);
  // The challenge arrives in two pieces, the second one on a retry.
  peer.send (Bytes (wire.begin (), wire.begin () + 40)).sleep (1300)
      .send (Bytes (wire.begin () + 40, wire.end ()));
  peer.start (pair.release_peer ());
  guint8 *got = nullptr;
  guint length = 0;
  EXPECT_EQ (get_connect_resp (pair.local (), &got, &length, 1), MSG_STATUS_OK);
  ASSERT_NE (got, nullptr);
  EXPECT_EQ (length, 64u);
  EXPECT_EQ (to_hex (got, 64), to_hex (challenge));
  g_free (got);
}

TEST (ConnectionMessages, GetConnectResponseTruncatedChallenge)
{
  SocketPair pair;
  put (pair.peer (), header (MSG_CONNECT_RESP, 64) + pattern (10, 0));
  pair.close_peer ();
  guint8 *got = nullptr;
  guint length = 0;
  EXPECT_EQ (get_connect_resp (pair.local (), &got, &length, 2), MSG_STATUS_FAILED);
  EXPECT_NE (got, nullptr); // handed over even on failure
  // The length stays 0 although the pointer was set. A caller therefore has to free the buffer
  // whatever the status says, and must not take a pointer that is not null as proof of a complete
  // challenge.
  EXPECT_EQ (length, 0u);
  g_free (got);
}

TEST (ConnectionMessages, GetConnectResponseOnSilentServer)
{
  SocketPair pair;
  const auto start = Clock::now ();
  // Both pointers may be null when no challenge is expected. The retry count 0 leaves a single
  // attempt, which lasts at least a second.
  EXPECT_EQ (get_connect_resp (pair.local (), nullptr, nullptr, 0), MSG_STATUS_FAILED);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 1000);
  EXPECT_LT (elapsed, 3000);
}

TEST (ConnectionMessages, GetLinkRequestOutcomes)
{
  SyslogCapture log;
  const Bytes digest = pattern (20, 0x30);
  struct Case {
    const char *name;
    Bytes wire;
    guint expected;
    gint status;
    std::string digest;
    std::string left_over;
  };
  // 276 is 256 + 20, so its low length byte equals that of a correct digest; a check of one byte
  // alone would let it pass. With an expected length of 0 the request is accepted, but the digest
  // is neither stored nor taken off the socket. A digest that breaks off after five bytes is
  // consumed and gives no buffer.
  const Case cases[] = {
    { "digest", message (MSG_LINK_REQ, digest), 20, MSG_STATUS_OK, to_hex (digest), "" },
    { "nothing expected", message (MSG_LINK_REQ, digest), 0, MSG_STATUS_OK, "", to_hex (digest) },
    { "length 276", header (MSG_LINK_REQ, 276) + digest, 20, MSG_STATUS_AUTH_FAILED, "",
      to_hex (digest) },
    { "short digest", header (MSG_LINK_REQ, 20) + pattern (5, 0), 20, MSG_STATUS_AUTH_FAILED, "",
      "" },
    { "other type", message (MSG_CONNECT_REQ, {}), 20, MSG_STATUS_FAILED, "", "" },
    { "other version", Bytes { 1, 0, 1, 7, 0, 0, 0, 0 }, 20, MSG_STATUS_VERSION_MISMATCH, "", "" },
    { "short header", Bytes { 0, 0, 1, 7 }, 20, MSG_STATUS_FAILED, "", "" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    SocketPair pair;
    put (pair.peer (), c.wire);
    pair.close_peer ();
    guint8 *got = nullptr;
    EXPECT_EQ (get_link_req (pair.local (), &got, c.expected), c.status);
    EXPECT_EQ (got ? to_hex (got, c.expected) : "", c.digest);
    g_free (got);
    EXPECT_EQ (waiting_hex (pair.local ()), c.left_over);
  }

  SocketPair pair;
  put (pair.peer (), message (MSG_LINK_REQ, digest));
  // Without a place for the digest the call refuses before it reads anything: all 28 bytes, header
  // and digest, are still waiting afterwards.
  EXPECT_EQ (get_link_req (pair.local (), nullptr, 20), MSG_STATUS_FAILED);
  EXPECT_EQ (waiting_hex (pair.local ()), to_hex (message (MSG_LINK_REQ, digest)));
}

TEST (ConnectionMessages, GetLinkResponseOutcomes)
{
  struct Case {
    Bytes wire;
    gint status;
  };
  // A status in a valid answer is returned unchanged, whatever its value. The other rows show what
  // the function adds itself: MSG_STATUS_FAILED for the wrong type or no answer,
  // MSG_STATUS_VERSION_MISMATCH for a header of version 0.0.0.
  const Case cases[] = {
    { header (MSG_LINK_RESP, 0), 0 },
    { header (MSG_LINK_RESP, 0, 2), 2 },
    { header (MSG_LINK_RESP, 0, 5), 5 },
    { header (MSG_CONNECT_RESP, 0), MSG_STATUS_FAILED },
    { Bytes { 0, 0, 0, 8, 0, 0, 0, 0 }, MSG_STATUS_VERSION_MISMATCH },
    { Bytes {}, MSG_STATUS_FAILED },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (to_hex (c.wire));
    SocketPair pair;
    put (pair.peer (), c.wire);
    pair.close_peer ();
    EXPECT_EQ (get_link_resp (pair.local (), 2), c.status);
  }
}

// The whole connection of a remote port and its server over a Unix
// socket: connect, challenge, digest, link, configuration.
TEST (ConnectionMessages, HandshakeBetweenClientAndServer)
{
  ptztest::TempDir dir;
  const std::string path = dir.file ("server.sock");
  const int listener = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The copy leaves out the last byte of sun_path, and the structure was zeroed before, so the
  // path ends with a zero in any case.
  strncpy (address.sun_path, path.c_str (), sizeof address.sun_path - 1);
  ASSERT_EQ (bind (listener, reinterpret_cast<sockaddr *> (&address), sizeof address), 0);
  // The socket has to listen before the client connects. The connection then waits in the queue,
  // whether or not the server thread has reached its accept.
  ASSERT_EQ (listen (listener, 1), 0);

  const guint8 key[] = "shared secret";
  // Leaves out the terminating zero of the literal. Both sides have to use the same length, or
  // their digests would differ.
  const guint key_length = sizeof key - 1;
  // A value that is not expected from get_link_req, so the check at the end also fails if the
  // server thread gave up before that call.
  gint server_result = -100;
  PTZPortConfig *server_config = nullptr;
  std::thread server ([&] {
    // On Linux an accepted socket does not inherit the non-blocking mode of the listener, so it is
    // asked for here. The protocol functions do their own waiting with time-outs.
    gint fd = accept4 (listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (get_connect_req (fd) != 0)
      return;
    guint8 *challenge = nullptr;
    guint challenge_length = 0;
    create_challenge (&challenge, &challenge_length);
    send_connect_resp (fd, 0, challenge);
    guint8 *digest = nullptr;
    server_result = get_link_req (fd, &digest, 20);
    guint8 *expected = nullptr;
    guint expected_length = 0;
    // The server computes the digest from its own copy of the key and the challenge it has just
    // sent. The key itself does not cross the connection.
    create_digest (key, key_length, challenge, challenge_length, &expected, &expected_length);
    // The order matters: memcmp runs just when the link request succeeded, because digest may
    // still be null after a failure.
    const bool match = server_result == 0 && memcmp (digest, expected, 20) == 0;
    send_link_resp (fd, match ? 0 : 2);
    server_config = get_config_req (fd, 2000);
    g_free (digest);
    g_free (expected);
    g_free (challenge);
    close_fd (&fd);
  });

  gint fd = socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ (connect (fd, reinterpret_cast<sockaddr *> (&address), sizeof address), 0);
  EXPECT_EQ (send_connect_req (fd), 0);
  guint8 *challenge = nullptr;
  guint challenge_length = 0;
  EXPECT_EQ (get_connect_resp (fd, &challenge, &challenge_length, 3), 0);
  // The digest below covers the whole challenge, so a wrong length would make the two sides
  // disagree.
  ASSERT_EQ (challenge_length, 64u);
  guint8 *digest = nullptr;
  guint digest_length = 0;
  EXPECT_TRUE (create_digest (key, key_length, challenge, challenge_length, &digest, &digest_length));
  EXPECT_EQ (send_link_req (fd, digest_length, digest), 0);
  EXPECT_EQ (get_link_resp (fd, 3), 0);
  PTZPortConfig coax {};
  coax.type = PTZ_PORT_CONFIG_COAX;
  coax.port_mode = const_cast<gchar *> ("NTSC");
  EXPECT_EQ (send_config_req (fd, &coax), 0);
  // The thread writes server_result and server_config through references. Joining it first makes
  // both values complete and visible here, and keeps the captured variables alive for as long as
  // the thread uses them.
  server.join ();
  EXPECT_EQ (server_result, 0);
  ASSERT_NE (server_config, nullptr);
  EXPECT_EQ (server_config->type, PTZ_PORT_CONFIG_COAX);
  EXPECT_STREQ (server_config->port_mode, "NTSC");
  ptz_port_config_deallocate (server_config);
  g_free (challenge);
  g_free (digest);
  close_fd (&fd);
  close (listener);
}

// ------------------------------------------------------------ challenge and digest

TEST (Authentication, ChallengesAreFreshSixtyFourBytes)
{
  guint8 *first = nullptr;
  guint8 *second = nullptr;
  guint length = 0;
  ASSERT_TRUE (create_challenge (&first, &length));
  EXPECT_EQ (length, 64u);
  // Reset so that the second call has to set the length itself.
  length = 0;
  ASSERT_TRUE (create_challenge (&second, &length));
  EXPECT_EQ (length, 64u);
  // Two honest draws of 64 random bytes agree with a chance of 1 in 2 to the power of 512, so
  // equality would mean that the challenge is constant or reused. An answer recorded earlier would
  // then fit again.
  EXPECT_NE (memcmp (first, second, 64), 0);
  g_free (first);
  g_free (second);

  SyslogCapture log;
  guint8 *unused = nullptr;
  // Both output pointers are required. When one is missing the other output stays as it was, so
  // there is nothing to free after a refusal.
  EXPECT_FALSE (create_challenge (nullptr, &length));
  EXPECT_FALSE (create_challenge (&unused, nullptr));
  EXPECT_EQ (unused, nullptr);
  EXPECT_EQ (log.count (LOG_ERR, "create_challenge invalid input"), 2u) << log.dump ();
}

// No challenge without the system's random bytes: the generator's failure
// fails the call instead of giving bytes that could be predicted.
TEST (Authentication, NoChallengeWithoutRandomBytes)
{
  SyslogCapture log;
  guint8 *challenge = nullptr;
  guint length = 0;
  {
    // The inner block ends the forced failure before the successful calls further down.
    FailingRandomBytes failing;
    EXPECT_FALSE (create_challenge (&challenge, &length));
  }
  // The buffer is not handed out on failure, unlike in get_connect_resp, so the caller has nothing
  // to free.
  EXPECT_EQ (challenge, nullptr);
  EXPECT_EQ (length, 0u);
  EXPECT_EQ (log.count_containing ("create_challenge: no random bytes for a challenge"), 1u)
      << log.dump ();
  // Out of descriptors the system's generator still gives fresh bytes.
  guint8 *first = nullptr;
  guint8 *second = nullptr;
  {
    ptztest::NoFreeDescriptors exhausted;
    ASSERT_TRUE (create_challenge (&first, &length));
    ASSERT_TRUE (create_challenge (&second, &length));
  }
  EXPECT_NE (memcmp (first, second, 64), 0);
  g_free (first);
  g_free (second);
}

TEST (Authentication, DigestIsHmacSha1OfTheChallenge)
{
  const Bytes key = pattern (10, 0x61);
  const Bytes challenge = pattern (64, 0x07);
  guint8 *digest = nullptr;
  guint length = 0;
  ASSERT_TRUE (create_digest (key.data (), 10, challenge.data (), 64, &digest, &length));
  EXPECT_EQ (length, 20u);
  unsigned char reference[EVP_MAX_MD_SIZE];
  unsigned int reference_length = 0;
  // The reference comes straight from OpenSSL, with the key as the key and the challenge as the
  // data. Swapping the two in create_digest would give another digest and fail here.
  HMAC (EVP_sha1 (), key.data (), 10, challenge.data (), 64, reference, &reference_length);
  ASSERT_EQ (reference_length, 20u);
  EXPECT_EQ (to_hex (digest, 20), to_hex (reference, 20));
  g_free (digest);

  SyslogCapture log;
  guint8 *unused = nullptr;
  // Each call leaves out one required pointer: key, challenge, digest, length. All four are
  // refused with the same line, and no buffer is handed out.
  EXPECT_FALSE (create_digest (nullptr, 10, challenge.data (), 64, &unused, &length));
  EXPECT_FALSE (create_digest (key.data (), 10, nullptr, 64, &unused, &length));
  EXPECT_FALSE (create_digest (key.data (), 10, challenge.data (), 64, nullptr, &length));
  EXPECT_FALSE (create_digest (key.data (), 10, challenge.data (), 64, &unused, nullptr));
  EXPECT_EQ (unused, nullptr);
  EXPECT_EQ (log.count (LOG_ERR, "create_digest invalid input"), 4u) << log.dump ();
}

// ------------------------------------------------------------ lock handshake

TEST (LockMessages, SendersWriteTheirFrames)
{
  SocketPair pair;
  EXPECT_EQ (send_lock_req (pair.local (), 1, 1000), MSG_STATUS_OK);
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 02 00 00 00 01");
  EXPECT_EQ (send_lock_req (pair.local (), PTZ_PORT_LOCK_RELEASE, 1000), MSG_STATUS_OK);
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 02 00 00 00 03");
  EXPECT_TRUE (send_lock_resp (pair.local (), 1, 0));
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 03 00 00 00 01");
  // The arguments are lock type, then status, while the wire has status before lock type: 2 and 4
  // go out as 04 02. Two different values are used so that a mix-up would show.
  EXPECT_TRUE (send_lock_resp (pair.local (), 2, 4));
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 03 00 00 04 02");
  EXPECT_EQ (send_lock_req (-1, 1, 1000), MSG_STATUS_FAILED);
}

// What get_lock_resp left in its output parameters, copied out before the socket pair is gone.
// async_len goes both ways: bytes already in the buffer before the call, bytes in total after it.
// pending is the unread rest of a message whose header was read earlier.
struct LockAnswer {
  gint status = -1;
  guint async_len = 0;
  guint pending = 0;
  gboolean is_config = 2; // neither TRUE nor FALSE: shows whether it was written
  Bytes buffer;
};

// Sends WIRE, then runs get_lock_resp for lock type 1 with a 64-byte
// caller buffer holding FILL bytes (or with none when FILL is negative).
LockAnswer lock_answer (const Bytes &wire, int fill, guint pending = 0, guint retries = 0)
{
  SocketPair pair;
  put (pair.peer (), wire);
  LockAnswer answer;
  answer.pending = pending;
  // The filler shows which bytes the call wrote and where it stopped.
  answer.buffer = Bytes (64, 0xee);
  for (int i = 0; i < fill; ++i)
    answer.buffer[static_cast<size_t> (i)] = static_cast<unsigned char> (0xc0 + i);
  answer.async_len = fill < 0 ? 0 : static_cast<guint> (fill);
  // The peer end stays open during the call, so missing bytes show up as a time-out and not as a
  // closed connection. The size 64 is passed even when there is no buffer.
  answer.status = get_lock_resp (pair.local (), 1, fill < 0 ? nullptr : answer.buffer.data (), 64,
                                 fill < 0 ? nullptr : &answer.async_len, &answer.pending, retries,
                                 &answer.is_config);
  return answer;
}

TEST (LockMessages, AnswerAfterDataKeepsTheDataInTheCallerBuffer)
{
  struct Case {
    unsigned first_type, last_type;
    gboolean is_config;
  };
  const Case cases[] = { { MSG_CONFIG_REQ, MSG_ASYNC_DATA, FALSE },
                         { MSG_ASYNC_DATA, MSG_CONFIG_REQ, TRUE } };
  for (const auto &c : cases) {
    SyslogCapture log;
    const Bytes wire = message (c.first_type, pattern (10, 0x10))
                       + message (c.last_type, pattern (20, 0x40)) + header (MSG_LOCK_RESP, 0, 0, 1);
    // The buffer starts with 5 bytes and the messages add 10 and 20, which gives 35. The data goes
    // behind what the caller already had, in the order of arrival. is_config follows the last data
    // message: the two rows send the same pair of types in opposite order and expect opposite
    // answers.
    const LockAnswer answer = lock_answer (wire, 5);
    EXPECT_EQ (answer.status, MSG_STATUS_OK);
    EXPECT_EQ (answer.async_len, 35u);
    EXPECT_EQ (answer.is_config, c.is_config);
    // Compares one byte more than was stored; the trailing ee shows that nothing was written past
    // the data.
    EXPECT_EQ (to_hex (answer.buffer.data (), 36),
               "c0 c1 c2 c3 c4 " + to_hex (pattern (10, 0x10)) + " " + to_hex (pattern (20, 0x40))
                   + " ee");
    EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  }
}

TEST (LockMessages, AnswerWithoutCallerBufferThrowsDataAway)
{
  SyslogCapture log;
  const Bytes wire = message (MSG_ASYNC_DATA, pattern (10, 0)) + message (MSG_ASYNC_DATA, pattern (20, 0))
                     + header (MSG_LOCK_RESP, 0, 0, 1);
  // Without a caller buffer the 10 + 20 bytes still have to be read, or the lock answer behind
  // them could not be reached. They are counted for the warning and dropped, but is_config is set
  // all the same.
  const LockAnswer answer = lock_answer (wire, -1);
  EXPECT_EQ (answer.status, MSG_STATUS_OK);
  EXPECT_EQ (answer.is_config, FALSE);
  EXPECT_EQ (log.count (LOG_WARNING, "get_lock_resp: Throwing away 30 bytes of async data"), 1u)
      << log.dump ();
}

TEST (LockMessages, PlainAnswerLeavesEverythingAlone)
{
  SyslogCapture log;
  const LockAnswer answer = lock_answer (header (MSG_LOCK_RESP, 0, 0, 1), 0);
  EXPECT_EQ (answer.status, MSG_STATUS_OK);
  EXPECT_EQ (answer.async_len, 0u);
  // With no data message before the answer there is no type to report, so the flag keeps its start
  // value. Callers have to give it a meaningful value beforehand.
  EXPECT_EQ (answer.is_config, 2);
  EXPECT_TRUE (log.lines ().empty ());
}

TEST (LockMessages, AMessageThatWouldFillTheBufferIsRefused)
{
  struct Case {
    size_t length;
    gint status;
    guint async_len;
  };
  // The buffer holds 64 bytes, 5 of them in use. 5 + 59 = 64 would fill it and is refused; 5 + 58
  // = 63 is accepted. The last byte stored is then pattern value 57 at index 62, and index 63
  // stays free.
  const Case cases[] = { { 59, MSG_STATUS_FAILED, 5 }, { 58, MSG_STATUS_OK, 63 } };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.length);
    SyslogCapture log;
    const LockAnswer answer
        = lock_answer (message (MSG_ASYNC_DATA, pattern (c.length, 0)) + header (MSG_LOCK_RESP, 0, 0, 1), 5);
    EXPECT_EQ (answer.status, c.status);
    // After a refusal the length still says 5, and the check on index 62 shows that the message
    // was not stored.
    EXPECT_EQ (answer.async_len, c.async_len);
    EXPECT_EQ (answer.buffer[62], c.status == 0 ? 57 : 0xee);
    EXPECT_EQ (answer.buffer[63], 0xee); // never filled completely
    EXPECT_EQ (log.count (LOG_WARNING, "get_lock_resp: Async buffer full."),
               c.status == 0 ? 0u : 1u)
        << log.dump ();
  }
}

Bytes empty_messages (int count)
{
  Bytes out;
  for (int i = 0; i < count; ++i)
    out = out + header (MSG_ASYNC_DATA, 0);
  return out;
}

TEST (LockMessages, EmptyDataMessagesCannotKeepTheWaitGoing)
{
  struct Case {
    int fill;       // bytes in the caller's buffer of 64, -1 for none
    int empties;    // empty data messages before the answer
    gint status;
    guint async_len;
  };
  // Each empty message takes one byte of the room, so a peer that sends
  // nothing else ends the wait once the buffer counts as full.
  const Case cases[] = { { 5, 3, MSG_STATUS_OK, 15 },
                         { 5, 49, MSG_STATUS_OK, 15 },
                         { 5, 50, MSG_STATUS_FAILED, 5 },
                         { -1, 1014, MSG_STATUS_OK, 0 },
                         { -1, 1100, MSG_STATUS_FAILED, 0 } };
  // The 5 bytes in use and the 10 of the first message make 15. Another 49 empty messages raise
  // the count to 64, and the lock answer is still taken; a 50th finds the buffer full. The charge
  // is for counting alone: async_len stays at 15. Without a caller buffer the room is 1024 bytes,
  // so 10 + 1014 just passes and 1100 empties do not.
  for (const auto &c : cases) {
    SCOPED_TRACE (testing::Message () << c.fill << " " << c.empties);
    SyslogCapture log;
    const Bytes wire = message (MSG_ASYNC_DATA, pattern (10, 0)) + empty_messages (c.empties)
                       + header (MSG_LOCK_RESP, 0, 0, 1);
    const LockAnswer answer = lock_answer (wire, c.fill);
    EXPECT_EQ (answer.status, c.status);
    EXPECT_EQ (answer.async_len, c.async_len);
    EXPECT_EQ (log.count (LOG_WARNING, "get_lock_resp: Async buffer full."),
               c.status == 0 ? 0u : 1u)
        << log.dump ();
  }
}

TEST (LockMessages, ScratchBufferHoldsLessThan1024Bytes)
{
  struct Case {
    size_t second;
    gint status;
    const char *warning;
  };
  // The limit on the internal buffer works like the one on the caller's: 1000 + 23 = 1023 passes,
  // 1000 + 24 = 1024 would fill it and is refused.
  const Case cases[] = {
    { 23, MSG_STATUS_OK, "get_lock_resp: Throwing away 1023 bytes of async data" },
    { 24, MSG_STATUS_FAILED, "get_lock_resp: Async buffer full." },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.second);
    SyslogCapture log;
    const LockAnswer answer = lock_answer (message (MSG_ASYNC_DATA, pattern (1000, 0))
                                               + message (MSG_ASYNC_DATA, pattern (c.second, 0))
                                               + header (MSG_LOCK_RESP, 0, 0, 1),
                                           -1);
    EXPECT_EQ (answer.status, c.status);
    EXPECT_EQ (log.count (LOG_WARNING, c.warning), 1u) << log.dump ();
  }
}

TEST (LockMessages, RefusedAndMismatchedAnswers)
{
  struct Case {
    const char *name;
    Bytes wire;
    gint status;
    std::string warning;
  };
  // The caller asks for lock type 1. Type 0 in the answer counts as undefined and gets its own
  // line instead of the mismatch line. A refusal by the server returns its status, here 4. A wrong
  // version gives MSG_STATUS_FAILED, not the separate status that the connection calls use.
  const Case cases[] = {
    { "other lock type", header (MSG_LOCK_RESP, 0, 0, 2), MSG_STATUS_FAILED,
      "get_lock_resp, different lock types, req:1 rsp:2" },
    { "undefined lock type", header (MSG_LOCK_RESP, 0, 0, 0), MSG_STATUS_FAILED,
      "get_lock_resp: lock type undefined" },
    { "status 4", header (MSG_LOCK_RESP, 0, 4, 1), 4, "get_lock_resp: failed with message_status: 4" },
    { "other message", header (MSG_LINK_RESP, 0, 0, 1), MSG_STATUS_FAILED, "" },
    { "other version", Bytes { 0, 1, 1, 3, 0, 0, 0, 1 }, MSG_STATUS_FAILED,
      "check_message_version failed, got 0.1.1, expected 0.0.1" },
    { "data cut short", header (MSG_ASYNC_DATA, 10) + pattern (4, 0), MSG_STATUS_FAILED, "" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    SyslogCapture log;
    // A good data message of three bytes comes first, so each failure happens after data was
    // taken. The caller's length still has to read 5 and not 8: the new total is handed over on
    // success alone.
    const LockAnswer answer = lock_answer (message (MSG_ASYNC_DATA, pattern (3, 0)) + c.wire, 5);
    EXPECT_EQ (answer.status, c.status);
    EXPECT_EQ (answer.async_len, 5u); // not updated on failure
    EXPECT_EQ (log.lines ().size (), c.warning.empty () ? 0u : 1u) << log.dump ();
    if (!c.warning.empty ()) {
      EXPECT_EQ (log.lines ()[0].text, c.warning);
    }
  }
}

TEST (LockMessages, PendingPayloadIsFinishedFirst)
{
  SyslogCapture log;
  // Six bytes are still due from a message whose header was read before, so the wire starts with
  // bare payload. Taking it for a header would put the whole stream out of step. The total is 5 +
  // 6 = 11.
  const LockAnswer answer = lock_answer (pattern (6, 0x20) + header (MSG_LOCK_RESP, 0, 0, 1), 5, 6);
  EXPECT_EQ (answer.status, MSG_STATUS_OK);
  EXPECT_EQ (answer.pending, 0u);
  EXPECT_EQ (answer.async_len, 11u);
  EXPECT_EQ (answer.is_config, 2); // the header of that message was read elsewhere
  EXPECT_EQ (to_hex (answer.buffer.data () + 5, 6), to_hex (pattern (6, 0x20)));

  // The rest of a message is under the same limit: 5 + 59 = 64 would fill the buffer. pending
  // keeps its 59, so the caller still knows how much of the message is due.
  const LockAnswer full = lock_answer (pattern (59, 0) + header (MSG_LOCK_RESP, 0, 0, 1), 5, 59);
  EXPECT_EQ (full.status, MSG_STATUS_FAILED);
  EXPECT_EQ (full.pending, 59u);
  EXPECT_EQ (log.count (LOG_WARNING, "get_lock_resp: Async buffer full."), 1u);

  // Just three of the six bytes arrive. The call fails and pending stays at 6; it is not counted
  // down by the part that came.
  const LockAnswer cut = lock_answer (pattern (3, 0), 5, 6);
  EXPECT_EQ (cut.status, MSG_STATUS_FAILED);
  EXPECT_EQ (cut.pending, 6u);
}

TEST (LockMessages, CallerFillBeyondItsSizeIsTreatedAsFull)
{
  SyslogCapture log;
  SocketPair pair;
  put (pair.peer (), message (MSG_ASYNC_DATA, {}) + header (MSG_LOCK_RESP, 0, 0, 1));
  guint8 buffer[16];
  // Room computed as 16 - 40 in unsigned arithmetic would come out as a huge number and let data
  // be written past the buffer. Even an empty message has to be refused here, and the length stays
  // as the caller gave it.
  guint async_len = 40; // more than the buffer holds
  guint pending = 0;
  EXPECT_EQ (get_lock_resp (pair.local (), 1, buffer, sizeof buffer, &async_len, &pending, 0,
                            nullptr),
             MSG_STATUS_FAILED);
  EXPECT_EQ (async_len, 40u);
  EXPECT_EQ (log.count (LOG_WARNING, "get_lock_resp: Async buffer full."), 1u);
}

TEST (LockMessages, SilentServerFailsAfterEveryRetry)
{
  SyslogCapture log;
  SocketPair pair;
  guint pending = 0;
  const auto start = Clock::now ();
  // One retry makes two attempts of about a second each, hence at least 2000 ms. The buffer, its
  // length and the flag may all be null.
  EXPECT_EQ (get_lock_resp (pair.local (), 1, nullptr, 0, nullptr, &pending, 1, nullptr),
             MSG_STATUS_FAILED);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 2000);
  EXPECT_LT (elapsed, 5000);
  EXPECT_EQ (log.count_containing ("Timed out when reading header"), 1u);
}

TEST (LockMessages, AnswerArrivingBetweenDataMessages)
{
  SocketPair pair;
  ScriptedPeer peer;
  peer.expect (8)
      .sleep (200)
      .send (message (MSG_ASYNC_DATA, pattern (4, 1)))
      .sleep (200)
      .send (header (MSG_LOCK_RESP, 0, 0, 1));
  peer.start (pair.release_peer ());
  // The request has to go first: the script expects its eight bytes before it sends the data
  // message and then the answer.
  ASSERT_EQ (send_lock_req (pair.local (), 1, 1000), MSG_STATUS_OK);
  guint8 buffer[32];
  guint async_len = 0;
  guint pending = 0;
  EXPECT_EQ (get_lock_resp (pair.local (), 1, buffer, sizeof buffer, &async_len, &pending, 2,
                            nullptr),
             MSG_STATUS_OK);
  EXPECT_EQ (async_len, 4u);
  EXPECT_EQ (to_hex (buffer, 4), "01 02 03 04");
  EXPECT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (peer.received_hex (), "00 00 01 02 00 00 00 01");
}

// ------------------------------------------------------------ data messages

TEST (DataMessages, SendSerialDataFrames)
{
  SocketPair pair;
  const Bytes data = { 1, 2, 3, 4, 5 };
  // The result counts payload bytes only, 5 and not 13. The message type is chosen by the caller
  // and ends up in the fourth byte, 01 for serial data and 00 for asynchronous data.
  EXPECT_EQ (send_serial_data (pair.local (), data.data (), 5, 1000, MSG_SERIAL_DATA), 5);
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 01 00 05 00 00 01 02 03 04 05");
  EXPECT_EQ (send_serial_data (pair.local (), data.data (), 2, 1000, MSG_ASYNC_DATA), 2);
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 00 00 02 00 00 01 02");
  // No data still makes a message: the bare header goes out and the result is 0, which is success
  // here and not a failed write.
  EXPECT_EQ (send_serial_data (pair.local (), data.data (), 0, 1000, MSG_SERIAL_DATA), 0);
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 01 00 00 00 00");
}

TEST (DataMessages, SendSerialDataRefusesWhatTheLengthCannotAnnounce)
{
  SyslogCapture log;
  SocketPair pair;
  const Bytes big (65536, 0x11);
  EXPECT_EQ (send_serial_data (pair.local (), big.data (), 65536, 1000, MSG_SERIAL_DATA), -1);
  EXPECT_EQ (waiting_hex (pair.peer ()), "");
  EXPECT_EQ (log.count (LOG_ERR, "send_serial_data: payload of 65536 bytes does not fit a message"),
             1u)
      << log.dump ();

  // The largest message has 8 + 65535 = 65543 bytes, possibly more than the socket buffers. The
  // peer therefore reads in parallel; with nobody reading, the sender could run into its time-out.
  ScriptedPeer peer;
  peer.expect (8 + 65535);
  peer.start (pair.release_peer ());
  EXPECT_EQ (send_serial_data (pair.local (), big.data (), 65535, 2000, MSG_SERIAL_DATA), 65535);
  EXPECT_TRUE (peer.finish ()) << peer.error ();
  EXPECT_EQ (to_hex (peer.received ().data (), 8), "00 00 01 01 ff ff 00 00");
}

TEST (DataMessages, SendSerialDataWithoutDataSendsNothing)
{
  SyslogCapture log;
  SocketPair pair;
  // Missing data is noticed before anything goes out. A header announcing five bytes that never
  // follow would make the receiver take the next message for payload.
  EXPECT_EQ (send_serial_data (pair.local (), nullptr, 5, 1000, MSG_SERIAL_DATA), -1);
  EXPECT_EQ (waiting_hex (pair.peer ()), "");
  EXPECT_EQ (log.count (LOG_ERR, "buffered_write failed - no buffer"), 1u) << log.dump ();
  EXPECT_EQ (send_serial_data (pair.local (), nullptr, 0, 1000, MSG_SERIAL_DATA), 0);
  EXPECT_EQ (waiting_hex (pair.peer ()), "00 00 01 01 00 00 00 00");
  EXPECT_EQ (log.lines ().size (), 1u);
}

TEST (DataMessages, SplitMessageContinuesInTheNextCall)
{
  SocketPair pair;
  put (pair.peer (), message (MSG_ASYNC_DATA, pattern (10, 0)));
  guint pending = 0;
  gboolean is_config = 2;
  guint8 small[4];
  // The buffer takes 4 of the 10 bytes, and the other 6 are left in pending for the next call. The
  // caller has to keep that variable with the connection and pass it unchanged, or the next read
  // would take payload for a header.
  EXPECT_EQ (get_serial_data (pair.local (), small, 4, 0, &pending, &is_config), 4);
  EXPECT_EQ (to_hex (small, 4), "00 01 02 03");
  EXPECT_EQ (pending, 6u);
  EXPECT_EQ (is_config, 2); // the message is not finished

  put (pair.peer (), message (MSG_CONFIG_REQ, pattern (3, 0x50)));
  guint8 large[100];
  // The call first finishes the old message with 6 bytes and then takes the next one with 3, 9 in
  // all. The flag is TRUE because the message finished last was a configuration request.
  EXPECT_EQ (get_serial_data (pair.local (), large, 100, 0, &pending, &is_config), 9);
  EXPECT_EQ (to_hex (large, 9), "04 05 06 07 08 09 50 51 52");
  EXPECT_EQ (pending, 0u);
  EXPECT_EQ (is_config, TRUE);
}

TEST (DataMessages, SilentSocketGivesNothingAfterTheTimeout)
{
  SocketPair pair;
  guint pending = 0;
  gboolean is_config = TRUE;
  guint8 buffer[16];
  const auto start = Clock::now ();
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 16, 500, &pending, &is_config), 0);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 500);
  EXPECT_LT (elapsed, 2500);
  // Nothing arrived, so there is no message type to report and the flag keeps the value it had
  // before the call.
  EXPECT_EQ (is_config, TRUE);
  EXPECT_EQ (pending, 0u);
}

TEST (DataMessages, PollingTakesEveryWaitingMessage)
{
  SocketPair pair;
  put (pair.peer (), message (MSG_CONFIG_REQ, pattern (3, 0)) + message (MSG_ASYNC_DATA, pattern (5, 0x10))
                         + message (MSG_ASYNC_DATA, {}) + message (MSG_ASYNC_DATA, { 0x77 }));
  guint pending = 0;
  gboolean is_config = TRUE;
  guint8 buffer[32];
  const auto start = Clock::now ();
  // An empty message obtains nothing, so polling stops behind it.
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 32, 0, &pending, &is_config), 8);
  EXPECT_LT (ms_since (start), 500);
  EXPECT_EQ (to_hex (buffer, 8), "00 01 02 10 11 12 13 14");
  EXPECT_EQ (is_config, FALSE);
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 32, 0, &pending, &is_config), 1);
  EXPECT_EQ (buffer[0], 0x77);
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 32, 0, &pending, &is_config), 0);
}

TEST (DataMessages, PollingKeepsAHeaderWhosePayloadIsLate)
{
  SocketPair pair;
  put (pair.peer (), header (MSG_ASYNC_DATA, 4));
  guint pending = 0;
  guint8 buffer[8];
  // The header is consumed although no payload is there yet. A result of 0 therefore does not mean
  // that nothing was read: pending now holds 4, and the next call uses it to take 09 08 07 06 as
  // payload.
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 8, 0, &pending, nullptr), 0);
  EXPECT_EQ (pending, 4u);
  put (pair.peer (), { 9, 8, 7, 6 });
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 8, 0, &pending, nullptr), 4);
  EXPECT_EQ (to_hex (buffer, 4), "09 08 07 06");
  EXPECT_EQ (pending, 0u);
}

TEST (DataMessages, TimedReadWaitsForTheRestOfAMessage)
{
  SocketPair pair;
  ScriptedPeer peer;
  const Bytes wire = message (MSG_ASYNC_DATA, pattern (10, 0x30));
  // The first 11 bytes are the header and three bytes of payload, the other seven follow after the
  // pause. The read must not return with three while it has time left.
  peer.send (Bytes (wire.begin (), wire.begin () + 11)).sleep (300).send (Bytes (wire.begin () + 11, wire.end ()));
  // Timed from before the peer starts: its 300 ms pause may begin before
  // this thread gets to the read.
  const auto start = Clock::now ();
  peer.start (pair.release_peer ());
  guint pending = 0;
  gboolean is_config = TRUE;
  guint8 buffer[10];
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 10, 3000, &pending, &is_config), 10);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 300);
  EXPECT_LT (elapsed, 2000); // a full buffer ends the call
  EXPECT_EQ (to_hex (buffer, 10), to_hex (pattern (10, 0x30)));
  EXPECT_EQ (is_config, FALSE);
}

TEST (DataMessages, TimedReadReturnsWhatArrivedByTheDeadline)
{
  SocketPair pair;
  put (pair.peer (), message (MSG_ASYNC_DATA, pattern (5, 0)));
  guint pending = 0;
  guint8 buffer[100];
  const auto start = Clock::now ();
  // A complete message does not end a timed read. The buffer has room for 95 more bytes, so the
  // call goes on waiting for messages until its 300 ms are up.
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 100, 300, &pending, nullptr), 5);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 300);
  EXPECT_LT (elapsed, 2000);
}

TEST (DataMessages, NoBufferIsRefusedAtOnce)
{
  SyslogCapture log;
  SocketPair pair;
  put (pair.peer (), message (MSG_ASYNC_DATA, pattern (5, 0)));
  guint pending = 0;
  const auto start = Clock::now ();
  // A message is waiting, yet the call gives 0 at once instead of using its second. pending stays
  // 0, so no header was taken without a place for its payload.
  EXPECT_EQ (get_serial_data (pair.local (), nullptr, 5, 1000, &pending, nullptr), 0);
  EXPECT_LT (ms_since (start), 500);
  EXPECT_EQ (pending, 0u);
  EXPECT_EQ (log.count (LOG_ERR, "get_serial_data failed - no buffer"), 1u) << log.dump ();
  EXPECT_EQ (log.lines ().size (), 1u);
}

// CPU time the calling thread has used, in milliseconds.
long thread_cpu_ms ()
{
  timespec now {};
  // This clock runs while the calling thread computes and stands still while it sleeps. Measuring
  // around a call thus tells waiting from busy polling, which the elapsed time alone cannot do.
  // Fractions of a millisecond are cut off.
  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<long> (now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST (DataMessages, ClosedConnectionWaitsOutTheTimeoutWithoutSpinning)
{
  SyslogCapture log;
  SocketPair pair;
  pair.close_peer ();
  guint pending = 0;
  gboolean is_config = TRUE;
  guint8 buffer[16];
  const auto start = Clock::now ();
  const long cpu_start = thread_cpu_ms ();
  // A closed connection looks like silence to the caller: 0 after the full 400 ms, the flag
  // untouched and nothing logged. A caller that polls in a loop is thereby kept from running at
  // full speed on a dead connection.
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 16, 400, &pending, &is_config), 0);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 400);
  EXPECT_LT (elapsed, 2500);
  // Nothing can arrive any more: the call sleeps instead of retrying.
  EXPECT_LT (thread_cpu_ms () - cpu_start, 100);
  EXPECT_EQ (is_config, TRUE);
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST (DataMessages, ConnectionClosedInsideAPayloadWaitsOutTheTimeout)
{
  SocketPair pair;
  put (pair.peer (), header (MSG_ASYNC_DATA, 10) + Bytes { 1, 2, 3 });
  pair.close_peer ();
  guint pending = 0;
  guint8 buffer[16];
  const auto start = Clock::now ();
  const long cpu_start = thread_cpu_ms ();
  // The three bytes that did arrive are not reported, and pending stays at the 10 announced by the
  // header. The incomplete payload counts as not received at all.
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 16, 400, &pending, nullptr), 0);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 400);
  EXPECT_LT (elapsed, 2500);
  EXPECT_LT (thread_cpu_ms () - cpu_start, 100);
  EXPECT_EQ (pending, 10u);
}

TEST (DataMessages, InvalidDescriptorIsReportedOncePerCall)
{
  SyslogCapture log;
  guint pending = 0;
  guint8 buffer[16];
  const auto start = Clock::now ();
  // The descriptor is bad from the start and stays bad, so repeated attempts during the 300 ms
  // would each log the same line. One line is allowed, and the call still takes its full time.
  EXPECT_EQ (get_serial_data (-1, buffer, 16, 300, &pending, nullptr), 0);
  const long elapsed = ms_since (start);
  EXPECT_GE (elapsed, 300);
  EXPECT_LT (elapsed, 2500);
  EXPECT_EQ (log.count (LOG_ERR, "buffered_read failed - invalid fd"), 1u) << log.dump ();
  EXPECT_EQ (log.lines ().size (), 1u);
}

TEST (DataMessages, PayloadsOfAnyVersionAndTypeAreTaken)
{
  SyslogCapture log;
  SocketPair pair;
  // Version 9.9.9 and type 0x42 would be refused by the connection and lock calls. The data path
  // goes by the length field alone, here 00 02, and takes the payload without a log line.
  put (pair.peer (), Bytes { 9, 9, 9, 0x42, 0, 2, 0, 0, 0xab, 0xcd });
  guint pending = 0;
  guint8 buffer[2];
  EXPECT_EQ (get_serial_data (pair.local (), buffer, 2, 0, &pending, nullptr), 2);
  EXPECT_EQ (to_hex (buffer, 2), "ab cd");
  EXPECT_TRUE (log.lines ().empty ());
}

TEST (DataMessages, LockAnswerFinishesAMessageBegunByARead)
{
  SocketPair pair;
  put (pair.peer (), message (MSG_ASYNC_DATA, pattern (10, 0)) + header (MSG_LOCK_RESP, 0, 0, 1));
  guint pending = 0;
  guint8 small[4];
  EXPECT_EQ (get_serial_data (pair.local (), small, 4, 0, &pending, nullptr), 4);
  ASSERT_EQ (pending, 6u);
  guint8 buffer[16];
  guint async_len = 0;
  // pending is shared between the two functions. The read left 6 of 10 bytes, and get_lock_resp
  // has to take those before it looks for a header. They go to the start of the buffer because
  // async_len is 0.
  EXPECT_EQ (get_lock_resp (pair.local (), 1, buffer, sizeof buffer, &async_len, &pending, 0,
                            nullptr),
             MSG_STATUS_OK);
  EXPECT_EQ (pending, 0u);
  EXPECT_EQ (async_len, 6u);
  EXPECT_EQ (to_hex (buffer, 6), "04 05 06 07 08 09");
}

// ------------------------------------------------------------ generic requests

TEST (GenericRequests, ReadsHeaderAndPayload)
{
  struct Case {
    const char *name;
    Bytes wire;
    gint result, type, lock_type;
    std::string payload;
  };
  // The result is the payload length, so 0 is a valid request without data and not a failure. A
  // payload of exactly 16 bytes fits the buffer of 16; get_lock_resp, by contrast, keeps one byte
  // free.
  const Case cases[] = {
    { "lock request", header (MSG_LOCK_REQ, 0, 0, 1), 0, MSG_LOCK_REQ, 1, "" },
    { "data", message (MSG_SERIAL_DATA, { 1, 2, 3, 4, 5 }), 5, MSG_SERIAL_DATA, 0,
      "01 02 03 04 05" },
    { "full buffer", message (MSG_SERIAL_DATA, pattern (16, 0)), 16, MSG_SERIAL_DATA, 0,
      to_hex (pattern (16, 0)) },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    SocketPair pair;
    put (pair.peer (), c.wire);
    guint8 buffer[16];
    gint type = -1, lock_type = -1;
    EXPECT_EQ (get_generic_req (pair.local (), buffer, 16, &type, &lock_type), c.result);
    EXPECT_EQ (type, c.type);
    EXPECT_EQ (lock_type, c.lock_type);
    // A failure would give a negative result, which would turn into a huge size without the
    // std::max.
    EXPECT_EQ (to_hex (buffer, static_cast<size_t> (std::max (c.result, 0))), c.payload);
  }
}

// A peer that sends a flood of bad messages gets the first lines with
// their cause; the rest are counted, not logged one by one.
TEST (GenericRequests, AFloodOfBadMessagesIsLoggedLimited)
{
  SyslogCapture log;
  SocketPair pair;
  for (int i = 0; i < 200; ++i) {
    // Each message is read right after it is sent, so the socket does not fill up over the 200
    // rounds. All rounds share one capture, because the limit covers the lines of many calls
    // together.
    put (pair.peer (), Bytes { 0, 0, 2, 1, 0, 0, 0, 0 });
    guint8 buffer[16];
    gint type = -1, lock_type = -1;
    EXPECT_EQ (get_generic_req (pair.local (), buffer, 16, &type, &lock_type), -1);
  }
  const size_t lines = log.count_containing ("check_message_version failed, got 0.0.2");
  // At least one line has to appear, so that the cause can be found in the log; no more than 16
  // may come from 200 bad messages.
  EXPECT_GE (lines, 1u);
  EXPECT_LE (lines, 16u) << log.dump ();
}

TEST (GenericRequests, RefusesWhatDoesNotFitOrArrive)
{
  SyslogCapture log;
  {
    SocketPair pair;
    put (pair.peer (), header (MSG_SERIAL_DATA, 20, 0, 2) + pattern (20, 0));
    guint8 buffer[16];
    gint type = -1, lock_type = -1;
    // The payload of 20 bytes exceeds the buffer of 16. Type and lock type have been stored by
    // then and can be used, but the payload stays on the socket: without taking it off, the next
    // read would start inside it.
    EXPECT_EQ (get_generic_req (pair.local (), buffer, 16, &type, &lock_type), -1);
    EXPECT_EQ (type, MSG_SERIAL_DATA);
    EXPECT_EQ (lock_type, 2);
    EXPECT_EQ (waiting_hex (pair.local ()), to_hex (pattern (20, 0)));
    EXPECT_EQ (log.count (LOG_WARNING, "get_generic_req: Data size exceeds read buffer size"), 1u)
        << log.dump ();
  }
  {
    SocketPair pair;
    put (pair.peer (), header (MSG_SERIAL_DATA, 8) + pattern (2, 0));
    pair.close_peer ();
    guint8 buffer[16];
    gint type = -1, lock_type = -1;
    // Eight bytes are announced and two arrive before the peer closes. The partial payload is a
    // failure, not a result of 2.
    EXPECT_EQ (get_generic_req (pair.local (), buffer, 16, &type, &lock_type), -1);
    EXPECT_EQ (log.count (LOG_WARNING, "get_generic_req: Failed to read data"), 1u) << log.dump ();
  }
  {
    SocketPair pair;
    put (pair.peer (), Bytes { 0, 0, 2, 1, 0, 0, 0, 0 });
    guint8 buffer[16];
    gint type = -1, lock_type = -1;
    EXPECT_EQ (get_generic_req (pair.local (), buffer, 16, &type, &lock_type), -1);
    // The version is checked before the outputs are written, so the fields of a foreign header do
    // not reach the caller.
    EXPECT_EQ (type, -1);
    EXPECT_EQ (log.count (LOG_ERR, "check_message_version failed, got 0.0.2, expected 0.0.1"), 1u);
  }
  {
    SocketPair pair;
    guint8 buffer[16];
    gint type = -1, lock_type = -1;
    const auto start = Clock::now ();
    EXPECT_EQ (get_generic_req (pair.local (), buffer, 16, &type, &lock_type), -1);
    // The function takes no time-out argument. On a silent connection it waits at least a second
    // before it reports the same -1 as for a bad message.
    EXPECT_GE (ms_since (start), 1000);
  }
}

} // namespace
