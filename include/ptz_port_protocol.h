/* The binary message protocol between client ports and their servers:
 * framing, buffered non-blocking I/O with time-outs, connection, lock and
 * data messages, client and server side. */
#ifndef PTZ_PORT_PROTOCOL_H
#define PTZ_PORT_PROTOCOL_H

#include <glib.h>

#include "ptz_port_config.h"
#include "ptz_port_export.h"

G_BEGIN_DECLS

/* Every message is an 8-byte header followed by `length` payload bytes:
 * version 0.0.1, type, big-endian 16-bit length, status, lock type. */

/**
 * PTZ_PORT_MSG_HEADER_SIZE:
 *
 * The size of a message header: three version bytes (0, 0, 1), the type,
 * the big-endian 16-bit payload length, the status and the lock type.
 */
#define PTZ_PORT_MSG_HEADER_SIZE 8

/**
 * PTZ_PORT_MSG_MAX_PAYLOAD:
 *
 * The largest payload a header can announce.
 */
#define PTZ_PORT_MSG_MAX_PAYLOAD 65535

/**
 * PTZ_PORT_CHALLENGE_SIZE:
 *
 * The size of the authentication challenge a server sends.
 */
#define PTZ_PORT_CHALLENGE_SIZE 64

/**
 * PTZ_PORT_DIGEST_SIZE:
 *
 * The size of the HMAC-SHA1 digest that answers a challenge.
 */
#define PTZ_PORT_DIGEST_SIZE 20

/**
 * PTZPortMessageType:
 * @MSG_ASYNC_DATA: server to client: data from the device
 * @MSG_SERIAL_DATA: client to server: data for the device
 * @MSG_LOCK_REQ: client to server: lock or release; the lock type in the
 *   header
 * @MSG_LOCK_RESP: server to client: the answer to a lock request, status
 *   and lock type in the header
 * @MSG_CONFIG_REQ: client to server: a serialised #PTZPortConfig; server
 *   to client: data reported as configuration data
 * @MSG_CONNECT_REQ: client to server: opens the exchange
 * @MSG_CONNECT_RESP: server to client: no payload, or a 64-byte challenge
 * @MSG_LINK_REQ: client to server: the HMAC-SHA1 digest of the challenge
 * @MSG_LINK_RESP: server to client: whether the digest was right
 *
 * The type byte of a message header.
 */
typedef enum {
  MSG_ASYNC_DATA = 0,
  MSG_SERIAL_DATA = 1,
  MSG_LOCK_REQ = 2,
  MSG_LOCK_RESP = 3,
  MSG_CONFIG_REQ = 4,
  MSG_CONNECT_REQ = 5,
  MSG_CONNECT_RESP = 6,
  MSG_LINK_REQ = 7,
  MSG_LINK_RESP = 8
} PTZPortMessageType;

/**
 * PTZPortMessageStatus:
 * @MSG_STATUS_OK: success
 * @MSG_STATUS_FAILED: an I/O failure, a time-out, an unexpected or
 *   malformed message
 * @MSG_STATUS_AUTH_FAILED: the challenge or digest is missing, of the
 *   wrong size or not computable, or there is no key
 * @MSG_STATUS_CONFIG_FAILED: the configuration record has no serialised
 *   form
 * @MSG_STATUS_4: sent only by servers (the reference server refuses a
 *   lock held by another client with it)
 * @MSG_STATUS_5: sent only by servers
 * @MSG_STATUS_VERSION_MISMATCH: a received header had another version
 *
 * The status byte of a message header, and the result of the request
 * senders and of the receivers.
 */
typedef enum {
  MSG_STATUS_OK = 0,
  MSG_STATUS_FAILED = 1,
  MSG_STATUS_AUTH_FAILED = 2,
  MSG_STATUS_CONFIG_FAILED = 3,
  MSG_STATUS_4 = 4,
  MSG_STATUS_5 = 5,
  MSG_STATUS_VERSION_MISMATCH = 6
} PTZPortMessageStatus;

/* Header accessors; each setter takes the value first.  The setters
 * change a caller's buffer in place, which bindings cannot express; they
 * build headers from bytes themselves and may use the getters. */

/**
 * init_message: (skip)
 * @header: an 8-byte header
 *
 * Writes version 0.0.1 and zero into every other byte.
 */
PTZ_API void init_message (guint8 *header);

/**
 * set_message_type: (skip)
 * @type: a #PTZPortMessageType
 * @header: an 8-byte header
 *
 * Stores the low 8 bits of @type in the type byte.
 */
PTZ_API void set_message_type (guint type, guint8 *header);

/**
 * set_message_status: (skip)
 * @status: a #PTZPortMessageStatus
 * @header: an 8-byte header
 *
 * Stores the low 8 bits of @status in the status byte.
 */
PTZ_API void set_message_status (guint status, guint8 *header);

/**
 * set_message_lock_type: (skip)
 * @lock_type: a lock type
 * @header: an 8-byte header
 *
 * Stores the low 8 bits of @lock_type in the lock-type byte.
 */
PTZ_API void set_message_lock_type (guint lock_type, guint8 *header);

/**
 * set_message_length: (skip)
 * @length: the payload length
 * @header: an 8-byte header
 *
 * Stores the low 16 bits of @length, big-endian, in bytes 4 and 5.
 */
PTZ_API void set_message_length (guint length, guint8 *header);

/**
 * get_message_type:
 * @header: (array fixed-size=8): a header
 *
 * Reads the type of a header.
 *
 * Returns: the type byte
 */
PTZ_API guint get_message_type (const guint8 *header);

/**
 * get_message_status:
 * @header: (array fixed-size=8): a header
 *
 * Reads the status of a header.
 *
 * Returns: the status byte
 */
PTZ_API guint get_message_status (const guint8 *header);

/**
 * get_message_lock_type:
 * @header: (array fixed-size=8): a header
 *
 * Reads the lock type of a header.
 *
 * Returns: the lock-type byte
 */
PTZ_API guint get_message_lock_type (const guint8 *header);

/**
 * get_message_length:
 * @header: (array fixed-size=8): a header
 *
 * Reads the payload length of a header.
 *
 * Returns: the payload length, bytes 4 and 5 read big-endian
 */
PTZ_API guint get_message_length (const guint8 *header);

/**
 * check_message_version:
 * @header: (array fixed-size=8): a header
 *
 * Checks the version bytes, logging a mismatch.
 *
 * Returns: %TRUE when the header starts with 0, 0, 1
 */
PTZ_API gboolean check_message_version (const guint8 *header);

/**
 * ptz_port_protocol_message_status_to_port_status:
 * @message_status: a #PTZPortMessageStatus
 *
 * The #PTZPortStatus a client port stores for a message status: 0 gives
 * %PTZ_PORT_STATUS_OK, 1 to 5 give 3 to 7; other values give
 * %PTZ_PORT_STATUS_ERROR and a log line.
 *
 * Returns: the port status
 */
PTZ_API gint ptz_port_protocol_message_status_to_port_status (gint message_status);

/**
 * ptz_port_protocol_port_status_to_message_status:
 * @port_status: a #PTZPortStatus
 *
 * The message status a server sends for a port status: the reverse of
 * `ptz_port_protocol_message_status_to_port_status()`; values without a
 * counterpart give %MSG_STATUS_FAILED and a log line.
 *
 * Returns: the message status
 */
PTZ_API gint ptz_port_protocol_port_status_to_message_status (gint port_status);

/* I/O primitives on non-blocking descriptors; time-outs in milliseconds
 * on the monotonic clock, 0 meaning one attempt without waiting.  The
 * readers fill a caller's buffer of a caller's size, which bindings
 * cannot pass; they read through a port instead. */

/**
 * buffered_read: (skip)
 * @fd: a non-blocking descriptor
 * @buffer: where the bytes go
 * @length: how many bytes to read
 * @timeout_ms: the longest wait for all of them; 0 tries once
 *
 * Reads until @length bytes have arrived or the time is up.
 *
 * Returns: the number of bytes read (fewer after a time-out), or -1 on
 *   failure, at the end of the stream or for a %NULL @buffer
 */
PTZ_API gint buffered_read (gint fd, guint8 *buffer, guint length, gint timeout_ms);

/**
 * buffered_write:
 * @fd: a non-blocking descriptor
 * @buffer: (array length=length): the bytes
 * @length: how many bytes to write
 * @timeout_ms: the longest wait for all of them; 0 tries once
 *
 * Writes until @length bytes have gone or the time is up.
 *
 * Returns: the number of bytes written (fewer after a time-out), or -1
 *   on failure or for a %NULL @buffer
 */
PTZ_API gint buffered_write (gint fd, const guint8 *buffer, guint length, gint timeout_ms);

/**
 * read_message_header:
 * @fd: a non-blocking descriptor
 * @header: (out caller-allocates) (array fixed-size=8): receives the
 *   header
 * @timeout_ms: the wait of each attempt
 * @retries: attempts after the first when nothing arrives
 *
 * Reads one 8-byte header, logging a time-out (when @retries is not 0)
 * and a short header.
 *
 * Returns: %TRUE when 8 bytes arrived
 */
PTZ_API gboolean read_message_header (gint fd, guint8 *header, gint timeout_ms, guint retries);

/**
 * read_message_data: (skip)
 * @fd: a non-blocking descriptor
 * @buffer: where the payload goes
 * @length: how many bytes to read
 * @timeout_ms: the wait of each attempt
 * @retries: attempts after the first
 *
 * Reads a payload of @length bytes in at most @retries + 1 attempts.
 *
 * Returns: @length; with @retries 0 what arrived; -1 when bytes are
 *   still missing after the retries
 */
PTZ_API gint read_message_data (gint fd, guint8 *buffer, guint length, gint timeout_ms,
                                guint retries);

/**
 * close_fd:
 * @fd: (inout): a descriptor variable; -1 does nothing
 *
 * Closes the descriptor and sets the variable to -1, logging a failed
 * close.
 *
 * Returns: 0, or the failed close's result
 */
PTZ_API gint close_fd (gint *fd);

/**
 * hmac_sha1: (skip)
 * @key: the key
 * @key_length: the key's length
 * @data: the data
 * @data_length: the data's length
 * @digest: receives the 20-byte digest
 * @digest_length: receives 20
 *
 * HMAC-SHA1 of @data keyed with @key.  Bindings use `create_digest()`.
 *
 * Returns: (nullable): @digest, or %NULL when it could not be computed
 */
PTZ_API guint8 *hmac_sha1 (const guint8 *key, guint key_length, const guint8 *data,
                           guint data_length, guint8 *digest, guint *digest_length);

/* Connection messages, client side. */

/**
 * send_connect_req:
 * @fd: a connected socket
 *
 * Sends the connect request.
 *
 * Returns: 0 when written, 1 otherwise
 */
PTZ_API gint send_connect_req (gint fd);

/**
 * get_connect_resp:
 * @fd: a connected socket
 * @challenge: (out) (optional) (nullable) (transfer full) (array length=challenge_length):
 *   receives the server's 64-byte challenge, if it sent one; free it with
 *   `g_free()`, also on failure
 * @challenge_length: (out) (optional): receives 64 with a challenge
 * @retries: header attempts after the first
 *
 * Reads the connect answer.  A challenge the caller gave no place for
 * fails with %MSG_STATUS_AUTH_FAILED.
 *
 * Returns: a #PTZPortMessageStatus: the server's status, or 1 or 6 for
 *   what went wrong here
 */
PTZ_API gint get_connect_resp (gint fd, guint8 **challenge, guint *challenge_length,
                               guint retries);

/**
 * send_link_req:
 * @fd: a connected socket
 * @length: the digest's length
 * @data: (array length=length): the digest
 *
 * Sends the link request with the digest of the challenge.
 *
 * Returns: 0 when written, 1 otherwise
 */
PTZ_API gint send_link_req (gint fd, guint length, const guint8 *data);

/**
 * get_link_resp:
 * @fd: a connected socket
 * @retries: header attempts after the first
 *
 * Reads the link answer.
 *
 * Returns: a #PTZPortMessageStatus: the server's, or 1 or 6
 */
PTZ_API gint get_link_resp (gint fd, guint retries);

/**
 * send_config_req:
 * @fd: a connected socket
 * @config: (nullable): the record; %NULL sends a none record
 *
 * Sends the serialised record.
 *
 * Returns: 0 when written, %MSG_STATUS_CONFIG_FAILED when the record has
 *   no serialised form, 1 otherwise
 */
PTZ_API gint send_config_req (gint fd, const PTZPortConfig *config);

/* Connection messages, server side. */

/**
 * get_connect_req:
 * @fd: an accepted socket
 *
 * Reads the connect request, waiting at most four seconds.
 *
 * Returns: a #PTZPortMessageStatus
 */
PTZ_API gint get_connect_req (gint fd);

/**
 * send_connect_resp:
 * @fd: an accepted socket
 * @status: a #PTZPortMessageStatus
 * @challenge: (nullable) (array fixed-size=64): the challenge to send, or
 *   %NULL for none
 *
 * Sends the connect answer.
 *
 * Returns: %TRUE when the whole message was written
 */
PTZ_API gboolean send_connect_resp (gint fd, gint status, const guint8 *challenge);

/**
 * get_link_req:
 * @fd: an accepted socket
 * @digest: (out) (transfer full) (array length=expected_length): receives
 *   the digest; free it with `g_free()`
 * @expected_length: the digest's length, 20
 *
 * Reads the link request, waiting at most four seconds for each part.
 *
 * Returns: 0 with the digest, %MSG_STATUS_AUTH_FAILED when it has
 *   another length or is incomplete, 1 or 6 otherwise
 */
PTZ_API gint get_link_req (gint fd, guint8 **digest, guint expected_length);

/**
 * send_link_resp:
 * @fd: an accepted socket
 * @status: a #PTZPortMessageStatus
 *
 * Sends the link answer.
 *
 * Returns: %TRUE when the whole message was written
 */
PTZ_API gboolean send_link_resp (gint fd, gint status);

/**
 * get_config_req:
 * @fd: an accepted socket
 * @timeout_ms: the longest wait for the header
 *
 * Reads a configuration request.
 *
 * Returns: (transfer full) (nullable): the record, or %NULL when none
 *   arrived or it could not be read
 */
PTZ_API PTZPortConfig *get_config_req (gint fd, gint timeout_ms);

/* Challenge and digest of the authentication. */

/**
 * create_challenge:
 * @challenge: (out) (transfer full) (array length=length): receives 64
 *   random bytes; free them with `g_free()`
 * @length: (out): receives 64
 *
 * Makes a challenge for a connecting client.
 *
 * Returns: %TRUE on success
 */
PTZ_API gboolean create_challenge (guint8 **challenge, guint *length);

/**
 * create_digest:
 * @key: (array length=key_length): the key
 * @key_length: the key's length
 * @data: (array length=data_length): the challenge
 * @data_length: the challenge's length
 * @digest: (out) (transfer full) (array length=digest_length): receives
 *   the HMAC-SHA1 digest; free it with `g_free()`
 * @digest_length: (out): receives 20
 *
 * The answer to a challenge.
 *
 * Returns: %TRUE on success
 */
PTZ_API gboolean create_digest (const guint8 *key, guint key_length, const guint8 *data,
                                guint data_length, guint8 **digest, guint *digest_length);

/* Lock handshake, data messages and the server's request reader.
 * `pending` is the caller's continuation state: payload bytes of the
 * current incoming message not consumed yet.  `is_config`, when given,
 * tells whether the last message consumed whole had type MSG_CONFIG_REQ. */

/**
 * send_lock_req:
 * @fd: a connected socket
 * @lock_type: the lock type, or %PTZ_PORT_LOCK_RELEASE
 * @timeout_ms: the longest wait for the socket
 *
 * Sends a lock request.
 *
 * Returns: 0 when written, 1 otherwise
 */
PTZ_API gint send_lock_req (gint fd, gint lock_type, gint timeout_ms);

/**
 * send_lock_resp:
 * @fd: an accepted socket
 * @lock_type: the lock type asked for
 * @status: a #PTZPortMessageStatus
 *
 * Sends the answer to a lock request.
 *
 * Returns: %TRUE when the whole message was written
 */
PTZ_API gboolean send_lock_resp (gint fd, gint lock_type, gint status);

/**
 * get_lock_resp: (skip)
 * @fd: a connected socket
 * @lock_type: the lock type asked for
 * @async_buf: (nullable): receives data messages that come first
 * @async_size: the size of @async_buf
 * @async_len: (nullable): bytes in @async_buf, on entry and on return
 * @pending: the caller's continuation state
 * @retries: header attempts after the first
 * @is_config: (nullable): set when a data message was configuration data
 *
 * Waits for the lock answer, keeping data messages that arrive first in
 * @async_buf (or discarding them with a warning when it is %NULL).
 *
 * Returns: 0 when granted, the server's status when refused, 1 otherwise
 */
PTZ_API gint get_lock_resp (gint fd, gint lock_type, guint8 *async_buf, guint async_size,
                            guint *async_len, guint *pending, guint retries,
                            gboolean *is_config);

/**
 * send_serial_data:
 * @fd: a connected socket
 * @data: (array length=length): the payload
 * @length: its length, at most %PTZ_PORT_MSG_MAX_PAYLOAD
 * @timeout_ms: the longest wait for the socket
 * @type: the message type, %MSG_SERIAL_DATA or %MSG_ASYNC_DATA
 *
 * Sends one data message.
 *
 * Returns: @length, or -1 on failure (the header may have gone out)
 */
PTZ_API gint send_serial_data (gint fd, const guint8 *data, guint length, gint timeout_ms,
                               gint type);

/**
 * get_serial_data: (skip)
 * @fd: a connected socket
 * @buffer: where the payload bytes go
 * @size: the size of @buffer
 * @timeout_ms: the longest wait
 * @pending: (inout): the caller's continuation state
 * @is_config: (nullable): set when the last message read whole was
 *   configuration data
 *
 * Copies the payload bytes of incoming messages, across message
 * boundaries, until @buffer is full or the time is up.
 *
 * Returns: the number of bytes placed in @buffer
 */
PTZ_API gint get_serial_data (gint fd, guint8 *buffer, guint size, gint timeout_ms,
                              guint *pending, gboolean *is_config);

/**
 * get_generic_req: (skip)
 * @fd: an accepted socket
 * @buffer: where the payload goes
 * @size: the size of @buffer
 * @type: receives the message type
 * @lock_type: receives the lock type
 *
 * The server's reader: one whole message of any type.
 *
 * Returns: the payload length, or -1 on failure or when the payload
 *   exceeds @size
 */
PTZ_API gint get_generic_req (gint fd, guint8 *buffer, guint size, gint *type,
                              gint *lock_type);

G_END_DECLS

#endif /* PTZ_PORT_PROTOCOL_H */
