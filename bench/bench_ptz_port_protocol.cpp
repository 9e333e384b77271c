// The protocol against plain system calls on a Unix socket pair between
// two threads: lock round trip, data stream throughput, and the system
// calls the receiving side makes per data message.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_io.h"
#include "bench_report.h"
#include "ptz_port_protocol.h"
#include "syscall_counter.h"

namespace {

using ptzbench::read_all;
using ptzbench::write_all;

// Each benchmark starts a peer thread on end b of a socket pair and drives end a from the timed
// loop. It then closes a, which ends the peer, and joins the thread before the pair closes b. The
// protocol benchmarks run on non-blocking sockets and their raw counterparts on blocking ones.
// main looks the results up by registered name and prints each protocol figure beside its
// baseline.
constexpr const char *kProgram = "ptz_port_protocol";

struct Pair {
  int a = -1, b = -1;
  // When socketpair fails both descriptors stay -1, which the destructor skips.
  explicit Pair (bool non_blocking)
  {
    int fds[2];
    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0,
                    fds)
        == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair ()
  {
    if (a >= 0)
      close (a);
    if (b >= 0)
      close (b);
  }
  void close_a ()
  {
    close (a);
    // Forgetting the number keeps the destructor from closing it a second time, when it may
    // already belong to another file.
    a = -1;
  }
};

// Peeking leaves a waiting byte in place for the next request to read. MSG_DONTWAIT makes an idle
// but open connection return -1, so only end of stream gives the 0 tested here.
bool peer_gone (int fd)
{
  guint8 byte;
  return recv (fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// ------------------------------------------------------------ lock round trip

void BM_LockRoundTrip (benchmark::State &state)
{
  Pair pair (true);
  // The thread works on a copy of the descriptor number while the pair still owns it, so it must
  // be joined before the pair is destroyed.
  std::thread server ([fd = pair.b] {
    guint8 buffer[64];
    for (;;) {
      // A limit's deadline is fixed when it is constructed, so every turn takes a new one.
      const ptzbench::TimeLimit limit (ptzbench::kStepLimitMs);
      gint type = 0, lock_type = 0;
      if (get_generic_req (fd, buffer, sizeof buffer, &type, &lock_type) < 0) {
        // A failed request alone does not end the server. It leaves once the client has closed,
        // and otherwise waits for another request.
        if (peer_gone (fd))
          return;
        continue;
      }
      send_lock_resp (fd, lock_type, MSG_STATUS_OK);
    }
  });
  guint pending = 0;
  for (auto _ : state) {
    const ptzbench::TimeLimit limit (ptzbench::kStepLimitMs);
    if (send_lock_req (pair.a, 1, 1000) != MSG_STATUS_OK
        || get_lock_resp (pair.a, 1, nullptr, 0, nullptr, &pending, 0, nullptr) != MSG_STATUS_OK) {
      state.SkipWithError ("lock handshake failed");
      break;
    }
  }
  // Closing comes before the join, because the server returns only after it sees end of stream.
  pair.close_a ();
  server.join ();
}

void BM_RawRoundTrip (benchmark::State &state)
{
  // Blocking sockets are required here: read_all and write_all count EAGAIN as a failure.
  Pair pair (false);
  std::thread server ([fd = pair.b] {
    guint8 message[8];
    while (read_all (fd, message, 8)) {
      // Byte 3 holds the message type. The other seven bytes go back as they came.
      message[3] = MSG_LOCK_RESP;
      if (!write_all (fd, message, 8))
        return;
    }
  });
  guint8 request[8] = { 0, 0, 1, MSG_LOCK_REQ, 0, 0, 0, 1 };
  guint8 answer[8];
  for (auto _ : state) {
    if (!write_all (pair.a, request, 8) || !read_all (pair.a, answer, 8)) {
      state.SkipWithError ("raw round trip failed");
      break;
    }
  }
  pair.close_a ();
  server.join ();
}

// ------------------------------------------------------------ data stream

void BM_DataStream (benchmark::State &state)
{
  const auto size = static_cast<guint> (state.range (0));
  Pair pair (true);
  std::thread sender ([fd = pair.b, size] {
    const std::vector<guint8> payload (size, 0x5a);
    for (;;) {
      const ptzbench::TimeLimit limit (ptzbench::kStepLimitMs);
      if (send_serial_data (fd, payload.data (), size, 1000, MSG_ASYNC_DATA)
          != static_cast<gint> (size))
        break;
    }
  });
  std::vector<guint8> buffer (size);
  // Declared outside the loop, so what one call leaves here is passed to the next.
  guint pending = 0;
  // Taken just before the loop so that earlier setup calls stay out of the difference. For
  // example, 3000 calls over 1000 messages give 3 per message.
  const unsigned long before = ptzbench::syscalls ();
  for (auto _ : state) {
    const ptzbench::TimeLimit limit (ptzbench::kStepLimitMs);
    if (get_serial_data (pair.a, buffer.data (), size, 1000, &pending, nullptr)
        != static_cast<gint> (size)) {
      state.SkipWithError ("short read");
      break;
    }
  }
  const double messages = static_cast<double> (state.iterations ());
  state.counters["syscalls_per_message"]
      = static_cast<double> (ptzbench::syscalls () - before) / messages;
  state.SetBytesProcessed (static_cast<int64_t> (state.iterations ()) * size);
  pair.close_a (); // the sender's next write fails and it stops
  sender.join ();
}

void BM_RawStream (benchmark::State &state)
{
  const auto size = static_cast<size_t> (state.range (0));
  Pair pair (false);
  std::thread sender ([fd = pair.b, size] {
    // Header and payload form one block, built once and sent again unchanged.
    std::vector<guint8> framed (8 + size, 0x5a);
    init_message (framed.data ());
    set_message_length (static_cast<guint> (size), framed.data ());
    while (write_all (fd, framed.data (), framed.size ())) {
    }
  });
  std::vector<guint8> buffer (8 + size);
  const unsigned long before = ptzbench::syscalls ();
  for (auto _ : state) {
    // Header and payload are read separately, so a message costs at least two read calls, and more
    // when a part arrives in pieces.
    if (!read_all (pair.a, buffer.data (), 8) || !read_all (pair.a, buffer.data () + 8, size)) {
      state.SkipWithError ("short read");
      break;
    }
  }
  state.counters["syscalls_per_message"] = static_cast<double> (ptzbench::syscalls () - before)
                                           / static_cast<double> (state.iterations ());
  // Only payload counts, as in BM_DataStream: a 64-byte message puts 72 bytes on the socket but
  // adds 64 here.
  state.SetBytesProcessed (static_cast<int64_t> (state.iterations ())
                           * static_cast<int64_t> (size));
  pair.close_a ();
  sender.join ();
}

// Wall time is measured because part of the work happens in the peer thread. UseRealTime also adds
// the "/real_time" suffix that main's lookups rely on.
BENCHMARK (BM_LockRoundTrip)->UseRealTime ();
BENCHMARK (BM_RawRoundTrip)->UseRealTime ();
BENCHMARK (BM_DataStream)->Arg (64)->Arg (1024)->Arg (16384)->UseRealTime ();
BENCHMARK (BM_RawStream)->Arg (64)->Arg (1024)->Arg (16384)->UseRealTime ();

} // namespace

int main (int argc, char **argv)
{
  // The raw baselines write with plain write(); their sender learns of the
  // end by EPIPE.  (The library's own writes never raise the signal.)
  signal (SIGPIPE, SIG_IGN);
  if (!ptzbench::initialize_interleaved (&argc, argv))
    return 1;
  ptzbench::Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  benchmark::Shutdown ();

  const auto &r = collector;
  // A row needs both results, and a benchmark filter may have left one out.
  if (r.has ("BM_LockRoundTrip/real_time") && r.has ("BM_RawRoundTrip/real_time"))
    ptzbench::row (kProgram, "lock round trip",
                   r.at ("BM_LockRoundTrip/real_time").seconds_per_iteration * 1e6, "us",
                   r.at ("BM_RawRoundTrip/real_time").seconds_per_iteration * 1e6, "<= 1.5");
  // These sizes must match the Arg values registered above, since they form part of names such as
  // "BM_DataStream/64/real_time".
  for (const char *size : { "64", "1024", "16384" }) {
    const std::string ours = std::string ("BM_DataStream/") + size + "/real_time";
    const std::string raw = std::string ("BM_RawStream/") + size + "/real_time";
    if (!r.has (ours) || !r.has (raw))
      continue;
    // Any size other than 64 or 1024 is labelled 16 KiB, so a new size needs its own case.
    const std::string label = std::string (size) == "64"     ? "64 B"
                              : std::string (size) == "1024" ? "1 KiB"
                                                             : "16 KiB";
    ptzbench::row (kProgram, "data stream " + label,
                   r.at (ours).counters.at ("bytes_per_second") / 1e6, "MB/s",
                   r.at (raw).counters.at ("bytes_per_second") / 1e6,
                   label == "1 KiB" ? ">= 0.7" : "-");
  }
  for (const char *size : { "64", "1024", "16384" }) {
    const std::string ours = std::string ("BM_DataStream/") + size + "/real_time";
    const std::string raw = std::string ("BM_RawStream/") + size + "/real_time";
    if (!r.has (ours) || !r.has (raw))
      continue;
    const double calls = r.at (ours).counters.at ("syscalls_per_message");
    const std::string measure = std::string ("syscalls per data message ") + size + " B";
    // Blocking reads need one call per part; the time-limited reads of
    // the library wait before each, so twice that is their floor.
    ptzbench::row (kProgram, measure + " vs raw", calls, "calls",
                   r.at (raw).counters.at ("syscalls_per_message"), "-");
    ptzbench::bound_row (kProgram, measure, calls, "calls", "<= 4");
  }
  return collector.errors == 0 ? 0 : 1;
}
