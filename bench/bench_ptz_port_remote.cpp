// Opening a remote port on loopback against the same exchange done by
// hand on a raw socket: TCP connect, connect request, 64-byte challenge,
// HMAC-SHA1 link request, link answer, configuration request, close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_io.h"
#include "bench_report.h"
#include "ptz_port_protocol.h"
#include "ptz_port_remote.h"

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

// A remote server on loopback that runs the keyed exchange with each
// client in turn, then closes the connection itself (so that the client
// side collects no TIME_WAIT sockets).
class LoopbackServer {
public:
  LoopbackServer ()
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
    thread_ = std::thread ([this] { serve (); });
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
      guint8 header[8];
      guint8 digest[20];
      guint8 record[1024];
      bool ok = read_all (fd, header, 8) && header[3] == MSG_CONNECT_REQ
                && write_all (fd, answer, sizeof answer) && read_all (fd, header, 8)
                && header[3] == MSG_LINK_REQ && get_message_length (header) == 20
                && read_all (fd, digest, 20) && memcmp (digest, expected, 20) == 0
                && write_all (fd, link_ok, 8) && read_all (fd, header, 8)
                && header[3] == MSG_CONFIG_REQ && get_message_length (header) <= sizeof record
                && read_all (fd, record, get_message_length (header));
      if (!ok)
        ++failures_;
      close (fd);
    }
  }

  int listener_ = -1;
  sockaddr_in address_{};
  std::thread thread_;
  std::atomic<bool> stop_{ false };
  std::atomic<unsigned long> failures_{ 0 };
};

LoopbackServer *server = nullptr;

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

} // namespace

int main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  if (!ptzbench::initialize_interleaved (&argc, argv))
    return 1;
  LoopbackServer loopback;
  server = &loopback;
  ptzbench::Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  benchmark::Shutdown ();
  server = nullptr;

  const auto &r = collector;
  if (r.has ("BM_RemoteOpen/real_time") && r.has ("BM_RawOpen/real_time")) {
    const double ours = r.at ("BM_RemoteOpen/real_time").seconds_per_iteration * 1e3;
    const double raw = r.at ("BM_RawOpen/real_time").seconds_per_iteration * 1e3;
    ptzbench::row (kProgram, "open on loopback vs raw exchange", ours, "ms", raw, "<= 2.0");
    ptzbench::bound_row (kProgram, "open on loopback", ours, "ms", "<= 50");
  }
  return collector.errors == 0 && loopback.failures () == 0 ? 0 : 1;
}
