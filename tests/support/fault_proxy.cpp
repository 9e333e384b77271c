/*
 * Sits between clients and a server as a relay that understands just enough of the message framing
 * to damage the stream at chosen points. One thread polls a wake pipe, the listening socket and
 * both ends of each link, buffers incoming bytes and forwards them a whole message at a time.
 * Client messages count down to the next fault, taken in turn from the schedule's rotation, with
 * gaps and garbage drawn from a seeded generator. Counters and damage marks are shared with the
 * test's thread under a mutex; the links and the random state belong to the proxy thread until it
 * is joined.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ptztest {

namespace {

constexpr size_t kHeaderSize = 8;

// Bytes 4 and 5 hold the payload length, high byte first: 1 and 4 give 8 + 256 + 4 = 268 bytes in
// all. The buffer must already hold a full header.
size_t message_size (const std::vector<unsigned char> &buffer)
{
  return kHeaderSize + (static_cast<size_t> (buffer[4]) << 8) + buffer[5];
}

struct Address {
  sockaddr_storage storage {};
  socklen_t length = 0;
  const sockaddr *get () const { return reinterpret_cast<const sockaddr *> (&storage); }
};

Address address_of (const ProxyEndpoint &endpoint)
{
  Address address;
  if (!endpoint.unix_path.empty ()) {
    auto *un = reinterpret_cast<sockaddr_un *> (&address.storage);
    un->sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path exactly as long as the array is refused.
    if (endpoint.unix_path.size () >= sizeof un->sun_path)
      throw std::runtime_error ("socket path too long: " + endpoint.unix_path);
    memcpy (un->sun_path, endpoint.unix_path.c_str (), endpoint.unix_path.size () + 1);
    address.length = sizeof (sockaddr_un);
  } else {
    auto *in = reinterpret_cast<sockaddr_in *> (&address.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons (static_cast<uint16_t> (endpoint.tcp_port));
    in->sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.length = sizeof (sockaddr_in);
  }
  return address;
}

// TCP sockets send every piece at once, so that a trickle stays a trickle.
void no_delay (int fd, const ProxyEndpoint &endpoint)
{
  if (fd >= 0 && endpoint.unix_path.empty ()) {
    const int on = 1;
    setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

int socket_for (const ProxyEndpoint &endpoint, int flags)
{
  const int fd = socket (endpoint.unix_path.empty () ? AF_INET : AF_UNIX,
                         SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  no_delay (fd, endpoint);
  return fd;
}

// A xorshift generator: the same seed repeats the same faults. State 1 becomes 8193 after the
// first two steps and 270369 after the third. A state of 0 would stay 0 for ever.
uint32_t next_random (uint32_t &state)
{
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

} // namespace

// One client connection paired with its own connection to the server; both are closed together.
struct FaultProxy::Link {
  // Counted from 1, so its mark in damaged_ is at number - 1.
  unsigned number = 0;
  int client = -1;
  int server = -1;
  std::vector<unsigned char> up;   // from the client, not forwarded yet
  std::vector<unsigned char> down; // from the server, not forwarded yet
  unsigned trickle_left = 0;       // client messages still to trickle
  // Set by a client message but acted on in pump_down, when the next whole server message is about
  // to go out.
  bool garbage_down_pending = false;
};

// The seed is read from schedule_ because the parameter has been moved from, so schedule_ must be
// initialised before random_state_. A seed of 0 is replaced by 1 to keep the generator going.
FaultProxy::FaultProxy (const ProxyEndpoint &listen_at, const ProxyEndpoint &target,
                        FaultSchedule schedule)
    : listen_ (listen_at), target_ (target), schedule_ (std::move (schedule)),
      random_state_ (schedule_.seed ? schedule_.seed : 1)
{
  // An empty rotation would make next_fault divide by zero, and a maximum below the minimum would
  // wrap the unsigned span.
  if (schedule_.rotation.empty () || schedule_.min_gap == 0
      || schedule_.max_gap < schedule_.min_gap)
    throw std::runtime_error ("bad fault schedule");
  listen_fd_ = socket_for (listen_, SOCK_NONBLOCK);
  const Address address = address_of (listen_);
  // A socket file left at this path would make bind fail.
  if (!listen_.unix_path.empty ())
    unlink (listen_.unix_path.c_str ());
  if (listen_fd_ < 0 || bind (listen_fd_, address.get (), address.length) != 0
      || listen (listen_fd_, 16) != 0)
    throw std::runtime_error ("fault proxy cannot listen: " + std::string (strerror (errno)));
  // With port 0 the kernel picks one, so the real number is read back.
  if (listen_.unix_path.empty ()) {
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname (listen_fd_, reinterpret_cast<sockaddr *> (&bound), &length);
    bound_port_ = ntohs (bound.sin_port);
  }
  if (pipe2 (wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error ("pipe failed");
  until_fault_ = schedule_.min_gap;
  // Started last, since the loop uses the sockets, the pipe and the counter at once.
  thread_ = std::thread ([this] { run (); });
}

FaultProxy::~FaultProxy ()
{
  // The flag is set before the byte is written, so the woken loop sees it. Links are freed after
  // the join, when nothing else touches them.
  stopping_ = true;
  const char byte = 0;
  (void) !write (wake_[1], &byte, 1);
  thread_.join ();
  for (Link *link : links_) {
    close (link->client);
    close (link->server);
    delete link;
  }
  close (listen_fd_);
  if (!listen_.unix_path.empty ())
    unlink (listen_.unix_path.c_str ());
  close (wake_[0]);
  close (wake_[1]);
}

FaultCounts FaultProxy::counts () const
{
  std::lock_guard<std::mutex> guard (mutex_);
  return counts_;
}

bool FaultProxy::damaged (unsigned connection) const
{
  std::lock_guard<std::mutex> guard (mutex_);
  // Number 0 and numbers not handed out yet count as undamaged.
  return connection >= 1 && connection <= damaged_.size () && damaged_[connection - 1];
}

void FaultProxy::run ()
{
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear ();
    fds.push_back ({ wake_[0], POLLIN, 0 });
    fds.push_back ({ listen_fd_, POLLIN, 0 });
    for (Link *link : links_) {
      fds.push_back ({ link->client, POLLIN, 0 });
      fds.push_back ({ link->server, POLLIN, 0 });
    }
    // The poll entries start with revents at 0, so after an interrupted poll the round below finds
    // nothing to do.
    if (poll (fds.data (), fds.size (), 200) < 0 && errno != EINTR)
      break;
    // Links are visited in the order of the poll set; a link that ends is
    // closed and dropped right away.
    const size_t polled = links_.size ();
    std::vector<Link *> kept;
    for (size_t i = 0; i < polled; i++) {
      Link *link = links_[i];
      bool alive = true;
      // Slots 0 and 1 are the pipe and the listener, so link i has its client at 2 + 2 * i and its
      // server at 3 + 2 * i: link 1 uses slots 4 and 5.
      if (fds[2 + 2 * i].revents)
        alive = pump_up (*link);
      if (alive && fds[3 + 2 * i].revents)
        alive = pump_down (*link);
      if (alive) {
        kept.push_back (link);
      } else {
        close (link->client);
        close (link->server);
        delete link;
      }
    }
    links_.swap (kept);
    // New links are added after the visit, because they have no slots in this round's poll set.
    if (fds[1].revents)
      accept_clients ();
  }
}

void FaultProxy::accept_clients ()
{
  for (;;) {
    // The listener does not block, so the loop ends once the queue is empty. The accepted socket
    // does block, which lets send_out wait for a slow reader.
    const int client = accept4 (listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      return;
    no_delay (client, listen_);
    // The number and its damage mark are made before the server is tried, so a failed connect uses
    // up a number and the two stay aligned.
    const unsigned number = ++connections_;
    {
      std::lock_guard<std::mutex> guard (mutex_);
      counts_.connections = number;
      damaged_.push_back (false);
    }
    const int server = socket_for (target_, 0);
    const Address address = address_of (target_);
    if (server < 0 || connect (server, address.get (), address.length) != 0) {
      if (server >= 0)
        close (server);
      close (client);
      continue;
    }
    // A peer that stops reading must not hang the proxy.
    const timeval limit { 5, 0 };
    setsockopt (client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt (server, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto *link = new Link;
    link->number = number;
    link->client = client;
    link->server = server;
    links_.push_back (link);
  }
}

void FaultProxy::send_out (int fd, const unsigned char *data, size_t length, bool trickle)
{
  size_t done = 0;
  while (done < length) {
    // Trickling sends single bytes with a pause after each. The one thread serves all links, so
    // the others wait meanwhile.
    const size_t piece = trickle ? 1 : length - done;
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test process.
    const ssize_t n = send (fd, data + done, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return; // the peer is gone; its end of the link shows it next
    done += static_cast<size_t> (n);
    if (trickle) {
      usleep (schedule_.trickle_pause_us);
      std::lock_guard<std::mutex> guard (mutex_);
      counts_.trickled_bytes++;
    }
  }
}

void FaultProxy::note_damage (const Link &link, unsigned FaultCounts::*counter)
{
  std::lock_guard<std::mutex> guard (mutex_);
  // The counter comes in as a member pointer, so the count and the damage mark change under one
  // lock.
  counts_.*counter += 1;
  damaged_[link.number - 1] = true;
}

// A message no server or client may take: a wrong version, a type beyond
// the protocol's, or a lock request carrying a payload, with random bytes
// after it.
std::vector<unsigned char> FaultProxy::garbage ()
{
  const uint32_t r = next_random (random_state_);
  // 12 to 35 bytes: the header and a payload of 4 to 27. For r = 10 that is 22 bytes with a
  // payload of 14, and 10 % 3 picks the unknown type.
  std::vector<unsigned char> bytes (kHeaderSize + 4 + r % 24);
  for (auto &byte : bytes)
    byte = static_cast<unsigned char> (next_random (random_state_));
  const size_t payload = bytes.size () - kHeaderSize;
  switch (r % 3) {
  case 0: // wrong version
    // Gives 1 to 255, never 0, which the other two kinds put in this byte.
    bytes[0] = static_cast<unsigned char> (1 + bytes[0] % 255);
    break;
  case 1: // unknown type
    bytes[0] = 0, bytes[1] = 0, bytes[2] = 1;
    // Gives 9 to 255.
    bytes[3] = static_cast<unsigned char> (9 + bytes[3] % 247);
    break;
  default: // lock request with a payload
    bytes[0] = 0, bytes[1] = 0, bytes[2] = 1, bytes[3] = 2;
    bytes[4] = 0, bytes[5] = static_cast<unsigned char> (payload);
    break;
  }
  // The length field matches the bytes that follow, so the garbage is framed as one complete
  // message and is wrong only in its header. The lock request has set its length already.
  if (r % 3 != 2) {
    bytes[4] = 0;
    bytes[5] = static_cast<unsigned char> (payload);
  }
  return bytes;
}

void FaultProxy::next_fault ()
{
  const unsigned span = schedule_.max_gap - schedule_.min_gap + 1;
  // Both ends are included: gaps of 3 to 5 give a span of 3 and so 3, 4 or 5.
  until_fault_ = schedule_.min_gap + next_random (random_state_) % span;
  rotation_index_ = (rotation_index_ + 1) % schedule_.rotation.size ();
}

// Client to server.  Returns false when the link is to be closed.
bool FaultProxy::pump_up (Link &link)
{
  unsigned char buffer[65536];
  const ssize_t n = recv (link.client, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return true;
  if (n <= 0) {
    // The client closed: what it sent still goes to the server.
    send_out (link.server, link.up.data (), link.up.size (), false);
    return false;
  }
  link.up.insert (link.up.end (), buffer, buffer + n);
  // One read may bring several messages or part of one; an incomplete rest stays in the buffer for
  // the next read.
  while (link.up.size () >= kHeaderSize && link.up.size () >= message_size (link.up)) {
    const size_t size = message_size (link.up);
    bool trickle = link.trickle_left > 0;
    if (faults_enabled_ && until_fault_ == 0) {
      // Read before next_fault moves the rotation on.
      const Fault fault = schedule_.rotation[rotation_index_];
      next_fault ();
      switch (fault) {
      case Fault::Cut: {
        note_damage (link, &FaultCounts::cuts);
        // Between 1 and size - 1, so the server gets at least one byte but never the whole
        // message; a bare 8-byte header is cut after 1 to 7 bytes.
        const size_t cut_at = 1 + next_random (random_state_) % (size - 1);
        send_out (link.server, link.up.data (), cut_at, false);
        // The unsent rest and later buffered messages vanish with the link, which run closes at
        // both ends.
        return false;
      }
      case Fault::GarbageServer: {
        note_damage (link, &FaultCounts::garbage_to_server);
        // The garbage goes in front of the client's message, which is still forwarded after it.
        const auto bytes = garbage ();
        send_out (link.server, bytes.data (), bytes.size (), false);
        break;
      }
      case Fault::GarbageClient:
        link.garbage_down_pending = true;
        break;
      case Fault::Trickle: {
        // The lock ends with this case's block; held any longer it would deadlock with send_out,
        // which takes the same mutex for each trickled byte.
        std::lock_guard<std::mutex> guard (mutex_);
        counts_.trickles++;
        link.trickle_left = schedule_.trickle_messages;
        trickle = true;
        break;
      }
      }
    }
    // The message that met the fault counts too unless it was cut: with a new gap of 3, two more
    // pass untouched and the third after it meets the next fault.
    if (until_fault_ > 0)
      until_fault_--;
    send_out (link.server, link.up.data (), size, trickle);
    // The current message uses up one of the trickled ones, so a setting of 3 covers it and the
    // next two.
    if (link.trickle_left > 0)
      link.trickle_left--;
    link.up.erase (link.up.begin (), link.up.begin () + static_cast<long> (size));
    std::lock_guard<std::mutex> guard (mutex_);
    counts_.messages_forwarded++;
  }
  return true;
}

// Server to client.  Returns false when the link is to be closed.
bool FaultProxy::pump_down (Link &link)
{
  unsigned char buffer[65536];
  const ssize_t n = recv (link.server, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return true;
  if (n <= 0) {
    // Passes on a partial message the server left behind before the link closes.
    send_out (link.client, link.down.data (), link.down.size (), false);
    return false;
  }
  link.down.insert (link.down.end (), buffer, buffer + n);
  while (link.down.size () >= kHeaderSize && link.down.size () >= message_size (link.down)) {
    const size_t size = message_size (link.down);
    if (link.garbage_down_pending) {
      link.garbage_down_pending = false;
      // Damage is noted here and not when the fault was chosen, so a link that ends before another
      // server message is not blamed for garbage it never got.
      note_damage (link, &FaultCounts::garbage_to_client);
      const auto bytes = garbage ();
      send_out (link.client, bytes.data (), bytes.size (), false);
    }
    // Replies trickle as well while client messages remain to be trickled, but they do not use up
    // the count.
    send_out (link.client, link.down.data (), size, link.trickle_left > 0);
    link.down.erase (link.down.begin (), link.down.begin () + static_cast<long> (size));
  }
  return true;
}

} // namespace ptztest
