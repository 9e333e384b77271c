// Opening a remote port on loopback against the same exchange done by
// hand on a raw socket: TCP connect, connect request, 64-byte challenge,
// HMAC-SHA1 link request, link answer, configuration request, close.
// Then the same port inside TLS 1.3: its open against the plain open, and
// a stream of data messages through the session against the same stream
// on plain TCP.  The certificates are made with the openssl command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_io.h"
#include "bench_report.h"
#include "ptz_port.h"
#include "ptz_port_protocol.h"
#include "ptz_port_remote.h"
#include "ptz_tls.h"

namespace {

using ptzbench::read_all;
using ptzbench::write_all;

constexpr const char *kProgram = "ptz_port_remote";
constexpr const char *kKey = "bench-remote-key";

void no_delay (int fd)
{
  int one = 1;
  setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

PTZPortConfig serial_record ()
{
  PTZPortConfig record{};
  record.type = PTZ_PORT_CONFIG_SERIAL;
  record.port_mode = const_cast<gchar *> ("RS485");
  record.baud_rate = 9600;
  record.data_bits = 8;
  record.stop_bits = 1;
  record.parity = const_cast<gchar *> ("None");
  return record;
}

// Where the machine has two processors or more, the port's side of every
// benchmark runs on one and the servers' threads on another, the same for
// plain TCP and for TLS: otherwise the scheduler now and then puts both
// sides on one processor, which halves a stream's rate whichever way it
// runs, and decides a ratio more than TLS does.
int port_cpu = -1;
int server_cpu = -1;

// The last two processors this process may use.
void pick_processors ()
{
  const std::vector<int> cpus = ptzbench::allowed_processors ();
  if (cpus.size () < 2)
    return;
  port_cpu = cpus[cpus.size () - 2];
  server_cpu = cpus.back ();
}

// A remote server on loopback that runs the keyed exchange with each
// client in turn, then closes the connection itself (so that the client
// side collects no TIME_WAIT sockets).
class LoopbackServer {
public:
  // With CONTEXT, every connection runs inside TLS.
  explicit LoopbackServer (SSL_CTX *context = nullptr) : context_ (context)
  {
    listener_ = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (listener_ < 0
        || bind (listener_, reinterpret_cast<sockaddr *> (&address_), sizeof address_) != 0
        || listen (listener_, 16) != 0
        || getsockname (listener_, reinterpret_cast<sockaddr *> (&address_), &length) != 0) {
      perror ("loopback server");
      abort ();
    }
    thread_ = std::thread ([this] {
      ptzbench::pin_thread (server_cpu);
      serve ();
    });
  }
  ~LoopbackServer ()
  {
    stop_ = true;
    shutdown (listener_, SHUT_RDWR);
    thread_.join ();
    close (listener_);
  }
  // 127.0.0.1 and the port the server listens on.
  const sockaddr_in &address () const { return address_; }
  int port () const { return ntohs (address_.sin_port); }
  unsigned long failures () const { return failures_; }

private:
  void serve ()
  {
    guint8 challenge[64];
    for (size_t i = 0; i < sizeof challenge; ++i)
      challenge[i] = static_cast<guint8> (i * 13 + 1);
    guint8 answer[8 + 64] = { 0, 0, 1, MSG_CONNECT_RESP, 0, 64, 0, 0 };
    memcpy (answer + 8, challenge, sizeof challenge);
    const guint8 link_ok[8] = { 0, 0, 1, MSG_LINK_RESP, 0, 0, 0, 0 };
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expected_length = 0;
    HMAC (EVP_sha1 (), kKey, static_cast<int> (strlen (kKey)), challenge, sizeof challenge,
          expected, &expected_length);

    while (!stop_) {
      int fd = accept4 (listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        break;
      no_delay (fd);
      // Blocking socket: each session step waits in the kernel.
      std::unique_ptr<ptz::TlsSession> tls;
      if (context_) {
        tls = std::make_unique<ptz::TlsSession> (context_, fd, ptz::TlsRole::Server);
        if (tls->handshake () != ptz::TlsStep::Done) {
          ++failures_;
          close (fd);
          continue;
        }
      }
      Stream stream { fd, tls.get () };
      guint8 header[8];
      guint8 digest[20];
      guint8 record[1024];
      bool ok = stream.read (header, 8) && header[3] == MSG_CONNECT_REQ
                && stream.write (answer, sizeof answer) && stream.read (header, 8)
                && header[3] == MSG_LINK_REQ && get_message_length (header) == 20
                && stream.read (digest, 20) && memcmp (digest, expected, 20) == 0
                && stream.write (link_ok, 8) && stream.read (header, 8)
                && header[3] == MSG_CONFIG_REQ && get_message_length (header) <= sizeof record
                && stream.read (record, get_message_length (header));
      if (ok)
        ok = drain_stream (stream);
      if (!ok)
        ++failures_;
      if (tls)
        tls->close_notify ();
      tls.reset ();
      close (fd);
    }
  }

  // A connection's bytes, straight or through its TLS session.
  struct Stream {
    int fd;
    ptz::TlsSession *tls;
    bool read (guint8 *buffer, size_t length) const
    {
      if (!tls)
        return read_all (fd, buffer, length);
      for (size_t got = 0; got < length;) {
        const ssize_t n = tls->receive (buffer + got, length - got);
        if (n <= 0)
          return false;
        got += static_cast<size_t> (n);
      }
      return true;
    }
    bool write (const guint8 *buffer, size_t length) const
    {
      return tls ? tls->send (buffer, length) == static_cast<ssize_t> (length)
                 : write_all (fd, buffer, length);
    }
  };

  // After the exchange: data messages until the client closes.  A
  // message of the one byte 0 asks for the count of payload bytes before
  // it, answered as 8 bytes of an async data message.
  static bool drain_stream (const Stream &stream)
  {
    guint64 payload = 0;
    std::vector<guint8> buffer (PTZ_PORT_MSG_MAX_PAYLOAD);
    guint8 header[8];
    while (stream.read (header, 8)) {
      const guint length = get_message_length (header);
      if (length > 0 && !stream.read (buffer.data (), length))
        return false;
      if (length == 1 && buffer[0] == 0) {
        guint8 answer[16] = { 0, 0, 1, MSG_ASYNC_DATA, 0, 8, 0, 0 };
        memcpy (answer + 8, &payload, sizeof payload);
        if (!stream.write (answer, sizeof answer))
          return false;
        continue;
      }
      payload += length;
    }
    return true;
  }

  SSL_CTX *context_; // borrowed
  int listener_ = -1;
  sockaddr_in address_{};
  std::thread thread_;
  std::atomic<bool> stop_{ false };
  std::atomic<unsigned long> failures_{ 0 };
};

LoopbackServer *server = nullptr;
LoopbackServer *tls_server = nullptr;

// The certificates of the TLS runs, in a temporary directory.
struct Certificates {
  std::string dir;
  std::string ca, server_cert, server_key;
  bool made = false;

  Certificates ()
  {
    gchar *made_dir = g_dir_make_tmp ("ptzport-bench-XXXXXX", nullptr);
    if (made_dir == nullptr)
      return;
    dir = made_dir;
    g_free (made_dir);
    ca = dir + "/ca.pem";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    const std::string ext = dir + "/server.ext";
    FILE *file = fopen (ext.c_str (), "w");
    if (file == nullptr)
      return;
    fputs ("subjectAltName=IP:127.0.0.1\n", file);
    fclose (file);
    const std::string quiet = " >/dev/null 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    made = system (("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + ca
                    + " -subj /CN=bench-ca -days 2" + quiet)
                       .c_str ())
               == 0
           && system (("openssl req" + ec + " -keyout " + server_key + " -out " + dir
                       + "/server.csr -subj /CN=bench-server" + quiet)
                          .c_str ())
                  == 0
           && system (("openssl x509 -req -in " + dir + "/server.csr -CA " + ca + " -CAkey " + dir
                       + "/ca.key -set_serial 1 -days 2 -extfile " + ext + " -out " + server_cert
                       + quiet)
                          .c_str ())
                  == 0
           && chmod (server_key.c_str (), 0600) == 0;
  }
  ~Certificates ()
  {
    if (!dir.empty ())
      (void)!system (("rm -rf " + dir).c_str ());
  }
};

Certificates *certificates = nullptr;

// A remote port on SERVER, configured with the serial record; inside TLS
// when TLS is set.
PTZPort *bench_port (const LoopbackServer &on, bool tls)
{
  PTZPort *port
      = PTZ_PORT (g_object_new (PTZ_TYPE_PORT_REMOTE, "auth_key", kKey, "auto_conf", FALSE,
                                "server_addr", "127.0.0.1", "port", on.port (), nullptr));
  if (tls)
    g_object_set (port, "tls", TRUE, "tls_ca_file", certificates->ca.c_str (), nullptr);
  const PTZPortConfig record = serial_record ();
  PTZ_PORT_GET_CLASS (port)->config (port, &record);
  return port;
}

void remote_open (benchmark::State &state, bool tls)
{
  PTZPort *port = bench_port (tls ? *tls_server : *server, tls);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  for (auto _ : state) {
    if (klass->open (port) < 0) {
      state.SkipWithError ("open failed");
      break;
    }
    klass->close (port);
  }
  g_object_unref (port);
}

void BM_RemoteOpenPlain (benchmark::State &state) { remote_open (state, false); }
void BM_RemoteOpenTls (benchmark::State &state) { remote_open (state, true); }

// Data messages through one open remote port, in batches of 256, each
// batch ending when the server has counted them.
class StreamRun {
public:
  static constexpr int kMessages = 256;

  StreamRun (const LoopbackServer &on, bool tls, guint size)
      : port_ (bench_port (on, tls)), klass_ (PTZ_PORT_GET_CLASS (port_)), message_ (size, 0x5a)
  {
    open_ = klass_->open (port_) >= 0;
  }
  ~StreamRun ()
  {
    if (open_)
      klass_->close (port_);
    g_object_unref (port_);
  }
  StreamRun (const StreamRun &) = delete;
  StreamRun &operator= (const StreamRun &) = delete;

  bool open () const { return open_; }
  double seconds () const { return seconds_; }

  // One batch, timed; the error that ended it, or NULL.
  const char *batch ()
  {
    const double start = ptzbench::clock_ns (CLOCK_MONOTONIC);
    const guint size = static_cast<guint> (message_.size ());
    for (int i = 0; i < kMessages; i++)
      if (klass_->write (port_, message_.data (), size, 0, 1000) != static_cast<gint> (size))
        return "write failed";
    sent_ += static_cast<guint64> (kMessages) * size;
    const guint8 count_request = 0;
    guint8 count[8] = {};
    if (klass_->write (port_, &count_request, 1, 0, 1000) != 1
        || klass_->read (port_, count, sizeof count, 0, 5000) != static_cast<gint> (sizeof count))
      return "no count";
    guint64 counted = 0;
    memcpy (&counted, count, sizeof counted);
    if (counted != sent_)
      return "bytes lost";
    seconds_ += (ptzbench::clock_ns (CLOCK_MONOTONIC) - start) / 1e9;
    return nullptr;
  }

private:
  PTZPort *port_;
  PTZPortClass *klass_;
  std::vector<guint8> message_;
  bool open_ = false;
  guint64 sent_ = 0;
  double seconds_ = 0;
};

// The data stream of state.range (0)-byte messages through plain TCP and
// through TLS, taking turns batch by batch (who goes first alternating),
// so that both meet the same state of a busy machine.  The counters give
// each one's rate in messages per second and TLS's share of the plain
// rate.
void BM_Stream (benchmark::State &state)
{
  const guint size = static_cast<guint> (state.range (0));
  StreamRun plain (*server, false, size);
  StreamRun tls (*tls_server, true, size);
  if (!plain.open () || !tls.open ()) {
    state.SkipWithError ("open failed");
    return;
  }
  StreamRun *turns[2] = { &plain, &tls };
  for (auto _ : state) {
    for (StreamRun *run : turns)
      if (const char *error = run->batch ()) {
        state.SkipWithError (error);
        return;
      }
    std::swap (turns[0], turns[1]);
  }
  const double batches = static_cast<double> (state.iterations ()) * StreamRun::kMessages;
  state.counters["msgs_per_s/plain"] = batches / plain.seconds ();
  state.counters["msgs_per_s/tls"] = batches / tls.seconds ();
  state.counters["tls_vs_plain"] = plain.seconds () / tls.seconds ();
}

void BM_RemoteOpen (benchmark::State &state)
{
  PTZPort *port = PTZ_PORT (g_object_new (PTZ_TYPE_PORT_REMOTE, "auth_key", kKey, "auto_conf",
                                          FALSE, "server_addr", "127.0.0.1", "port",
                                          server->port (), nullptr));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
  const PTZPortConfig record = serial_record ();
  klass->config (port, &record);
  for (auto _ : state) {
    if (klass->open (port) < 0) {
      state.SkipWithError ("open failed");
      break;
    }
    klass->close (port);
  }
  g_object_unref (port);
}

// The same bytes, written and read with plain blocking calls.
void BM_RawOpen (benchmark::State &state)
{
  const PTZPortConfig record = serial_record ();
  GArray *serialized = ptz_port_config_serialize (&record);
  std::vector<guint8> config (8 + serialized->len);
  init_message (config.data ());
  set_message_type (MSG_CONFIG_REQ, config.data ());
  set_message_length (serialized->len, config.data ());
  memcpy (config.data () + 8, serialized->data, serialized->len);
  g_array_unref (serialized);

  const sockaddr_in &address = server->address ();
  const guint8 connect_req[8] = { 0, 0, 1, MSG_CONNECT_REQ, 0, 0, 0, 0 };
  for (auto _ : state) {
    int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    no_delay (fd);
    guint8 answer[8 + 64];
    guint8 link[8 + 20] = { 0, 0, 1, MSG_LINK_REQ, 0, 20, 0, 0 };
    guint8 header[8];
    unsigned int length = 0;
    bool ok = connect (fd, reinterpret_cast<const sockaddr *> (&address), sizeof address) == 0
              && write_all (fd, connect_req, 8) && read_all (fd, answer, sizeof answer)
              && HMAC (EVP_sha1 (), kKey, static_cast<int> (strlen (kKey)), answer + 8, 64,
                       link + 8, &length)
                     != nullptr
              && write_all (fd, link, sizeof link) && read_all (fd, header, 8)
              && get_message_status (header) == 0
              && write_all (fd, config.data (), config.size ());
    close (fd);
    if (!ok) {
      state.SkipWithError ("raw exchange failed");
      break;
    }
  }
}

BENCHMARK (BM_RemoteOpen)->UseRealTime ();
BENCHMARK (BM_RawOpen)->UseRealTime ();
BENCHMARK (BM_RemoteOpenPlain)->UseRealTime ();
BENCHMARK (BM_RemoteOpenTls)->UseRealTime ();
BENCHMARK (BM_Stream)->Arg (64)->Arg (1024)->Arg (16384)->UseRealTime ();

} // namespace

int main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  if (!ptzbench::initialize_interleaved (&argc, argv))
    return 1;
  Certificates made;
  if (!made.made) {
    fprintf (stderr, "cannot make the TLS certificates with the openssl command\n");
    return 1;
  }
  certificates = &made;
  std::string error;
  ptz::SslCtxPtr context = ptz::make_tls_context (
      ptz::TlsRole::Server, ptz::TlsFiles { made.server_cert, made.server_key, "" }, error);
  if (!context) {
    fprintf (stderr, "%s\n", error.c_str ());
    return 1;
  }
  pick_processors ();
  ptzbench::pin_thread (port_cpu);
  LoopbackServer loopback;
  LoopbackServer tls_loopback (context.get ());
  server = &loopback;
  tls_server = &tls_loopback;
  ptzbench::Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  benchmark::Shutdown ();
  server = nullptr;
  tls_server = nullptr;

  const auto &r = collector;
  if (r.has ("BM_RemoteOpen/real_time") && r.has ("BM_RawOpen/real_time")) {
    const double ours = r.at ("BM_RemoteOpen/real_time").seconds_per_iteration * 1e3;
    const double raw = r.at ("BM_RawOpen/real_time").seconds_per_iteration * 1e3;
    ptzbench::row (kProgram, "open on loopback vs raw exchange", ours, "ms", raw, "<= 2.0");
    ptzbench::bound_row (kProgram, "open on loopback", ours, "ms", "<= 50");
  }
  if (r.has ("BM_RemoteOpenTls/real_time") && r.has ("BM_RemoteOpenPlain/real_time")) {
    const double tls = r.at ("BM_RemoteOpenTls/real_time").seconds_per_iteration * 1e3;
    const double plain = r.at ("BM_RemoteOpenPlain/real_time").seconds_per_iteration * 1e3;
    ptzbench::row (kProgram, "open with TLS 1.3 vs plain TCP", tls, "ms", plain, "-");
  }
  for (const char *size : { "64", "1024", "16384" }) {
    const std::string name = std::string ("BM_Stream/") + size + "/real_time";
    if (!r.has (name) || !r.has_counter (name, "tls_vs_plain"))
      continue;
    double low = 0, high = 0;
    bool first = true;
    for (const auto &run : r.runs (name)) {
      const auto ratio = run.counters.find ("tls_vs_plain");
      if (ratio == run.counters.end ())
        continue;
      low = first ? ratio->second : std::min (low, ratio->second);
      high = first ? ratio->second : std::max (high, ratio->second);
      first = false;
    }
    char spread[64];
    snprintf (spread, sizeof spread, " (runs %.2f-%.2f)", low, high);
    // Throughput, so that the ratio is TLS's share of the plain rate: the
    // median of the runs' own ratios, each of two rates met side by side.
    ptzbench::row (kProgram,
                   std::string ("data stream through TLS vs plain TCP, ") + size + " B" + spread,
                   r.median (name, "msgs_per_s/tls"), "msg/s", r.median (name, "msgs_per_s/plain"),
                   r.median (name, "tls_vs_plain"), ">= 0.8");
  }
  return collector.errors == 0 && loopback.failures () == 0 && tls_loopback.failures () == 0 ? 0
                                                                                             : 1;
}
