// How fast the master of a pseudo-terminal drains, depending only on how
// the slave side is written.  One thread writes 4 KiB messages to the slave
// without blocking, as a relay does; the benchmark thread reads the master
// as the device side of bench_ptz_port_server does.  The writers differ
// only in what they do when the slave is full:
//
//   waiting   polls for POLLOUT and sleeps until the pty has room (what
//             every event-driven relay does, ptz-port-server among them);
//   paced     is busy for a few microseconds between writes, as a relay
//             whose loop turn costs that much;
//   retrying  writes again at once, burning its processor.
//
// The kernel moves slave output to the master's line discipline in a
// worker that the reader kicks only when it has nearly emptied the line
// discipline's buffer, and that every write to the slave kicks as well,
// even one that found no room.  A writer that is awake while the reader
// reads therefore gets its bytes across faster, whatever it costs in
// processor time; the client -> device row of bench_ptz_port_server
// measures that effect as much as the relay.  This program shows its size
// on this machine: MB/s and the writer's processor time per MiB.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_io.h"
#include "bench_report.h"
#include "ptz_nonblocking.h"

namespace {

constexpr const char *kProgram = "pty_feed";
constexpr size_t kMessage = 4096;
constexpr size_t kPerIteration = 4 << 20;
constexpr double kPaceUs = 5;

enum class Writer { Waiting, Paced, Retrying };

struct WriterInfo {
  Writer writer;
  const char *name;
};

constexpr WriterInfo kWriters[] = {
  { Writer::Waiting, "waiting" },
  { Writer::Paced, "paced" },
  { Writer::Retrying, "retrying" },
};

// The reader and the writer each on a processor of their own where there
// are two, the same for every writer.
int reader_cpu = -1, writer_cpu = -1;

void choose_processors ()
{
  const std::vector<int> cpus = ptzbench::allowed_processors ();
  if (cpus.size () < 2)
    return;
  reader_cpu = cpus[cpus.size () - 2];
  writer_cpu = cpus.back ();
  ptzbench::pin_thread (reader_cpu);
}

// Writes TOTAL bytes to FD in messages; its processor time goes to CPU_NS.
void feed (int fd, Writer writer, size_t total, double *cpu_ns, std::atomic<bool> *failed)
{
  ptzbench::pin_thread (writer_cpu);
  const double cpu_start = ptzbench::clock_ns (CLOCK_THREAD_CPUTIME_ID);
  std::vector<char> message (kMessage, 0x5a);
  // Also stops when the reader gave up, so that a retrying writer never
  // spins on a pty nobody drains.
  for (size_t sent = 0, at = 0; sent < total && !failed->load ();) {
    const ssize_t n = write (fd, message.data () + at, kMessage - at);
    if (n > 0) {
      sent += static_cast<size_t> (n);
      at = (at + static_cast<size_t> (n)) % kMessage;
      if (writer == Writer::Paced)
        for (const double until = ptzbench::clock_ns (CLOCK_MONOTONIC) + kPaceUs * 1e3;
             ptzbench::clock_ns (CLOCK_MONOTONIC) < until;) {
        }
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      failed->store (true);
      break;
    }
    if (writer != Writer::Retrying) {
      pollfd wait { fd, POLLOUT, 0 };
      const int ready = poll (&wait, 1, 5000);
      if (ready == 0 || (ready < 0 && errno != EINTR)) {
        failed->store (true);
        break;
      }
    }
  }
  *cpu_ns = ptzbench::clock_ns (CLOCK_THREAD_CPUTIME_ID) - cpu_start;
}

void BM_Feed (benchmark::State &state, Writer writer)
{
  int master = -1, slave = -1;
  if (!ptzbench::open_raw_pty (&master, &slave)) {
    state.SkipWithError ((std::string ("openpty: ") + strerror (errno)).c_str ());
    return;
  }
  ptz::set_nonblocking (master);
  ptz::set_nonblocking (slave);
  std::vector<char> buffer (64 * 1024);
  double writer_ns = 0, reads = 0;
  size_t moved = 0;
  std::atomic<bool> failed { false };
  for (auto _ : state) {
    double cpu_ns = 0;
    std::thread writer_thread (feed, slave, writer, kPerIteration, &cpu_ns, &failed);
    size_t got = 0;
    while (got < kPerIteration && !failed.load ()) {
      pollfd wait { master, POLLIN, 0 };
      const int ready = poll (&wait, 1, 5000);
      if (ready == 0 || (ready < 0 && errno != EINTR)) {
        failed.store (true);
        break;
      }
      const ssize_t n = read (master, buffer.data (), buffer.size ());
      if (n > 0) {
        got += static_cast<size_t> (n);
        reads++;
      }
    }
    writer_thread.join ();
    writer_ns += cpu_ns;
    moved += got;
    if (failed.load ())
      break;
  }
  close (master);
  close (slave);
  if (failed.load ()) {
    state.SkipWithError ("the pty stopped moving bytes");
    return;
  }
  state.SetBytesProcessed (static_cast<int64_t> (moved));
  state.counters["writer_cpu_us_per_mib"]
      = writer_ns / 1e3 / (static_cast<double> (moved) / (1 << 20));
  state.counters["bytes_per_read"] = static_cast<double> (moved) / reads;
}

} // namespace

int main (int argc, char **argv)
{
  if (!ptzbench::initialize_interleaved (&argc, argv))
    return 1;
  choose_processors ();
  for (const auto &info : kWriters)
    benchmark::RegisterBenchmark ((std::string ("BM_Feed/") + info.name).c_str (), BM_Feed,
                                  info.writer)
        ->UseRealTime ();
  ptzbench::Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  benchmark::Shutdown ();

  const std::string waiting = "BM_Feed/waiting/real_time";
  if (!collector.has (waiting))
    return collector.errors ? 1 : 0;
  const auto rate
      = [&] (const std::string &name) { return collector.median (name, "bytes_per_second") / 1e6; };
  printf ("TABLE\n");
  printf ("TABLE\tpty drain with a writer of 4 KiB messages (medians)\n");
  printf ("TABLE\t%-10s %9s %14s %16s\n", "writer", "MB/s", "bytes per read", "writer CPU us/MiB");
  for (const auto &info : kWriters) {
    const std::string name = std::string ("BM_Feed/") + info.name + "/real_time";
    if (!collector.has (name))
      continue;
    printf ("TABLE\t%-10s %9s %14s %16s\n", info.name, ptzbench::figure_text (rate (name)).c_str (),
            ptzbench::figure_text (collector.median (name, "bytes_per_read")).c_str (),
            ptzbench::figure_text (collector.median (name, "writer_cpu_us_per_mib")).c_str ());
  }
  for (const auto &info : kWriters) {
    const std::string name = std::string ("BM_Feed/") + info.name + "/real_time";
    if (info.writer != Writer::Waiting && collector.has (name))
      ptzbench::row (kProgram, std::string ("pty drain, ") + info.name + " writer vs waiting",
                     rate (name), "MB/s", rate (waiting), "-");
  }
  return collector.errors ? 1 : 0;
}
