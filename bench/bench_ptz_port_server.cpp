// ptz-port-server against socat and ser2net as TCP relays of one serial
// device.  The bench is the load generator: for each relay it holds the
// master side of a pseudo-terminal (it plays the device) and N TCP clients
// on loopback; the relay serves the slave side.  Every relay gets the same
// layout and the same work; only the framing differs, since clients of
// ptz-port-server wrap their bytes in data messages and socat and ser2net
// pass raw bytes.  ser2net runs tuned for latency (TCP_NODELAY, no
// character delay), with 64 KiB buffers each way (its default of 64 bytes
// would make it a weak baseline for the larger messages), and fans device
// data out to all its connections like the server; socat serves one
// connection only.  The server's raw role runs against socat and ser2net
// in raw mode, and its RFC 2217 role against ser2net's telnet accepter
// with RFC 2217, in the one-client echo: there everyone passes plain
// bytes, the Telnet clients with IAC doubled both ways.  The one-client
// echo also runs the server's port-manager role, socat and ser2net on a
// Unix socket.
//
// Measures, each a benchmark per client count N and message size:
//   echo      a client sends a message, the device echoes it, every client
//             receives it; round-trip p50/p99
//   d2c_one   the device sends one message, every client receives it
//   echo_win  echo with 8 messages in flight (throughput)
//   c2d       a client sends, the device receives, 8 in flight
//   d2c       the device sends, every client receives, 8 in flight
// and for each the relay's CPU time (/proc/PID/task/*/schedstat); the
// system calls per message are counted in passes of their own, untimed
// (relay_process.h).  The one-client echo also runs without any relay,
// the bench echoing through the pseudo-terminal's slave itself: the
// physical floor, which every relay's own cost is measured from.  Within a benchmark the
// relays take turns, message by message (64 messages at a time in the
// streams), so that they meet the same state of a busy machine; the
// repetitions run in random order, and the table shows their medians.
// A latency ends when the last client's socket received the message (the
// kernel's receive time stamp), not when the load generator got round to
// reading it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_io.h"
#include "bench_report.h"
#include "ptz_nonblocking.h"
#include "relay_process.h"

namespace {

constexpr const char *kProgram = "ptz_port_server";
constexpr int kWaitMs = 10000;  // longest wait for any one step, on a busy machine too
constexpr size_t kInFlight = 8; // messages in flight in the stream measures
constexpr size_t kHeader = 8;   // data message header of the server's protocol
constexpr size_t kSizes[] = { 16, 1024, 4096 };
constexpr size_t kClientCounts[] = { 1, 8, 64, 256 };
// The most clients: the echo of the smallest message only, to show how
// the fan-out grows with idle connections.
constexpr size_t kMostClients = 256;

double now_ns () { return ptzbench::clock_ns (CLOCK_MONOTONIC); }

// The clock of the kernel's receive time stamps.
double realtime_ns () { return ptzbench::clock_ns (CLOCK_REALTIME); }

std::string size_text (size_t size)
{
  return size >= 1024 ? std::to_string (size / 1024) + " KiB" : std::to_string (size) + " B";
}

// The server under test: the one of this build, or another build's named
// by PTZ_BENCH_SERVER (to hold two versions against the same peers).
std::string server_program ()
{
  const char *other = getenv ("PTZ_BENCH_SERVER");
  return other && *other ? other : PTZ_BENCH_SERVER_PATH;
}

// The TCP port process PID listens on, or -1 while it has no listening
// socket.  Each relay binds port 0 itself and this reads the port back:
// a port picked here and handed over could be taken by another process
// (or by one of our own connections) before the relay binds it.
int listening_port (pid_t pid)
{
  const std::string proc = "/proc/" + std::to_string (pid);
  std::vector<unsigned long> inodes;
  GDir *fds = g_dir_open ((proc + "/fd").c_str (), 0, nullptr);
  while (const gchar *entry = fds ? g_dir_read_name (fds) : nullptr) {
    char target[64] = {};
    unsigned long inode = 0;
    if (readlink ((proc + "/fd/" + entry).c_str (), target, sizeof target - 1) > 0
        && sscanf (target, "socket:[%lu]", &inode) == 1)
      inodes.push_back (inode);
  }
  if (fds)
    g_dir_close (fds);
  std::ifstream table (proc + "/net/tcp");
  std::string line;
  std::getline (table, line); // the heading
  while (std::getline (table, line)) {
    unsigned port = 0, state = 0;
    unsigned long inode = 0;
    if (sscanf (line.c_str (), " %*u: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &port,
                &state, &inode)
            == 3
        && state == 0x0A /* listening */
        && std::find (inodes.begin (), inodes.end (), inode) != inodes.end ())
      return static_cast<int> (port);
  }
  return -1;
}

// Whether some process listens on the Unix socket PATH (without
// connecting, which would take socat's one connection).
bool unix_listening (const std::string &path)
{
  std::ifstream table ("/proc/net/unix");
  std::string line;
  std::getline (table, line); // the heading
  while (std::getline (table, line)) {
    unsigned flags = 0;
    char name[512] = {};
    if (sscanf (line.c_str (), "%*x: %*x %*x %x %*x %*x %*u %511s", &flags, name) == 2
        && (flags & 0x10000) /* accepting connections */ && path == name)
      return true;
  }
  return false;
}

bool wait_for (int fd, short events, int timeout_ms)
{
  pollfd p { fd, events, 0 };
  return poll (&p, 1, timeout_ms) > 0;
}

// Writes all of DATA to a non-blocking descriptor, waiting when it is full.
bool write_fully (int fd, const guint8 *data, size_t length)
{
  while (length > 0) {
    const ssize_t n = write (fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t> (n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for (fd, POLLOUT, kWaitMs))
        return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

// How a client's bytes travel: in data messages, raw, or as Telnet data.
enum class Wire { Framed, Raw, Telnet };

constexpr guint8 kIac = 255;

// One client connection.  Received payload is counted, and kept when the
// measure checks what came back.
class Client {
public:
  Client (int fd, Wire wire)
      : fd_ (fd), framed_ (wire == Wire::Framed), telnet_ (wire == Wire::Telnet)
  {}
  ~Client () { close (fd_); }
  Client (const Client &) = delete;
  Client &operator= (const Client &) = delete;

  int fd () const { return fd_; }

  // Sends DATA as one message (one data message for the server).
  bool send_message (const guint8 *data, size_t length)
  {
    if (telnet_) {
      out_.clear ();
      for (size_t i = 0; i < length; i++) {
        out_.push_back (data[i]);
        if (data[i] == kIac)
          out_.push_back (kIac);
      }
      return write_fully (fd_, out_.data (), out_.size ());
    }
    if (!framed_)
      return write_fully (fd_, data, length);
    out_.resize (kHeader + length);
    const guint8 header[kHeader] = {
      0, 0, 1, 1, static_cast<guint8> (length >> 8), static_cast<guint8> (length & 0xff), 0, 0
    };
    memcpy (out_.data (), header, kHeader);
    memcpy (out_.data () + kHeader, data, length);
    return write_fully (fd_, out_.data (), out_.size ());
  }

  // One read of what has arrived; false on end of file, an error or a
  // frame that is not device data.
  bool receive ()
  {
    guint8 chunk[64 * 1024];
    iovec vector { chunk, sizeof chunk };
    alignas (cmsghdr) char control[CMSG_SPACE (sizeof (timespec))];
    msghdr header {};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg (fd_, &header, MSG_DONTWAIT);
    if (n < 0)
      return errno == EAGAIN || errno == EINTR;
    if (n == 0)
      return false;
    for (cmsghdr *c = CMSG_FIRSTHDR (&header); c; c = CMSG_NXTHDR (&header, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp {};
        memcpy (&stamp, CMSG_DATA (c), sizeof stamp);
        arrival_ns_
            = static_cast<double> (stamp.tv_sec) * 1e9 + static_cast<double> (stamp.tv_nsec);
      }
    if (telnet_)
      n = static_cast<ssize_t> (strip_telnet (chunk, static_cast<size_t> (n)));
    for (ssize_t at = 0; at < n;) {
      if (framed_ && payload_left_ == 0) {
        const size_t take = std::min<size_t> (kHeader - header_have_, static_cast<size_t> (n - at));
        memcpy (header_ + header_have_, chunk + at, take);
        header_have_ += take;
        at += static_cast<ssize_t> (take);
        if (header_have_ < kHeader)
          break;
        header_have_ = 0;
        if (header_[3] != 0 || header_[6] != 0)
          return false;
        payload_left_ = static_cast<size_t> (header_[4]) * 256 + header_[5];
        continue;
      }
      size_t take = static_cast<size_t> (n - at);
      if (framed_)
        take = std::min (take, payload_left_), payload_left_ -= take;
      if (keep_)
        kept_.insert (kept_.end (), chunk + at, chunk + at + take);
      received_ += take;
      at += static_cast<ssize_t> (take);
    }
    return true;
  }

  // Waits until COUNT payload bytes have arrived since the last reset.
  // It reads before it waits: with many clients, most have their bytes by
  // the time their turn comes, and a wait would only add a system call
  // to the load generator's side.
  bool receive_until (size_t count)
  {
    while (received_ < count) {
      const size_t before = received_;
      if (!receive ())
        return false;
      if (received_ == before && !wait_for (fd_, POLLIN, kWaitMs))
        return false;
    }
    return true;
  }

  void reset (bool keep)
  {
    received_ = 0;
    keep_ = keep;
    kept_.clear ();
  }
  size_t received () const { return received_; }
  // When the bytes of the latest read reached the socket (the kernel's
  // receive time stamp, CLOCK_REALTIME), so that a latency does not
  // depend on the order in which the load generator reads its clients.
  double arrival_ns () const { return arrival_ns_; }
  const std::vector<guint8> &kept () const { return kept_; }

private:
  // Keeps the data bytes of a Telnet stream in place: negotiations and
  // subnegotiations dropped, IAC IAC one 0xFF.  Returns their count.
  size_t strip_telnet (guint8 *bytes, size_t length)
  {
    size_t kept = 0;
    for (size_t i = 0; i < length; i++) {
      const guint8 byte = bytes[i];
      switch (telnet_state_) {
      case TelnetState::Data:
        if (byte == kIac)
          telnet_state_ = TelnetState::Iac;
        else
          bytes[kept++] = byte;
        break;
      case TelnetState::Iac:
        telnet_state_ = byte == kIac  ? (bytes[kept++] = kIac, TelnetState::Data)
                        : byte >= 251 ? TelnetState::Option
                        : byte == 250 ? TelnetState::Sub
                                      : TelnetState::Data;
        break;
      case TelnetState::Option:
        telnet_state_ = TelnetState::Data;
        break;
      case TelnetState::Sub:
        if (byte == kIac)
          telnet_state_ = TelnetState::SubIac;
        break;
      case TelnetState::SubIac:
        telnet_state_ = byte == 240 ? TelnetState::Data : TelnetState::Sub;
        break;
      }
    }
    return kept;
  }

  enum class TelnetState { Data, Iac, Option, Sub, SubIac };

  const int fd_;
  const bool framed_;
  const bool telnet_;
  TelnetState telnet_state_ = TelnetState::Data;
  guint8 header_[kHeader] {};
  size_t header_have_ = 0;
  size_t payload_left_ = 0;
  size_t received_ = 0;
  bool keep_ = false;
  double arrival_ns_ = 0;
  std::vector<guint8> kept_;
  std::vector<guint8> out_;
};

// The processors every relay runs on, null for wherever the scheduler
// puts them (see pin_processors).
cpu_set_t relay_cpu_set;
const cpu_set_t *relay_cpus = nullptr;

enum class Kind {
  Server,
  Socat,
  Ser2net,
  ServerRaw,
  ServerRfc2217,
  Ser2netRfc2217,
  ServerUnix,
  SocatUnix,
  Ser2netUnix,
  Direct
};

struct RelayInfo {
  Kind kind;
  const char *name;
  Wire wire;
  size_t max_clients;
  bool echo_only;           // runs in the one-client echo only
  bool unix_socket = false; // its clients connect to a Unix socket
};

constexpr RelayInfo kRelays[] = {
  { Kind::Server, "ptz-port-server", Wire::Framed, kMostClients, false },
  { Kind::Socat, "socat", Wire::Raw, 1, false },
  { Kind::Ser2net, "ser2net", Wire::Raw, kMostClients, false },
  { Kind::ServerRaw, "ptz-port-server-raw", Wire::Raw, 1, true },
  { Kind::ServerRfc2217, "ptz-port-server-rfc2217", Wire::Telnet, 1, true },
  { Kind::Ser2netRfc2217, "ser2net-rfc2217", Wire::Telnet, 1, true },
  // The server's port-manager role, and the peers, on a Unix socket.
  { Kind::ServerUnix, "ptz-port-server-unix", Wire::Framed, 1, true, true },
  { Kind::SocatUnix, "socat-unix", Wire::Raw, 1, true, true },
  { Kind::Ser2netUnix, "ser2net-unix", Wire::Raw, 1, true, true },
  // No relay: the bench writes and reads the slave itself.
  { Kind::Direct, "direct", Wire::Raw, 1, true },
};
enum RelayIndex : size_t {
  kServer,
  kSocat,
  kSer2net,
  kServerRaw,
  kServerRfc2217,
  kSer2netRfc2217,
  kServerUnix,
  kSocatUnix,
  kSer2netUnix,
  kDirect,
  kNoRelay
};

// One relay with its own pseudo-terminal, port and client set.
class Rig {
public:
  Rig (const RelayInfo &info, const std::string &dir) : info_ (info), dir_ (dir)
  {
    char name[256] = {};
    if (!ptzbench::open_raw_pty (&master_, &slave_keep_, name)) {
      error_ = std::string ("openpty: ") + strerror (errno);
      return;
    }
    ptz::set_nonblocking (master_);
    fcntl (master_, F_SETFD, FD_CLOEXEC);
    fcntl (slave_keep_, F_SETFD, FD_CLOEXEC);
    // The relay opens the device through a link of this rig's own,
    // removed before the pseudo-terminal closes: a relay that outlives
    // the bench never reaches the next pseudo-terminal given its number.
    slave_path_ = dir_ + "/" + info_.name + ".tty";
    socket_path_ = dir_ + "/" + info_.name + ".sock";
    unlink (slave_path_.c_str ());
    if (symlink (name, slave_path_.c_str ()) != 0) {
      error_ = "symlink " + slave_path_ + ": " + strerror (errno);
      close (master_);
      master_ = -1;
    }
  }
  ~Rig ()
  {
    clients_.clear ();
    process_.stop ();
    unlink (slave_path_.c_str ());
    unlink (socket_path_.c_str ());
    if (master_ >= 0)
      close (master_);
    if (slave_keep_ >= 0)
      close (slave_keep_);
  }

  const RelayInfo &info () const { return info_; }
  int master () const { return master_; }
  // The slave, which the direct echo writes and reads itself.
  int slave () const { return slave_keep_; }
  pid_t pid () const { return process_.pid (); }
  const std::string &error () const { return error_; }
  std::vector<std::unique_ptr<Client>> &clients () { return clients_; }

  // Makes sure the relay runs with exactly N connected clients that all
  // receive device data, and nothing left in flight.
  bool use_clients (size_t n)
  {
    if (!error_.empty () && master_ < 0)
      return false;
    if (info_.kind == Kind::Direct) {
      fcntl (slave_keep_, F_SETFL, fcntl (slave_keep_, F_GETFL) | O_NONBLOCK);
      drain ();
      return true;
    }
    if (clients_.size () == n && process_.running ())
      return true;
    clients_.clear ();
    if (!process_.running () && !start ())
      return false;
    // One at a time, each until it receives device data: a relay that
    // accepts slowly would otherwise see its listen queue overflow, and the
    // kernel would drop connection requests for a second each.
    // A relay that has not yet seen the previous set close may still
    // count those connections and refuse new ones: such a client is
    // retried.
    for (size_t i = 0; i < n; i++) {
      const double deadline = now_ns () + kWaitMs * 1e6;
      for (;;) {
        const int fd = connect_client ();
        if (fd >= 0) {
          clients_.push_back (std::make_unique<Client> (fd, info_.wire));
          if (await_device_data (*clients_.back ()))
            break;
          clients_.pop_back ();
        }
        if (now_ns () > deadline || !process_.running ())
          return false;
        usleep (5000);
      }
    }
    error_.clear ();
    drain ();
    return true;
  }

  // Drops the clients so that the next use starts afresh (after a failure).
  void reset () { clients_.clear (); }

  // The device side: takes what the relay has written to the device.
  ssize_t device_read (guint8 *buffer, size_t length)
  {
    const ssize_t n = read (master_, buffer, length);
    return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : n;
  }

private:
  bool start ()
  {
    port_ = -1;
    const std::string port = "0";
    std::vector<std::string> argv;
    switch (info_.kind) {
    case Kind::Server:
      argv = { server_program (), "--foreground",
               "--stderr",        "--device",
               slave_path_,       "--tcp",
               "--port",          port,
               "--max-clients",   std::to_string (kMostClients) };
      break;
    case Kind::ServerRaw:
      argv = {
        server_program (), "--foreground", "--stderr", "--device", slave_path_, "--raw", port
      };
      break;
    case Kind::ServerRfc2217:
      argv = { server_program (), "--foreground", "--stderr", "--device",
               slave_path_,       "--rfc2217",    port };
      break;
    case Kind::ServerUnix:
      // Its bus name goes nowhere: never onto the machine's own bus.
      argv = { "env",
               "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus",
               server_program (),
               "--foreground",
               "--stderr",
               "--device",
               slave_path_,
               "--socket",
               socket_path_ };
      break;
    case Kind::SocatUnix:
      argv = { "socat", "UNIX-LISTEN:" + socket_path_, "FILE:" + slave_path_ + ",rawer" };
      break;
    case Kind::Direct:
      error_ = "the direct echo has no relay to start";
      return false;
    case Kind::Socat:
      argv = { "socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,nodelay",
               "FILE:" + slave_path_ + ",rawer" };
      break;
    case Kind::Ser2net:
    case Kind::Ser2netRfc2217:
    case Kind::Ser2netUnix: {
      const std::string config = dir_ + "/" + info_.name + ".yaml";
      std::ofstream file (config);
      file << "connection: &bench\n"
              "  accepter: "
           << (info_.kind == Kind::Ser2netRfc2217 ? "telnet(rfc2217)," : "")
           << (info_.unix_socket ? "unix," + socket_path_ : "tcp(nodelay),127.0.0.1," + port)
           << "\n"
              "  connector: serialdev,"
           << slave_path_
           << ",115200n81,local\n"
              "  options:\n"
              "    chardelay: false\n"
              "    max-connections: "
           << kMostClients
           << "\n"
              "    dev-to-net-bufsize: 65536\n"
              "    net-to-dev-bufsize: 65536\n";
      argv = { "ser2net", "-d", "-u", "-c", config, "-P", dir_ + "/" + info_.name + ".pid" };
      break;
    }
    }
    const std::string log = dir_ + "/" + info_.name + ".log";
    if (info_.unix_socket)
      unlink (socket_path_.c_str ());
    if (!process_.start (argv, log, relay_cpus, error_))
      return false;
    const double deadline = now_ns () + kWaitMs * 1e6;
    while ((port_ = info_.unix_socket ? (unix_listening (socket_path_) ? 0 : -1)
                                      : listening_port (process_.pid ()))
           < 0) {
      if (!process_.running ()) {
        error_ = std::string (info_.name) + " exited before it listened (see " + log + ")";
        return false;
      }
      if (now_ns () > deadline) {
        error_ = std::string (info_.name) + " does not listen (see " + log + ")";
        return false;
      }
      usleep (5000);
    }
    return true;
  }

  // Connects (retrying while the relay starts) and, for the server, runs
  // the connection exchange of its TCP role without a key.
  int connect_client ()
  {
    sockaddr_storage address {};
    socklen_t address_length = 0;
    if (info_.unix_socket) {
      auto *local = reinterpret_cast<sockaddr_un *> (&address);
      local->sun_family = AF_UNIX;
      g_strlcpy (local->sun_path, socket_path_.c_str (), sizeof local->sun_path);
      address_length = sizeof *local;
    } else {
      auto *inet = reinterpret_cast<sockaddr_in *> (&address);
      inet->sin_family = AF_INET;
      inet->sin_addr.s_addr = htonl (INADDR_LOOPBACK);
      inet->sin_port = htons (static_cast<uint16_t> (port_));
      address_length = sizeof *inet;
    }
    const double deadline = now_ns () + kWaitMs * 1e6;
    int fd = -1;
    for (;;) {
      fd = socket (address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A relay whose listen queue is full leaves connect waiting for the
      // kernel's retries, minutes long.
      const ptzbench::TimeLimit limit (kWaitMs);
      if (connect (fd, reinterpret_cast<sockaddr *> (&address), address_length) == 0)
        break;
      close (fd);
      if (now_ns () > deadline || !process_.running ()) {
        error_ = std::string (info_.name) + " does not accept connections";
        return -1;
      }
      usleep (5000);
    }
    const int one = 1;
    if (!info_.unix_socket)
      setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt (fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    ptz::set_nonblocking (fd);
    if (info_.wire == Wire::Telnet) {
      // Both ways BINARY and SUPPRESS-GO-AHEAD, and the COM-PORT-OPTION,
      // as pyserial asks for them; the relay's own offers need no answer.
      const guint8 options[]
          = { kIac, 253, 0, kIac, 251, 0, kIac, 253, 3, kIac, 251, 3, kIac, 251, 44 };
      if (!write_fully (fd, options, sizeof options)) {
        error_ = "Telnet negotiation failed";
        close (fd);
        return -1;
      }
    }
    if (info_.wire == Wire::Framed && info_.unix_socket) {
      // The port-manager exchange: connect and configuration, then the
      // connect answer.
      const guint8 connect_req[8] = { 0, 0, 1, 5, 0, 0, 0, 0 };
      const guint8 config_req[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
      if (!write_fully (fd, connect_req, 8) || !write_fully (fd, config_req, 8)
          || !expect_answer (fd, 6)) {
        error_ = "connection exchange with ptz-port-server failed";
        close (fd);
        return -1;
      }
    } else if (info_.wire == Wire::Framed) {
      const guint8 connect_req[8] = { 0, 0, 1, 5, 0, 0, 0, 0 };
      const guint8 link_req[8] = { 0, 0, 1, 7, 0, 0, 0, 0 };
      const guint8 config_req[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
      if (!write_fully (fd, connect_req, 8) || !expect_answer (fd, 6)
          || !write_fully (fd, link_req, 8) || !expect_answer (fd, 8)
          || !write_fully (fd, config_req, 8)) {
        error_ = "connection exchange with ptz-port-server failed";
        close (fd);
        return -1;
      }
    }
    return fd;
  }

  static bool expect_answer (int fd, guint8 type)
  {
    guint8 answer[8];
    size_t have = 0;
    while (have < sizeof answer) {
      if (!wait_for (fd, POLLIN, kWaitMs))
        return false;
      const ssize_t n = recv (fd, answer + have, sizeof answer - have, 0);
      if (n <= 0)
        return false;
      have += static_cast<size_t> (n);
    }
    return answer[3] == type && answer[6] == 0 && answer[4] == 0 && answer[5] == 0;
  }

  // Device bytes until CLIENT gets them (a relay may take a moment to
  // accept, to open the device or to finish a client's setup).
  bool await_device_data (Client &client)
  {
    const guint8 probe = 0x55;
    for (int round = 0; round < 500; round++) {
      if (write (master_, &probe, 1) != 1) {
        error_ = "device write failed";
        return false;
      }
      const double deadline = now_ns () + 10e6;
      while (client.received () == 0 && now_ns () < deadline) {
        const int left = static_cast<int> ((deadline - now_ns ()) / 1e6) + 1;
        if (!wait_for (client.fd (), POLLIN, left))
          break;
        if (!client.receive ()) {
          error_ = std::string (info_.name) + " closed a client";
          return false;
        }
      }
      if (client.received () > 0)
        return true;
    }
    error_ = std::string (info_.name) + " does not deliver device data to a new client";
    return false;
  }

public:
  // Reads and drops everything in flight until 50 ms pass without a byte,
  // for kWaitMs at most (a relay that never falls quiet fails the next
  // measure instead).
  void drain ()
  {
    guint8 buffer[64 * 1024];
    const double deadline = now_ns () + kWaitMs * 1e6;
    for (bool quiet = false; !quiet && now_ns () < deadline;) {
      std::vector<pollfd> fds { { master_, POLLIN, 0 } };
      if (info_.kind == Kind::Direct)
        fds.push_back ({ slave_keep_, POLLIN, 0 });
      for (auto &client : clients_)
        fds.push_back ({ client->fd (), POLLIN, 0 });
      quiet = poll (fds.data (), fds.size (), 50) <= 0;
      while (device_read (buffer, sizeof buffer) > 0) {
      }
      if (info_.kind == Kind::Direct)
        while (read (slave_keep_, buffer, sizeof buffer) > 0) {
        }
      for (auto &client : clients_)
        client->receive ();
    }
    for (auto &client : clients_)
      client->reset (false);
  }

private:
  const RelayInfo &info_;
  const std::string dir_;
  int master_ = -1;
  int slave_keep_ = -1; // held open so that the master never sees a hang-up
  std::string slave_path_;
  std::string socket_path_; // for the relays on a Unix socket
  int port_ = -1;
  ptzbench::RelayProcess process_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::string error_;
};

std::vector<std::unique_ptr<Rig>> rigs;
std::string bench_dir; // the relays' configurations, logs and counts

enum class Measure {
  Echo,
  DeviceToClientOne,
  EchoWindow,
  ClientToDevice,
  DeviceToClient,
  CallsEcho,             // Echo, counting the relays' system calls
  CallsDeviceToClientOne // DeviceToClientOne, counting them
};

struct MeasureInfo {
  Measure measure;
  const char *name;
};

constexpr MeasureInfo kMeasures[] = {
  { Measure::Echo, "echo" },
  { Measure::DeviceToClientOne, "d2c_one" },
  { Measure::EchoWindow, "echo_win" },
  { Measure::ClientToDevice, "c2d" },
  { Measure::DeviceToClient, "d2c" },
  { Measure::CallsEcho, "calls_echo" },
  { Measure::CallsDeviceToClientOne, "calls_d2c_one" },
};

// Messages per relay in a counting pass.
constexpr int kCountedMessages = 200;

bool counting (Measure measure)
{
  return measure == Measure::CallsEcho || measure == Measure::CallsDeviceToClientOne;
}

// The measure a counting pass repeats.
Measure timed (Measure measure)
{
  return measure == Measure::CallsEcho                ? Measure::Echo
         : measure == Measure::CallsDeviceToClientOne ? Measure::DeviceToClientOne
                                                      : measure;
}

// The streams: moves bytes between the device and the clients as they
// become ready, echoing device input when asked to.
struct Pump {
  explicit Pump (Rig &relay) : rig (relay) {}
  Rig &rig;
  bool echo = false;
  size_t device_in = 0;           // bytes the device received
  std::vector<guint8> device_out; // bytes waiting to be written by the device
  size_t device_out_at = 0;

  // Bytes every client has received.
  size_t least_received () const
  {
    size_t least = SIZE_MAX;
    for (auto &client : rig.clients ())
      least = std::min (least, client->received ());
    return least;
  }

  void device_send (const guint8 *data, size_t length)
  {
    device_out.insert (device_out.end (), data, data + length);
    flush_device ();
  }

  void flush_device ()
  {
    while (device_out_at < device_out.size ()) {
      const ssize_t n = write (rig.master (), device_out.data () + device_out_at,
                               device_out.size () - device_out_at);
      if (n <= 0)
        break;
      device_out_at += static_cast<size_t> (n);
    }
    if (device_out_at == device_out.size ()) {
      device_out.clear ();
      device_out_at = 0;
    }
  }

  // Waits for any progress and makes it; false after kWaitMs without any,
  // or on a failed connection.
  bool step ()
  {
    std::vector<pollfd> fds;
    fds.push_back (
        { rig.master (), static_cast<short> (POLLIN | (device_out.empty () ? 0 : POLLOUT)), 0 });
    for (auto &client : rig.clients ())
      fds.push_back ({ client->fd (), POLLIN, 0 });
    if (poll (fds.data (), fds.size (), kWaitMs) <= 0)
      return false;
    if (fds[0].revents & POLLIN) {
      guint8 buffer[64 * 1024];
      const ssize_t n = rig.device_read (buffer, sizeof buffer);
      if (n < 0)
        return false;
      device_in += static_cast<size_t> (n);
      if (echo)
        device_send (buffer, static_cast<size_t> (n));
    }
    if (fds[0].revents & POLLOUT)
      flush_device ();
    for (size_t i = 1; i < fds.size (); i++)
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !rig.clients ()[i - 1]->receive ())
        return false;
    return true;
  }
};

double percentile (std::vector<double> &samples, double fraction)
{
  if (samples.empty ())
    return 0;
  std::sort (samples.begin (), samples.end ());
  const size_t at = std::min (
      samples.size () - 1, static_cast<size_t> (fraction * static_cast<double> (samples.size ())));
  return samples[at];
}

// One relay's share of a run: its pump, counters and figures.
struct Turn {
  Turn (Rig &relay, const std::string &dir)
      : rig (relay), pump (relay), counters (relay.pid ()),
        calls (relay.pid (), dir + "/" + relay.info ().name + ".strace")
  {}
  Rig &rig;
  Pump pump;
  ptzbench::ProcessCounters counters;
  ptzbench::SyscallCounter calls;
  std::vector<double> samples_us; // one per message, for the latencies
  // The same latencies ended when the bench had read the message, as the
  // direct echo's end (a pseudo-terminal has no receive time stamps).
  std::vector<double> seen_us;
  size_t sent = 0; // bytes sent by the client or the device
  size_t messages = 0;
  double busy_ns = 0; // time spent in this relay's turns
};

// Messages per turn in the stream measures; each turn ends when all of
// them have arrived, so that a relay has nothing in flight while another
// one has its turn.
constexpr size_t kStreamBlock = 64;

// Reads COUNT bytes from a non-blocking descriptor into BUFFER, waiting
// when there are none yet; false after kWaitMs without any, or on an error.
bool read_fully (int fd, guint8 *buffer, size_t count)
{
  for (size_t got = 0; got < count;) {
    const ssize_t n = read (fd, buffer + got, count - got);
    if (n > 0)
      got += static_cast<size_t> (n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !wait_for (fd, POLLIN, kWaitMs))
      return false;
  }
  return true;
}

// The echo without a relay: the bench writes the message to the slave,
// takes it at the master, echoes it and reads it back from the slave.
const char *direct_echo (Turn &turn, const std::vector<guint8> &message,
                         std::vector<guint8> &device_buffer, double start)
{
  Rig &rig = turn.rig;
  const size_t size = message.size ();
  if (!write_fully (rig.slave (), message.data (), size))
    return "slave write failed";
  if (!read_fully (rig.master (), device_buffer.data (), size))
    return "the message did not reach the master";
  if (!write_fully (rig.master (), device_buffer.data (), size))
    return "device write failed";
  std::vector<guint8> back (size);
  if (!read_fully (rig.slave (), back.data (), size))
    return "the echo did not come back";
  const double took = (realtime_ns () - start) / 1e3;
  if (back != message)
    return "the echo came back changed";
  turn.sent += size;
  turn.samples_us.push_back (took);
  turn.seen_us.push_back (took);
  return nullptr;
}

// One echo or one device message through the relay, all the way; a
// failure's text, or nullptr.
const char *one_message (Turn &turn, Measure measure, const std::vector<guint8> &message,
                         std::vector<guint8> &device_buffer)
{
  Rig &rig = turn.rig;
  const size_t size = message.size ();
  const double start = realtime_ns ();
  if (rig.info ().kind == Kind::Direct)
    return direct_echo (turn, message, device_buffer, start);
  if (measure == Measure::Echo) {
    if (!rig.clients ().front ()->send_message (message.data (), size))
      return "client send failed";
    // The device answers once the whole message is in.
    for (size_t got = 0; got < size;) {
      const ssize_t n = wait_for (rig.master (), POLLIN, kWaitMs)
                            ? rig.device_read (device_buffer.data () + got, size - got)
                            : -1;
      if (n < 0)
        return "the message did not reach the device";
      got += static_cast<size_t> (n);
    }
    if (!write_fully (rig.master (), device_buffer.data (), size))
      return "device write failed";
  } else if (!write_fully (rig.master (), message.data (), size)) {
    return "device write failed";
  }
  turn.sent += size;
  for (auto &client : rig.clients ())
    if (!client->receive_until (turn.sent))
      return "the message did not reach every client";
  if (measure == Measure::Echo
      && memcmp (rig.clients ().front ()->kept ().data () + turn.sent - size, message.data (), size)
             != 0)
    return "the echo came back changed";
  turn.seen_us.push_back ((realtime_ns () - start) / 1e3);
  // Until the last client had the whole message.
  double last = 0;
  for (auto &client : rig.clients ())
    last = std::max (last, client->arrival_ns ());
  turn.samples_us.push_back ((last > start ? last - start : realtime_ns () - start) / 1e3);
  return nullptr;
}

// kStreamBlock messages with kInFlight of them in flight, until the last
// has arrived.
const char *stream_block (Turn &turn, Measure measure, const std::vector<guint8> &message)
{
  Pump &pump = turn.pump;
  Client &sender = *turn.rig.clients ().front ();
  const size_t size = message.size ();
  const auto arrived = [&] {
    return measure == Measure::ClientToDevice ? pump.device_in : pump.least_received ();
  };
  // A step that only sees events without progress must not keep a block
  // going for ever either.
  const double deadline = now_ns () + kWaitMs * 1e6;
  const auto step = [&] { return now_ns () < deadline && pump.step (); };
  for (size_t i = 0; i < kStreamBlock; i++) {
    if (measure == Measure::DeviceToClient)
      pump.device_send (message.data (), size);
    else if (!sender.send_message (message.data (), size))
      return "client send failed";
    turn.sent += size;
    while (turn.sent - arrived () > kInFlight * size)
      if (!step ())
        return "no progress";
  }
  while (arrived () < turn.sent)
    if (!step ())
      return "the last messages did not arrive";
  if (measure == Measure::ClientToDevice && pump.device_in != turn.sent)
    return "the device received bytes nobody sent";
  return nullptr;
}

// Every iteration gives each relay its turn, starting with another relay
// each time, so that the relays meet the same state of the machine: a ratio
// between them holds even while other work comes and goes.
void run (benchmark::State &state, const std::vector<Rig *> &relays, Measure measure,
          size_t clients, size_t size)
{
  const bool count_calls = counting (measure);
  measure = timed (measure);
  std::vector<std::unique_ptr<Turn>> turns;
  for (Rig *rig : relays) {
    if (!rig->use_clients (clients)) {
      state.SkipWithError ((std::string (rig->info ().name) + ": " + rig->error ()).c_str ());
      rig->reset ();
      return;
    }
    turns.push_back (std::make_unique<Turn> (*rig, bench_dir));
    turns.back ()->pump.echo = measure == Measure::EchoWindow;
    for (auto &client : rig->clients ())
      client->reset (measure == Measure::Echo);
  }
  const bool streaming = measure == Measure::EchoWindow || measure == Measure::ClientToDevice
                         || measure == Measure::DeviceToClient;
  std::vector<guint8> message (size);
  std::vector<guint8> device_buffer (size);
  for (auto &turn : turns) {
    std::string error;
    if (count_calls && !turn->calls.begin (error)) {
      state.SkipWithError ((std::string (turn->rig.info ().name) + ": " + error).c_str ());
      return;
    }
    turn->counters.begin ();
  }
  const char *failure = nullptr;
  std::string failed_relay;
  size_t first = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < turns.size () && !failure; k++) {
      Turn &turn = *turns[(first + k) % turns.size ()];
      for (size_t i = 0; i < size; i++)
        message[i] = static_cast<guint8> (turn.messages * 7 + i);
      const double before = now_ns ();
      failure = streaming ? stream_block (turn, measure, message)
                          : one_message (turn, measure, message, device_buffer);
      const double took = now_ns () - before;
      turn.busy_ns += took;
      turn.messages += streaming ? kStreamBlock : 1;
      if (failure)
        failed_relay = turn.rig.info ().name;
    }
    first++;
    if (failure)
      break;
  }
  for (auto &turn : turns) {
    turn->counters.end ();
    std::string error;
    if (count_calls && !turn->calls.end (error) && !failure) {
      failure = "counting its system calls failed";
      failed_relay = std::string (turn->rig.info ().name) + " (" + error + ")";
    }
  }
  if (failure) {
    state.SkipWithError ((failed_relay + ": " + failure).c_str ());
    for (auto &turn : turns)
      turn->rig.reset ();
    return;
  }
  // The floor, when the direct echo took turns too.
  double floor_us = -1;
  for (auto &turn : turns)
    if (turn->rig.info ().kind == Kind::Direct)
      floor_us = percentile (turn->seen_us, 0.5);
  for (auto &turn : turns) {
    const std::string relay = std::string ("/") + turn->rig.info ().name;
    const double messages = static_cast<double> (turn->messages);
    if (count_calls) {
      state.counters["calls" + relay] = turn->calls.calls () / messages;
      continue;
    }
    state.counters["p50_us" + relay] = percentile (turn->samples_us, 0.5);
    state.counters["p99_us" + relay] = percentile (turn->samples_us, 0.99);
    state.counters["MBps" + relay] = static_cast<double> (turn->sent) / (turn->busy_ns / 1e9) / 1e6;
    if (turn->rig.info ().kind == Kind::Direct)
      continue;
    state.counters["cpu_us" + relay] = turn->counters.cpu_ns () / 1e3 / messages;
    if (floor_us >= 0)
      state.counters["cost_us" + relay] = percentile (turn->seen_us, 0.5) - floor_us;
  }
}

std::string bench_name (Measure measure, size_t clients, size_t size)
{
  std::string name;
  for (const auto &info : kMeasures)
    if (info.measure == measure)
      name = info.name;
  return name + "/N:" + std::to_string (clients) + "/" + std::to_string (size);
}

// Which combinations run: the streams of one client at N = 1 only, the
// others for every N; each with the relays that serve that many clients.
bool wanted (Measure measure, size_t clients, size_t size)
{
  if (counting (measure))
    return clients == 1 && ptzbench::SyscallCounter::source () != nullptr;
  if (clients == kMostClients)
    return measure == Measure::Echo && size == kSizes[0];
  return measure == Measure::Echo || measure == Measure::DeviceToClient || clients == 1;
}

// Every repetition is a benchmark of its own (NAME/rep:K), so that random
// interleaving shuffles them all, and a repetition that fails leaves the
// others standing.  A stream's figure comes from few turns of each relay,
// so with MIN_TIME given (0: not given) each relay streams that long.
void register_benchmarks (int repetitions, double min_time)
{
  for (int repetition = 0; repetition < repetitions; repetition++)
    for (const auto &info : kMeasures)
      for (size_t clients : kClientCounts)
        for (size_t size : kSizes) {
          if (!wanted (info.measure, clients, size))
            continue;
          // The counting passes run once, untimed; the direct echo has
          // no relay whose calls they would count.
          if (counting (info.measure) && repetition > 0)
            continue;
          std::vector<Rig *> relays;
          for (auto &rig : rigs)
            if (clients <= rig->info ().max_clients
                && (!rig->info ().echo_only || timed (info.measure) == Measure::Echo)
                && !(counting (info.measure) && rig->info ().kind == Kind::Direct))
              relays.push_back (rig.get ());
          const Measure measure = info.measure;
          auto *bench = benchmark::RegisterBenchmark (
              (bench_name (measure, clients, size) + "/rep:" + std::to_string (repetition))
                  .c_str (),
              [=] (benchmark::State &state) { run (state, relays, measure, clients, size); });
          bench->UseRealTime ();
          if (counting (measure))
            bench->Iterations (kCountedMessages);
          else if (min_time > 0 && measure != Measure::Echo
                   && measure != Measure::DeviceToClientOne)
            bench->MinTime (min_time * static_cast<double> (relays.size ()));
        }
}

// ------------------------------------------------------------------ table

enum class Better { Lower, Higher };

// A target for the server's figure against one or both peers.
struct Target {
  const char *op = nullptr; // "<=" or ">="; nullptr: no target
  double value = 0;
  bool socat = false, ser2net = false;
  // Against the lower of the two peers' figures rather than each.
  bool lower_peer = false;
};

struct Line {
  std::string label;
  std::string unit;
  Measure measure;
  size_t clients;
  size_t size;
  std::string counter;
  double divisor = 1; // cpu per delivery divides by the client count
  Target target;
  const char *bound = nullptr; // a bound on the server's own figure
  // The relays of the columns: the server's and the two peers'.
  size_t ours = kServer, first_peer = kSocat, second_peer = kSer2net;
};

Line make_line (std::string label, std::string unit, Measure measure, size_t clients, size_t size,
                std::string counter, double divisor = 1, Target target = {},
                const char *bound = nullptr)
{
  return { std::move (label),   std::move (unit), measure, clients, size,
           std::move (counter), divisor,          target,  bound };
}

// A line of one of the server's byte-stream roles against its peers.
Line stream_role_line (std::string label, size_t size, size_t ours, size_t first_peer,
                       size_t second_peer, Target target)
{
  Line line = make_line (std::move (label), "us", Measure::Echo, 1, size, "p50_us", 1, target);
  line.ours = ours;
  line.first_peer = first_peer;
  line.second_peer = second_peer;
  return line;
}

std::vector<Line> table_lines ()
{
  std::vector<Line> lines;
  const Target none;
  const Target both_le_1 { "<=", 1.0, true, true };
  for (size_t size : kSizes) {
    const std::string s = size_text (size);
    const Target rt = size == 16     ? Target { "<=", 0.95, true, true }
                      : size <= 1024 ? both_le_1
                                     : none;
    lines.push_back (make_line ("echo round trip " + s + ", p50", "us", Measure::Echo, 1, size,
                                "p50_us", 1, rt));
    lines.push_back (
        make_line ("echo round trip " + s + ", p99", "us", Measure::Echo, 1, size, "p99_us"));
  }
  for (size_t size : kSizes)
    lines.push_back (make_line ("device -> client " + size_text (size) + " one at a time, p50",
                                "us", Measure::DeviceToClientOne, 1, size, "p50_us"));
  for (size_t size : kSizes)
    lines.push_back (make_line ("echo throughput " + size_text (size) + ", 8 in flight", "MB/s",
                                Measure::EchoWindow, 1, size, "MBps"));
  for (size_t size : kSizes)
    lines.push_back (make_line ("client -> device " + size_text (size), "MB/s",
                                Measure::ClientToDevice, 1, size, "MBps", 1,
                                size == 4096 ? Target { ">=", 1.1, false, true } : none));
  // A faster stream must not buy its speed with more processor time.
  lines.push_back (make_line ("CPU per client -> device message 4 KiB", "us",
                              Measure::ClientToDevice, 1, 4096, "cpu_us", 1,
                              Target { "<=", 1.0, false, true }));
  for (size_t size : kSizes)
    lines.push_back (make_line ("device -> client " + size_text (size), "MB/s",
                                Measure::DeviceToClient, 1, size, "MBps", 1,
                                size == 4096 ? Target { ">=", 1.0, true, false } : none));
  for (size_t size : kSizes)
    lines.push_back (
        make_line ("CPU per echo " + size_text (size), "us", Measure::Echo, 1, size, "cpu_us"));
  // Every system call, counted by the kernel's tracepoint or by strace;
  // without either the rows say so and have no figures.
  const char *counter = ptzbench::SyscallCounter::source ();
  const std::string counted = counter ? std::string (" (") + counter + ")" : " (unavailable)";
  for (size_t size : kSizes)
    // A pseudo-terminal passes at most 4095 bytes per read (its line
    // discipline holds no more), so a 4 KiB device message reaches the
    // relay in two reads, each relayed on its own: the bound holds for
    // messages of one read.
    lines.push_back (
        make_line ("syscalls per device -> client message " + size_text (size) + counted, "calls",
                   Measure::CallsDeviceToClientOne, 1, size, "calls", 1, none,
                   size < 4096 ? "<= 4" : nullptr));
  for (size_t size : kSizes)
    lines.push_back (make_line ("syscalls per echo " + size_text (size) + counted, "calls",
                                Measure::CallsEcho, 1, size, "calls"));
  // The relay's own cost: its echo round trip less the direct echo's, both
  // ended when the bench had read the message, in the same run.
  for (size_t size : kSizes)
    lines.push_back (make_line ("relay's own cost, echo " + size_text (size) + ", p50", "us",
                                Measure::Echo, 1, size, "cost_us", 1,
                                size == 16 ? Target { "<=", 0.7, true, true, true } : none));
  {
    Line line
        = make_line ("relay's own cost, echo 16 B over a Unix socket, p50", "us", Measure::Echo, 1,
                     16, "cost_us", 1, Target { "<=", 0.7, true, true, true });
    line.ours = kServerUnix;
    line.first_peer = kSocatUnix;
    line.second_peer = kSer2netUnix;
    lines.push_back (line);
  }
  for (size_t size : kSizes) {
    Line line = make_line ("direct echo (no relay) " + size_text (size) + ", p50", "us",
                           Measure::Echo, 1, size, "p50_us");
    line.ours = kDirect;
    line.first_peer = line.second_peer = kNoRelay;
    lines.push_back (line);
  }
  for (size_t size : kSizes)
    lines.push_back (stream_role_line ("Unix socket: echo round trip " + size_text (size) + ", p50",
                                       size, kServerUnix, kSocatUnix, kSer2netUnix,
                                       size == 16     ? Target { "<=", 0.95, true, true }
                                       : size <= 1024 ? both_le_1
                                                      : none));
  for (size_t size : kSizes) {
    const std::string s = size_text (size);
    const Target rt = size <= 1024 ? both_le_1 : none;
    lines.push_back (stream_role_line ("raw role: echo round trip " + s + ", p50", size, kServerRaw,
                                       kSocat, kSer2net, rt));
    lines.push_back (stream_role_line ("RFC 2217 role: echo round trip " + s + ", p50", size,
                                       kServerRfc2217, kNoRelay, kSer2netRfc2217,
                                       size <= 1024 ? Target { "<=", 1.0, false, true } : none));
  }
  for (size_t clients : { size_t (8), size_t (64), kMostClients }) {
    const std::string n = ", " + std::to_string (clients) + " clients";
    const Target fan = clients == 64 ? Target { "<=", 0.7, false, true } : none;
    const Target fan_p50 = clients == 64             ? Target { "<=", 0.6, false, true }
                           : clients == kMostClients ? Target { "<=", 0.5, false, true }
                                                     : none;
    for (size_t size : kSizes) {
      if (!wanted (Measure::Echo, clients, size))
        continue;
      const std::string s = size_text (size);
      lines.push_back (make_line ("echo round trip " + s + n + ", p50", "us", Measure::Echo,
                                  clients, size, "p50_us", 1, size == 16 ? fan_p50 : fan));
      lines.push_back (make_line ("echo round trip " + s + n + ", p99", "us", Measure::Echo,
                                  clients, size, "p99_us"));
      lines.push_back (make_line ("CPU per delivery, echo " + s + n, "us", Measure::Echo, clients,
                                  size, "cpu_us", static_cast<double> (clients), fan));
      lines.push_back (make_line ("device -> client " + s + n + " (each)", "MB/s",
                                  Measure::DeviceToClient, clients, size, "MBps"));
    }
  }
  return lines;
}

// The lowest and highest ratio of the server's figure to a peer's over
// the runs that have both (to the lower of both peers' with LOWER_PEER);
// false when none has.
bool ratio_spread (const ptzbench::Collector &collector, const Line &line, size_t peer,
                   bool lower_peer, double &lowest, double &highest)
{
  const std::string name = bench_name (line.measure, line.clients, line.size);
  if (!collector.has (name) || line.ours >= kNoRelay)
    return false;
  const auto counter = [&] (size_t index) { return line.counter + "/" + kRelays[index].name; };
  bool any = false;
  for (const auto &run : collector.runs (name)) {
    const auto ours = run.counters.find (counter (line.ours));
    if (ours == run.counters.end ())
      continue;
    double theirs = -1;
    for (size_t index : { line.first_peer, line.second_peer }) {
      if (index >= kNoRelay || (!lower_peer && index != peer))
        continue;
      const auto found = run.counters.find (counter (index));
      if (found != run.counters.end () && (theirs < 0 || found->second < theirs))
        theirs = found->second;
    }
    if (theirs <= 0)
      continue;
    const double ratio = ours->second / theirs;
    lowest = any ? std::min (lowest, ratio) : ratio;
    highest = any ? std::max (highest, ratio) : ratio;
    any = true;
  }
  return any;
}

void print_table (const ptzbench::Collector &collector)
{
  auto figure = [&] (const Line &line, size_t index, double &value) {
    if (index >= kNoRelay)
      return false;
    const RelayInfo &relay = kRelays[index];
    const std::string name = bench_name (line.measure, line.clients, line.size);
    const std::string counter = line.counter + "/" + relay.name;
    if (!collector.has (name) || !collector.has_counter (name, counter))
      return false;
    value = collector.median (name, counter) / line.divisor;
    return true;
  };
  const auto text = [] (bool have, double value) {
    return have ? ptzbench::figure_text (value) : std::string ("-");
  };
  const auto spread_text = [&] (const Line &line, size_t peer, bool lower_peer) {
    double lowest = 0, highest = 0;
    if (!ratio_spread (collector, line, peer, lower_peer, lowest, highest))
      return std::string ();
    return ptzbench::figure_text (lowest) + "-" + ptzbench::figure_text (highest);
  };
  printf ("TABLE\t%-52s %-5s %15s %9s %9s %8s %8s  %-11s %-11s  %-20s\n", "measure (medians)",
          "unit", "ptz-port-server", "socat", "ser2net", "/socat", "/ser2net", "runs /socat",
          "runs /ser2n", "target");
  for (const Line &line : table_lines ()) {
    double ours = 0, socat = 0, ser2net = 0;
    const bool have_ours = figure (line, line.ours, ours);
    const bool have_socat = figure (line, line.first_peer, socat);
    const bool have_ser2net = figure (line, line.second_peer, ser2net);
    const bool ratio_socat = have_ours && have_socat && socat > 0;
    const bool ratio_ser2net = have_ours && have_ser2net && ser2net > 0;
    const std::string spread_socat = spread_text (line, line.first_peer, false);
    const std::string spread_ser2net = spread_text (line, line.second_peer, false);
    std::string target = "-";
    if (line.target.op) {
      target = std::string (line.target.op) + " " + ptzbench::figure_text (line.target.value)
               + (line.target.lower_peer                     ? " lower"
                  : line.target.socat && line.target.ser2net ? " both"
                  : line.target.socat                        ? " socat"
                                                             : " ser2net");
    } else if (line.bound) {
      target = std::string ("figure ") + line.bound;
    }
    printf ("TABLE\t%-52s %-5s %15s %9s %9s %8s %8s  %-11s %-11s  %-20s\n", line.label.c_str (),
            line.unit.c_str (), text (have_ours, ours).c_str (), text (have_socat, socat).c_str (),
            text (have_ser2net, ser2net).c_str (), text (ratio_socat, ours / socat).c_str (),
            text (ratio_ser2net, ours / ser2net).c_str (),
            spread_socat.empty () ? "-" : spread_socat.c_str (),
            spread_ser2net.empty () ? "-" : spread_ser2net.c_str (), target.c_str ());
    // The targets also go to the common table, one row per peer, with the
    // spread of the ratio over the runs.
    const std::string target_text = line.target.op ? std::string (line.target.op) + " "
                                                         + ptzbench::figure_text (line.target.value)
                                                   : "";
    const auto runs = [] (const std::string &spread) {
      return spread.empty () ? std::string () : " (runs " + spread + ")";
    };
    if (line.target.op && line.target.lower_peer && ratio_socat && ratio_ser2net) {
      const bool socat_lower = socat <= ser2net;
      ptzbench::row (kProgram,
                     line.label + " vs the lower peer (" + (socat_lower ? "socat" : "ser2net") + ")"
                         + runs (spread_text (line, kNoRelay, true)),
                     ours, line.unit.c_str (), socat_lower ? socat : ser2net, target_text.c_str ());
    } else {
      if (line.target.op && line.target.socat && ratio_socat)
        ptzbench::row (kProgram, line.label + " vs socat" + runs (spread_socat), ours,
                       line.unit.c_str (), socat, target_text.c_str ());
      if (line.target.op && line.target.ser2net && ratio_ser2net)
        ptzbench::row (kProgram, line.label + " vs ser2net" + runs (spread_ser2net), ours,
                       line.unit.c_str (), ser2net, target_text.c_str ());
    }
    if (line.bound && have_ours)
      ptzbench::bound_row (kProgram, line.label, ours, line.unit.c_str (), line.bound);
  }
  fflush (stdout);
}

// Where it may, the load generator runs on one processor and every relay
// on the same others: otherwise each relay process keeps the placement
// the scheduler happened to give it, a busier or idler processor, and
// that decides a latency ratio more than the relay does.  The relays get
// two processors when the machine has three or more, as a relay on a
// camera's two cores would have: a relay that can use a second one (the
// server's fan-out does) may, and the others run as they would anyway.
void pin_processors ()
{
  const std::vector<int> cpus = ptzbench::allowed_processors ();
  if (cpus.size () < 2)
    return;
  const size_t relays = cpus.size () >= 3 ? 2 : 1;
  if (!ptzbench::pin_thread (cpus[cpus.size () - relays - 1]))
    return;
  CPU_ZERO (&relay_cpu_set);
  for (size_t i = cpus.size () - relays; i < cpus.size (); i++)
    CPU_SET (cpus[i], &relay_cpu_set);
  relay_cpus = &relay_cpu_set;
}

} // namespace

int main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  // The load generator and the relays it starts run above the default
  // priority where that is allowed, all alike, so that other work on the
  // machine (a build) disturbs the latencies less.
  if (setpriority (PRIO_PROCESS, 0, -10) != 0)
    fprintf (stderr, "running at the default priority: %s\n", strerror (errno));
  pin_processors ();
  // The repetitions asked for are registered here rather than repeated by
  // Google Benchmark, which insists on equal iteration counts.
  int repetitions = 1;
  double min_time = 0;
  std::vector<char *> args;
  const std::string repetitions_flag = "--benchmark_repetitions=";
  const std::string min_time_flag = "--benchmark_min_time=";
  for (int i = 0; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind (repetitions_flag, 0) == 0) {
      repetitions = std::max (1, atoi (arg.c_str () + repetitions_flag.size ()));
      continue;
    }
    if (arg.rfind (min_time_flag, 0) == 0)
      min_time = atof (arg.c_str () + min_time_flag.size ());
    args.push_back (argv[i]);
  }
  argc = static_cast<int> (args.size ());
  args.push_back (nullptr);
  if (!ptzbench::initialize_interleaved (&argc, args.data ()))
    return 1;
  gchar *made = g_dir_make_tmp ("ptzport-bench-server-XXXXXX", nullptr);
  const std::string dir = made ? made : "/tmp";
  g_free (made);
  bench_dir = dir;
  for (const auto &info : kRelays)
    rigs.push_back (std::make_unique<Rig> (info, dir));
  register_benchmarks (repetitions, min_time);
  ptzbench::Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  benchmark::Shutdown ();
  rigs.clear ();
  print_table (collector);
  // The relays' logs stay for a look when something failed.
  if (collector.errors == 0) {
    GDir *listing = g_dir_open (dir.c_str (), 0, nullptr);
    while (const gchar *entry = listing ? g_dir_read_name (listing) : nullptr)
      g_unlink ((dir + "/" + entry).c_str ());
    if (listing)
      g_dir_close (listing);
    g_rmdir (dir.c_str ());
  } else {
    fprintf (stderr, "relay logs in %s\n", dir.c_str ());
  }
  return collector.errors == 0 ? 0 : 1;
}
