// A fault injector between a client port and its server: a proxy thread
// that accepts connections on a Unix or TCP socket, forwards each one to
// the server's socket message by message, and on a schedule cuts connections
// in the middle of a message, sends garbage messages to either side and
// trickles bytes one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptztest {

enum class Fault {
  Cut,           // forward part of a client message, then close both sides
  GarbageServer, // a message with an impossible header, sent to the server
  GarbageClient, // the same, sent to the client before the next answer
  Trickle,       // the next messages both ways go out one byte at a time
};

struct FaultSchedule {
  uint32_t seed = 1;
  // Client messages forwarded between two faults: drawn from this range.
  unsigned min_gap = 40;
  unsigned max_gap = 160;
  // The faults in turn; the schedule cycles through them.
  std::vector<Fault> rotation = { Fault::Cut, Fault::GarbageServer, Fault::Trickle,
                                  Fault::GarbageClient };
  // Messages per trickle, and the pause after each byte.
  unsigned trickle_messages = 4;
  unsigned trickle_pause_us = 300;
};

// A Unix socket path, or a TCP port on 127.0.0.1 when the path is empty.
struct ProxyEndpoint {
  std::string unix_path;
  int tcp_port = 0;
  static ProxyEndpoint unix_socket (const std::string &path) { return { path, 0 }; }
  static ProxyEndpoint tcp (int port) { return { "", port }; }
};

struct FaultCounts {
  unsigned connections = 0;      // accepted from clients
  unsigned cuts = 0;             // connections closed in the middle of a message
  unsigned garbage_to_server = 0;
  unsigned garbage_to_client = 0;
  unsigned trickles = 0;
  unsigned trickled_bytes = 0;
  unsigned messages_forwarded = 0; // whole client messages passed to the server
  unsigned total () const { return cuts + garbage_to_server + garbage_to_client + trickles; }
};

class FaultProxy {
public:
  // Listens on LISTEN (TCP port 0: any free port); every connection is
  // forwarded to TARGET.
  FaultProxy (const ProxyEndpoint &listen, const ProxyEndpoint &target, FaultSchedule schedule);
  ~FaultProxy ();
  FaultProxy (const FaultProxy &) = delete;
  FaultProxy &operator= (const FaultProxy &) = delete;

  // The TCP port listened on; 0 for a Unix socket.
  int tcp_port () const { return bound_port_; }
  // Stops injecting faults (connections are still forwarded).
  void stop_faults () { faults_enabled_ = false; }
  FaultCounts counts () const;
  // Connections accepted so far: the number of the newest one, counting from 1.
  unsigned connections () const { return connections_.load (); }
  // Whether the connection numbered N (from 1) had a fault that can lose
  // data: a cut or garbage on it.
  bool damaged (unsigned connection) const;

private:
  struct Link;
  void run ();
  void accept_clients ();
  bool pump_up (Link &link);
  bool pump_down (Link &link);
  void send_out (int fd, const unsigned char *data, size_t length, bool trickle);
  std::vector<unsigned char> garbage ();
  void note_damage (const Link &link, unsigned FaultCounts::*counter);
  void next_fault ();

  ProxyEndpoint listen_;
  ProxyEndpoint target_;
  int bound_port_ = 0;
  FaultSchedule schedule_;
  int listen_fd_ = -1;
  int wake_[2] = { -1, -1 };
  std::atomic<bool> stopping_ { false };
  std::atomic<bool> faults_enabled_ { true };
  std::atomic<unsigned> connections_ { 0 };
  mutable std::mutex mutex_; // guards counts_ and damaged_
  FaultCounts counts_;
  std::vector<bool> damaged_; // by connection number - 1
  std::vector<Link *> links_; // owned; only the proxy thread touches them
  // Schedule state, proxy thread only.
  uint32_t random_state_;
  unsigned until_fault_ = 0;
  size_t rotation_index_ = 0;
  std::thread thread_;
};

} // namespace ptztest
