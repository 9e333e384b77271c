// Numbered data messages through ptz-port-server while a fault injector
// between one client port and the server cuts connections in the middle
// of messages, sends garbage both ways and trickles bytes.  The test plays
// the device on a pseudo-terminal and checks what reaches it: only whole
// messages, each at most once and in order, losses only on connections
// that a fault damaged (or in writes that a fault interrupted), and no loss
// at all for a second client that talks to the server directly.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "path_test.h"
#include "ptz_port_client.h"
#include "ptz_port_remote.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kFaultyMessages = 10000;
constexpr unsigned kFaultyBurst = 10;
constexpr unsigned kSteadyBurst = 5;
constexpr gint kLockType = 1;
constexpr gint kWriteTimeoutMs = 1000;

// One device record: "<" source, 8-digit number, ":" filler of 0 to 16
// letters, ":" 4 hex digits of a checksum, ">".  The filler varies the
// length, so that cuts fall everywhere in the message.
std::string record (char source, unsigned number)
{
  char head[16];
  snprintf (head, sizeof head, "<%c%08u:", source, number);
  std::string text = head;
  for (unsigned i = 0; i < number % 17; i++)
    text += static_cast<char> ('a' + (number + i) % 26);
  text += ':';
  unsigned sum = 0;
  for (unsigned char c : text)
    sum = (sum * 31 + c) & 0xffff;
  char tail[8];
  snprintf (tail, sizeof tail, "%04x>", sum);
  return text + tail;
}

// What arrived at the device, split into records.
struct DeviceLog {
  std::vector<std::pair<char, unsigned>> records;
  size_t stray_bytes = 0; // bytes outside any valid record: fragments or garbage
};

DeviceLog parse_device_stream (const std::string &stream)
{
  DeviceLog log;
  size_t at = 0;
  while (at < stream.size ()) {
    bool parsed = false;
    if (stream[at] == '<' && at + 11 < stream.size ()) {
      const char source = stream[at + 1];
      const unsigned number =
          static_cast<unsigned> (std::strtoul (stream.substr (at + 2, 8).c_str (), nullptr, 10));
      const std::string expected = record (source, number);
      if ((source == 'A' || source == 'B')
          && stream.compare (at, expected.size (), expected) == 0) {
        log.records.emplace_back (source, number);
        at += expected.size ();
        parsed = true;
      }
    }
    if (!parsed) {
      log.stray_bytes++;
      at++;
    }
  }
  return log;
}

// Reads the master side of the device in a thread.
class DeviceReader {
public:
  explicit DeviceReader (int master) : master_ (master), thread_ ([this] { run (); }) {}
  ~DeviceReader ()
  {
    stop_ = true;
    thread_.join ();
  }
  std::string stream () const
  {
    std::lock_guard<std::mutex> guard (mutex_);
    return stream_;
  }
  // Waits until nothing new arrived for QUIET_MS (at most TIMEOUT_MS).
  void wait_quiet (int quiet_ms, int timeout_ms) const
  {
    const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
    size_t seen = stream ().size ();
    auto last_change = Clock::now ();
    while (Clock::now () < deadline) {
      std::this_thread::sleep_for (std::chrono::milliseconds (20));
      const size_t now = stream ().size ();
      if (now != seen) {
        seen = now;
        last_change = Clock::now ();
      } else if (Clock::now () - last_change > std::chrono::milliseconds (quiet_ms)) {
        return;
      }
    }
  }

private:
  void run ()
  {
    char buffer[65536];
    while (!stop_) {
      pollfd p { master_, POLLIN, 0 };
      if (poll (&p, 1, 50) <= 0)
        continue;
      const ssize_t n = read (master_, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> guard (mutex_);
        stream_.append (buffer, static_cast<size_t> (n));
      }
    }
  }

  int master_;
  mutable std::mutex mutex_;
  std::string stream_;
  std::atomic<bool> stop_ { false };
  std::thread thread_;
};

// A message the faulty client handed to its port.
struct Sent {
  unsigned number;
  unsigned connection; // the proxy connection the lock was taken on
  bool interrupted;    // the write failed, or the port reconnected inside it
};

struct FaultyTally {
  std::vector<Sent> sent;
  unsigned lock_failures = 0;
  unsigned write_failures = 0;
  unsigned reconnects_inside_writes = 0;
  unsigned failed_opens = 0;
  unsigned opens = 0;
};

void open_until_done (PTZPort *port, FaultyTally &tally)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  for (int attempt = 0; klass->open (port) < 0; attempt++) {
    tally.failed_opens++;
    ASSERT_LT (attempt, 1000) << "the faulty client cannot open its port any more";
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  }
  tally.opens++;
}

// The faulty client: bursts of numbered messages under a lock; after any
// failure it closes and reopens its port, and goes on with the next number.
void drive_faulty_client (PTZPort *port, const ptztest::FaultProxy &proxy, FaultyTally &tally)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  open_until_done (port, tally);
  unsigned number = 0;
  while (number < kFaultyMessages) {
    if (!klass->lock (port, kLockType, nullptr, 0, nullptr)) {
      tally.lock_failures++;
      klass->close (port);
      open_until_done (port, tally);
      continue;
    }
    const unsigned connection = proxy.connections ();
    bool failed = false;
    for (unsigned i = 0; i < kFaultyBurst && number < kFaultyMessages && !failed; i++, number++) {
      const std::string text = record ('A', number);
      const gint written = klass->write (port, reinterpret_cast<const guint8 *> (text.data ()),
                                         static_cast<guint> (text.size ()), 0, kWriteTimeoutMs);
      const bool reconnected = proxy.connections () != connection;
      tally.write_failures += written != static_cast<gint> (text.size ()) ? 1 : 0;
      tally.reconnects_inside_writes += reconnected ? 1 : 0;
      failed = written != static_cast<gint> (text.size ()) || reconnected;
      tally.sent.push_back ({ number, connection, failed });
    }
    klass->unlock (port);
    if (failed) {
      klass->close (port);
      open_until_done (port, tally);
    }
    // A driver sends its commands from time to time, not back to back;
    // the pause gives the other client its turns at the lock.
    std::this_thread::sleep_for (std::chrono::microseconds (200));
  }
  klass->close (port);
}

struct SteadyTally {
  unsigned sent = 0;
  unsigned write_failures = 0;
  unsigned lock_refusals = 0;
};

// The well-behaved client: connected straight to the server, it waits its
// turn for the lock and writes short bursts until told to stop.
void drive_steady_client (PTZPort *port, const std::atomic<bool> &stop, SteadyTally &tally)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  ASSERT_GE (klass->open (port), 0);
  while (!stop) {
    if (!klass->lock (port, kLockType, nullptr, 0, nullptr)) {
      tally.lock_refusals++;
      std::this_thread::sleep_for (std::chrono::microseconds (300));
      continue;
    }
    for (unsigned i = 0; i < kSteadyBurst; i++) {
      const std::string text = record ('B', tally.sent++);
      const gint written = klass->write (port, reinterpret_cast<const guint8 *> (text.data ()),
                                         static_cast<guint> (text.size ()), 0, kWriteTimeoutMs);
      tally.write_failures += written != static_cast<gint> (text.size ()) ? 1 : 0;
    }
    klass->unlock (port);
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
  }
  klass->close (port);
}

class FaultInjection : public ptztest::PathTest {
protected:
  // Drives FAULTY through PROXY and STEADY straight to the server until
  // the faulty client has sent its messages, then checks the device.
  void run (const char *kind, PTZPort *faulty, PTZPort *steady, const ptztest::FaultProxy &proxy)
  {
    FaultyTally faulty_tally;
    SteadyTally steady_tally;
    std::atomic<bool> stop_steady { false };

    const auto start = Clock::now ();
    std::thread steady_thread ([&] { drive_steady_client (steady, stop_steady, steady_tally); });
    drive_faulty_client (faulty, proxy, faulty_tally);
    stop_steady = true;
    steady_thread.join ();
    const double seconds = std::chrono::duration<double> (Clock::now () - start).count ();
    reader.wait_quiet (500, 10000);

    const ptztest::FaultCounts faults = proxy.counts ();
    const DeviceLog log = parse_device_stream (reader.stream ());

    // Order and uniqueness per source.
    std::vector<unsigned> faulty_seen, steady_seen;
    for (const auto &[source, number] : log.records)
      (source == 'A' ? faulty_seen : steady_seen).push_back (number);
    unsigned out_of_order = 0;
    for (const auto *seen : { &faulty_seen, &steady_seen })
      for (size_t i = 1; i < seen->size (); i++)
        out_of_order += (*seen)[i] <= (*seen)[i - 1] ? 1 : 0;

    // Losses of the faulty client, each explained by a fault: a message
    // whose write a fault interrupted, or the tail of a damaged connection.
    std::map<unsigned, bool> arrived;
    for (unsigned number : faulty_seen)
      arrived[number] = true;
    unsigned lost = 0, lost_interrupted = 0, lost_on_damaged = 0, unexplained = 0;
    unsigned arrived_not_sent = 0;
    std::map<unsigned, bool>
        tail_started; // by connection: a loss seen, later ones must be lost too
    std::string unexplained_detail;
    for (const Sent &sent : faulty_tally.sent) {
      const bool came = arrived.count (sent.number) != 0;
      arrived.erase (sent.number);
      if (sent.interrupted) {
        if (!came) {
          lost++;
          lost_interrupted++;
        }
        continue;
      }
      if (came) {
        if (tail_started[sent.connection]) {
          unexplained++;
          unexplained_detail += " " + std::to_string (sent.number) + " (after a gap)";
        }
        continue;
      }
      lost++;
      tail_started[sent.connection] = true;
      if (proxy.damaged (sent.connection)) {
        lost_on_damaged++;
      } else {
        unexplained++;
        unexplained_detail += " " + std::to_string (sent.number) + " (connection "
                              + std::to_string (sent.connection) + " undamaged)";
      }
    }
    arrived_not_sent = static_cast<unsigned> (arrived.size ());

    unsigned steady_missing = 0;
    for (unsigned i = 0, at = 0; i < steady_tally.sent; i++) {
      if (at < steady_seen.size () && steady_seen[at] == i)
        at++;
      else
        steady_missing++;
    }

    printf ("reliability: %s port: faulty client: %zu messages sent, %u arrived, %u lost across "
            "faults (%u in interrupted writes, %u on damaged connections)\n",
            kind, faulty_tally.sent.size (), static_cast<unsigned> (faulty_seen.size ()), lost,
            lost_interrupted, lost_on_damaged);
    printf ("reliability: %s port: faults injected: %u (%u cuts in the middle of a message, %u "
            "garbage messages to the server, %u to the client, %u trickles of %u bytes in all) "
            "over %u connections\n",
            kind, faults.total (), faults.cuts, faults.garbage_to_server, faults.garbage_to_client,
            faults.trickles, faults.trickled_bytes, faults.connections);
    printf ("reliability: %s port: faulty client: %u lock failures, %u failed writes, %u "
            "reconnects inside writes, %u failed opens\n",
            kind, faulty_tally.lock_failures, faulty_tally.write_failures,
            faulty_tally.reconnects_inside_writes, faulty_tally.failed_opens);
    printf ("reliability: %s port: at the device: %zu stray bytes (fragments or garbage), %u "
            "duplicates or out of order, %u unexplained losses, %u messages never sent\n",
            kind, log.stray_bytes, out_of_order, unexplained, arrived_not_sent);
    printf ("reliability: %s port: well-behaved client: %u messages sent, %u lost, %u write "
            "failures, %u lock refusals while the other held it\n",
            kind, steady_tally.sent, steady_missing, steady_tally.write_failures,
            steady_tally.lock_refusals);
    printf ("reliability: %s port: %.1f s\n", kind, seconds);

    EXPECT_EQ (faulty_tally.sent.size (), kFaultyMessages);
    EXPECT_EQ (log.stray_bytes, 0u);
    EXPECT_EQ (out_of_order, 0u);
    EXPECT_EQ (unexplained, 0u) << unexplained_detail;
    EXPECT_EQ (arrived_not_sent, 0u);
    EXPECT_EQ (steady_missing, 0u);
    EXPECT_EQ (steady_tally.write_failures, 0u);
    EXPECT_GT (steady_tally.sent, 0u);
    // Every kind of fault happened, many times.
    EXPECT_GE (faults.cuts, 10u);
    EXPECT_GE (faults.garbage_to_server, 10u);
    EXPECT_GE (faults.garbage_to_client, 10u);
    EXPECT_GE (faults.trickles, 10u);
    EXPECT_LT (lost, kFaultyMessages / 10) << "faults lose a few messages each, not whole runs";
    EXPECT_TRUE (server->running ());
  }

  DeviceReader reader { device.master () };
};

TEST_F (FaultInjection, ClientPortMessagesReachTheDeviceWholeOnceAndInOrder)
{
  // The server owns index 1; index 0 is the proxy in front of it.
  ASSERT_NO_FATAL_FAILURE (
      start_unix_server ({ "--index", "1" }, "listening on unix socket " + dir.file ("pm1")));
  ptztest::FaultProxy proxy (ptztest::ProxyEndpoint::unix_socket (dir.file ("pm0")),
                             ptztest::ProxyEndpoint::unix_socket (dir.file ("pm1")),
                             ptztest::FaultSchedule {});
  PTZPort *faulty = ptz_port_client_new (0);
  PTZPort *steady = ptz_port_client_new (1);
  run ("client", faulty, steady, proxy);
  g_object_unref (faulty);
  g_object_unref (steady);
}

// The same through a remote port over TCP, authenticated on every
// reconnection.
TEST_F (FaultInjection, RemotePortMessagesReachTheDeviceWholeOnceAndInOrder)
{
  ASSERT_NO_FATAL_FAILURE (start_tcp_server ("fault-key"));
  ptztest::FaultProxy proxy (ptztest::ProxyEndpoint::tcp (0),
                             ptztest::ProxyEndpoint::tcp (tcp_port), ptztest::FaultSchedule {});
  PTZPort *faulty = ptz_port_remote_new (0);
  PTZPort *steady = ptz_port_remote_new (1);
  aim_remote (faulty, proxy.tcp_port (), "fault-key");
  aim_remote (steady, tcp_port, "fault-key");
  run ("remote", faulty, steady, proxy);
  g_object_unref (faulty);
  g_object_unref (steady);
}

} // namespace
