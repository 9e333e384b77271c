// One client connection of the server: framing, the connection exchange
// of its role, and an output queue.
//
// Why the server frames messages itself: the library's server-side
// receivers and answer senders wait on their descriptor for up to 4 and
// 5 seconds.  In a single-threaded event loop that would let one silent
// or slow client stall every other client and the device.  So each client
// reads whatever has arrived into its own buffer and acts on a message only
// once it is complete, and every answer goes into an output queue that is
// written when the socket takes it.  The frames are built and read with the
// library's header accessors, records are decoded with the library's
// deserialiser, and the challenge and digest come from the library too.
//
// The transport (connection.h) reads, writes and closes for it.  A TCP
// connection of a server with a TLS context runs inside a TLS session:
// the handshake is stepped from the main loop on the same watch and
// within the same time limit as the connection exchange.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "connection.h"
#include "ptz_port_config.h"

namespace portserver {

class AuthKey;
class Client;

// What a client asks of the server that owns the device.
class ClientHost : public virtual ConnectionHost {
public:
  virtual const AuthKey &auth_key () const = 0;
  // RECORD (owned by the host from now on) is NULL for an empty request.
  // False when the record is refused (it names settings the device
  // cannot take); nothing of it is applied then.
  virtual bool client_configured (Client &client, PTZPortConfig *record) = 0;
  // Whether the digest CLIENT sent may be judged now; false, with REASON
  // set, while its address is shut out after failed authentications or
  // has sent more digests than it may.
  virtual bool client_may_authenticate (Client &client, std::string &reason) = 0;
  // CLIENT sent a wrong digest.
  virtual void client_auth_failed (Client &client) = 0;
  // Returns the message status of the lock answer.
  virtual gint client_lock (Client &client, gint lock_type) = 0;
  virtual void client_release (Client &client) = 0;
  virtual void client_data (Client &client, const guint8 *data, gsize length) = 0;
  // Ends a receive pass of CLIENT: the data it delivered may go out now.
  virtual void client_pass_done (Client &client) = 0;
  // The connection is closed; the host frees the client later.
  virtual void client_ended (Client &client) = 0;
};

class Client final : public Connection {
public:
  // PEER names the connection in log lines; SOURCE is the address its
  // limits are counted under (empty on the Unix socket).
  Client (ClientHost &host, guint id, int fd, Role role, std::string peer, std::string source);
  ~Client () override;

  // Starts reading and the time limit of the connection exchange.
  void start ();

  bool connected () const { return stage_ == Stage::Connected && !ended (); }
  // Open and still in the connection exchange.
  bool pending () const { return stage_ != Stage::Connected && !ended (); }

  // Frames device bytes as one MSG_ASYNC_DATA message, into MESSAGE: the
  // server frames once for all its clients.
  static void frame_device_data (const guint8 *data, gsize length, std::vector<guint8> &message);
  // Sends a message frame_device_data made, in one piece.
  void push_device_message (const std::vector<guint8> &message);
  // Device messages go directly only to a connected client.
  int direct_fd () const override { return connected () ? Connection::direct_fd () : -1; }

private:
  enum class Stage { AwaitConnect, AwaitLink, AwaitConfig, Connected };

  // Moves what has arrived into the input buffer and handles it.
  void arrived (const guint8 *data, gsize length) override;
  // A close in the middle of a message is a failure.
  void disconnected () override;
  void pass_done () override;
  void closed () override;

  void process_input ();
  bool header_acceptable (const guint8 *header);
  void handle (const guint8 *header, const guint8 *payload, guint length);
  void handle_connect ();
  void handle_link (const guint8 *payload, guint length);
  void handle_config (const guint8 *payload, guint length);
  void handle_lock (gint lock_type);
  void become_connected ();

  void queue (guint type, guint status, guint lock_type, const guint8 *payload, guint length);

  ClientHost &host_;
  Stage stage_ = Stage::AwaitConnect;
  bool header_checked_ = false;
  guint8 *challenge_ = nullptr; // owned, while a link request is awaited
  std::vector<guint8> input_;
  gsize input_offset_ = 0;
};

} // namespace portserver
