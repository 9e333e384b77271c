// A scripted peer for protocol tests: it sits on the far end of a socket
// pair or of an accepted Unix or TCP connection and, in a thread of its
// own, follows a script of steps: expect bytes (recording them), send
// exact bytes, sleep, shut down or close, accept the next connection.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptztest {

using Bytes = std::vector<unsigned char>;

// "00 00 01 02" for the bytes 0, 0, 1, 2.
std::string to_hex (const void *data, size_t length);
std::string to_hex (const Bytes &bytes);
// The reverse; spaces are ignored.
Bytes from_hex (const std::string &hex);

// A connected pair of Unix stream sockets.  The local end is non-blocking
// (the way the library's descriptors are); the peer end is for the peer.
class SocketPair {
public:
  SocketPair ();
  ~SocketPair ();
  SocketPair (const SocketPair &) = delete;
  SocketPair &operator= (const SocketPair &) = delete;

  int local () const { return local_; }
  int peer () const { return peer_; }
  // Hands the peer end over (to a ScriptedPeer, say); -1 stays behind.
  int release_peer ();
  // Closes the peer end now.
  void close_peer ();

private:
  int local_ = -1;
  int peer_ = -1;
};

class ScriptedPeer {
public:
  ScriptedPeer () = default;
  ~ScriptedPeer ();
  ScriptedPeer (const ScriptedPeer &) = delete;
  ScriptedPeer &operator= (const ScriptedPeer &) = delete;

  // Building the script, before it starts.
  ScriptedPeer &expect (size_t count, int timeout_ms = 5000);
  ScriptedPeer &expect_eof (int timeout_ms = 5000); // records until the other side closes
  ScriptedPeer &send (const Bytes &bytes);
  ScriptedPeer &send_hex (const std::string &hex) { return send (from_hex (hex)); }
  ScriptedPeer &sleep (int ms);
  ScriptedPeer &shutdown_write ();
  ScriptedPeer &close ();
  ScriptedPeer &reset (); // closes with a reset (RST) instead of an end of stream
  ScriptedPeer &accept (int timeout_ms = 5000); // listeners only: the next connection

  // Running it.  start() takes over a connected descriptor; the listeners
  // bind and listen before they return, then accept the first connection
  // in the thread.
  void start (int fd);
  void listen_unix (const std::string &path);
  int listen_tcp (); // on 127.0.0.1; returns the port

  // Waits for the end of the script; true when every step succeeded.
  bool finish ();
  std::string error () const;
  // Everything the expect steps received, and per step.
  Bytes received () const;
  std::string received_hex () const { return to_hex (received ()); }
  std::vector<Bytes> chunks () const;
  size_t connections () const;

private:
  struct Step {
    enum Kind { Expect, ExpectEof, Send, Sleep, ShutdownWrite, Close, Reset, Accept } kind;
    size_t count = 0;
    int ms = 0;
    Bytes bytes;
  };
  void run ();
  bool run_step (const Step &step);
  void fail (const std::string &why);

  std::vector<Step> steps_;
  std::thread thread_;
  int fd_ = -1;
  int listener_ = -1;
  std::string unix_path_;
  mutable std::mutex mutex_;
  std::vector<Bytes> chunks_;
  std::string error_;
  size_t connections_ = 0;
};

} // namespace ptztest
