#include "client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>

#include "auth_key.h"
#include "ptz_log.h"
#include "ptz_log_limited.h"
#include "ptz_port.h"
#include "ptz_port_protocol.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

namespace portserver {

namespace {

// Largest payload accepted per message type.  A configuration record is a
// few dozen bytes; 4 KiB leaves room for long mode names and nothing more.
constexpr guint kMaxConfigPayload = 4096;
constexpr guint kMaxLinkPayload = 64;
// Every line a peer can cause once per connection or per message is
// limited, so that a flood of connections or bad messages cannot flood
// the log: the first lines go out with their cause, the rest are counted.
// Connections that miss the time limit of the exchange come in floods
// from port scanners and idle sockets.
ptz::LimitedLog setup_timeouts;
// Ordinary connections write these too, so a burst of them goes out.
ptz::LimitedLog connection_lines (5, 32);
ptz::LimitedLog closings (5, 4);
ptz::LimitedLog auth_failures;
const ConnectionLogs kLogs { connection_lines, closings, setup_timeouts };

struct Limit {
  guint type;
  guint max_payload;
};

// Message types a client may send at each stage, with their payload limits.
constexpr Limit kAwaitConnect[] = { { MSG_CONNECT_REQ, 0 } };
constexpr Limit kAwaitLink[] = { { MSG_LINK_REQ, kMaxLinkPayload } };
constexpr Limit kAwaitConfig[] = { { MSG_CONFIG_REQ, kMaxConfigPayload } };
constexpr Limit kConnected[] = { { MSG_LOCK_REQ, 0 },
                                 { MSG_SERIAL_DATA, PTZ_PORT_MSG_MAX_PAYLOAD },
                                 { MSG_CONFIG_REQ, kMaxConfigPayload } };

} // namespace

Client::Client (ClientHost &host, guint id, int fd, Role role, std::string peer, std::string source)
    : Connection (host, id, fd, role, std::move (peer), std::move (source), kLogs), host_ (host)
{}

Client::~Client () { g_free (challenge_); }

void Client::start ()
{
  connection_lines.log (LOG_INFO, "client %u: accepted (%s)", id_, peer_.c_str ());
  start_reading (true);
}

void Client::arrived (const guint8 *data, gsize length)
{
  input_.insert (input_.end (), data, data + length);
  process_input ();
}

void Client::disconnected ()
{
  if (input_.size () > input_offset_)
    fail ("disconnected in the middle of a message");
  else
    Connection::disconnected ();
}

void Client::pass_done () { host_.client_pass_done (*this); }

void Client::closed ()
{
  g_clear_pointer (&challenge_, g_free);
  input_.clear ();
  input_offset_ = 0;
  host_.client_ended (*this);
}

void Client::process_input ()
{
  while (!ended ()) {
    const gsize available = input_.size () - input_offset_;
    if (available < PTZ_PORT_MSG_HEADER_SIZE)
      break;
    const guint8 *header = input_.data () + input_offset_;
    if (!header_checked_) {
      if (!header_acceptable (header))
        return;
      header_checked_ = true;
    }
    const guint length = get_message_length (header);
    if (available < PTZ_PORT_MSG_HEADER_SIZE + length)
      break;
    // The handler may queue answers and end the client; the input buffer
    // stays untouched until it returns.
    handle (header, header + PTZ_PORT_MSG_HEADER_SIZE, length);
    if (ended ())
      return; // finish () has dropped the buffers
    input_offset_ += PTZ_PORT_MSG_HEADER_SIZE + length;
    header_checked_ = false;
  }
  if (input_offset_ == input_.size ()) {
    input_.clear ();
    input_offset_ = 0;
  } else if (input_offset_ > 0) {
    input_.erase (input_.begin (), input_.begin () + static_cast<long> (input_offset_));
    input_offset_ = 0;
  }
}

// Checks a header as soon as its 8 bytes are in, so that a bad or
// oversized message is refused before its payload is waited for.
bool Client::header_acceptable (const guint8 *header)
{
  if (refused_tls_at_plain_port (header))
    return false;
  if (!check_message_version (header)) {
    fail ("wrong protocol version " + std::to_string (header[0]) + "." + std::to_string (header[1])
          + "." + std::to_string (header[2]));
    return false;
  }
  const guint type = get_message_type (header);
  const guint length = get_message_length (header);
  if (type > MSG_LINK_RESP) {
    fail ("unknown message type " + std::to_string (type));
    return false;
  }
  std::span<const Limit> accepted;
  switch (stage_) {
  case Stage::AwaitConnect:
    accepted = kAwaitConnect;
    break;
  case Stage::AwaitLink:
    accepted = kAwaitLink;
    break;
  case Stage::AwaitConfig:
    accepted = kAwaitConfig;
    break;
  case Stage::Connected:
    accepted = kConnected;
    break;
  }
  const auto limit = std::find_if (accepted.begin (), accepted.end (),
                                   [type] (const Limit &entry) { return entry.type == type; });
  if (limit == accepted.end ()) {
    fail ("unexpected message type " + std::to_string (type));
    return false;
  }
  if (length > limit->max_payload) {
    fail ("payload of " + std::to_string (length) + " bytes too large for message type "
          + std::to_string (type));
    return false;
  }
  return true;
}

void Client::handle (const guint8 *header, const guint8 *payload, guint length)
{
  switch (get_message_type (header)) {
  case MSG_CONNECT_REQ:
    handle_connect ();
    break;
  case MSG_LINK_REQ:
    handle_link (payload, length);
    break;
  case MSG_CONFIG_REQ:
    handle_config (payload, length);
    break;
  case MSG_LOCK_REQ:
    handle_lock (static_cast<gint> (get_message_lock_type (header)));
    break;
  case MSG_SERIAL_DATA:
    if (length > 0)
      host_.client_data (*this, payload, length);
    break;
  default:
    break; // header_acceptable () let no other type through
  }
}

// Port-manager clients send their configuration right after the connect
// request and read the connect answer only then, so that answer waits for
// the configuration.  Remote clients get it at once, with a challenge when
// the server holds a key.
void Client::handle_connect ()
{
  if (role () == Role::PortManager) {
    stage_ = Stage::AwaitConfig;
    return;
  }
  if (host_.auth_key ().present ()) {
    guint challenge_length = 0;
    g_clear_pointer (&challenge_, g_free);
    if (!create_challenge (&challenge_, &challenge_length)
        || challenge_length != PTZ_PORT_CHALLENGE_SIZE) {
      queue (MSG_CONNECT_RESP, MSG_STATUS_FAILED, 0, nullptr, 0);
      fail ("cannot create a challenge");
      return;
    }
    queue (MSG_CONNECT_RESP, MSG_STATUS_OK, 0, challenge_, PTZ_PORT_CHALLENGE_SIZE);
  } else {
    queue (MSG_CONNECT_RESP, MSG_STATUS_OK, 0, nullptr, 0);
  }
  stage_ = Stage::AwaitLink;
}

void Client::handle_link (const guint8 *payload, guint length)
{
  const AuthKey &key = host_.auth_key ();
  if (!key.present ()) {
    queue (MSG_LINK_RESP, MSG_STATUS_OK, 0, nullptr, 0);
    stage_ = Stage::AwaitConfig;
    return;
  }
  // A digest is judged only while its address may still guess; one that
  // is not judged counts as no failure.
  std::string refusal;
  if (!host_.client_may_authenticate (*this, refusal)) {
    g_clear_pointer (&challenge_, g_free);
    queue (MSG_LINK_RESP, MSG_STATUS_AUTH_FAILED, 0, nullptr, 0);
    finish (&auth_failures, LOG_WARNING, "closing connection: digest not judged: " + refusal);
    return;
  }
  guint8 expected[64] = {};
  guint expected_length = 0;
  bool accepted = false;
  if (challenge_ != nullptr && length == PTZ_PORT_DIGEST_SIZE) {
    hmac_sha1 (key.data (), key.size (), challenge_, PTZ_PORT_CHALLENGE_SIZE, expected,
               &expected_length);
    accepted = expected_length == PTZ_PORT_DIGEST_SIZE
               && CRYPTO_memcmp (expected, payload, PTZ_PORT_DIGEST_SIZE) == 0;
  }
  OPENSSL_cleanse (expected, sizeof expected);
  g_clear_pointer (&challenge_, g_free);
  if (!accepted) {
    queue (MSG_LINK_RESP, MSG_STATUS_AUTH_FAILED, 0, nullptr, 0);
    host_.client_auth_failed (*this);
    finish (&auth_failures, LOG_WARNING,
            length == PTZ_PORT_DIGEST_SIZE
                ? std::string ("closing connection: authentication failed: wrong digest")
                : "closing connection: authentication failed: digest of " + std::to_string (length)
                      + " bytes");
    return;
  }
  connection_lines.log (LOG_INFO, "client %u: authenticated", id_);
  queue (MSG_LINK_RESP, MSG_STATUS_OK, 0, nullptr, 0);
  stage_ = Stage::AwaitConfig;
}

void Client::handle_config (const guint8 *payload, guint length)
{
  PTZPortConfig *record = nullptr;
  if (length > 0) {
    ptz::GArrayPtr bytes (ptz_serialize_create_array ());
    g_array_append_vals (bytes.get (), payload, length);
    record = ptz_port_config_deserialize (bytes.get ());
    if (record == nullptr) {
      if (role () == Role::PortManager && stage_ == Stage::AwaitConfig)
        queue (MSG_CONNECT_RESP, MSG_STATUS_CONFIG_FAILED, 0, nullptr, 0);
      fail ("configuration record of " + std::to_string (length) + " bytes not readable");
      return;
    }
  }
  if (!host_.client_configured (*this, record)) {
    // Only the port-manager exchange has an answer to a record; every
    // other client learns of the refusal by its connection closing, so
    // that none goes on sending to a line set otherwise than it asked.
    if (role () == Role::PortManager && stage_ == Stage::AwaitConfig)
      queue (MSG_CONNECT_RESP, MSG_STATUS_CONFIG_FAILED, 0, nullptr, 0);
    fail ("configuration refused");
    return;
  }
  if (stage_ == Stage::AwaitConfig) {
    if (role () == Role::PortManager)
      queue (MSG_CONNECT_RESP, MSG_STATUS_OK, 0, nullptr, 0);
    become_connected ();
  }
}

void Client::handle_lock (gint lock_type)
{
  if (lock_type == PTZ_PORT_LOCK_RELEASE) {
    host_.client_release (*this); // a release is never answered
    return;
  }
  const gint status = host_.client_lock (*this, lock_type);
  queue (MSG_LOCK_RESP, static_cast<guint> (status), static_cast<guint> (lock_type), nullptr, 0);
}

void Client::become_connected ()
{
  if (ended ())
    return;
  stage_ = Stage::Connected;
  end_setup ();
  connection_lines.log (LOG_INFO, "client %u: connected", id_);
}

void Client::frame_device_data (const guint8 *data, gsize length, std::vector<guint8> &message)
{
  message.resize (PTZ_PORT_MSG_HEADER_SIZE + length);
  guint8 *header = message.data ();
  init_message (header);
  set_message_type (MSG_ASYNC_DATA, header);
  set_message_length (static_cast<guint> (length), header);
  set_message_status (MSG_STATUS_OK, header);
  set_message_lock_type (0, header);
  std::copy (data, data + length, header + PTZ_PORT_MSG_HEADER_SIZE);
}

void Client::push_device_message (const std::vector<guint8> &message)
{
  if (!connected ())
    return;
  if (!room_for (message.size () - PTZ_PORT_MSG_HEADER_SIZE, "data"))
    return;
  // As queue () sends: behind what waits, or at once in one piece.
  send_out (message.data (), message.size ());
}

void Client::queue (guint type, guint status, guint lock_type, const guint8 *payload,
                    guint length)
{
  if (ended ())
    return;
  // Every answer counts against the queue, not only device data: a client
  // that sends requests without reading their answers would otherwise
  // grow it without bound.  Device data meets the same limit earlier, in
  // push_device_message (), with its own message.
  if (!room_for (length, "answers"))
    return;
  guint8 header[PTZ_PORT_MSG_HEADER_SIZE];
  init_message (header);
  set_message_type (type, header);
  set_message_length (length, header);
  set_message_status (status, header);
  set_message_lock_type (lock_type, header);
  send_out (header, sizeof header, payload, length);
}

} // namespace portserver
