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
#define PTZ_PORT_MSG_HEADER_SIZE 8
#define PTZ_PORT_MSG_MAX_PAYLOAD 65535
#define PTZ_PORT_CHALLENGE_SIZE 64
#define PTZ_PORT_DIGEST_SIZE 20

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

typedef enum {
  MSG_STATUS_OK = 0,
  MSG_STATUS_FAILED = 1,
  MSG_STATUS_AUTH_FAILED = 2,
  MSG_STATUS_CONFIG_FAILED = 3,
  MSG_STATUS_4 = 4,
  MSG_STATUS_5 = 5,
  MSG_STATUS_VERSION_MISMATCH = 6
} PTZPortMessageStatus;

/* Header accessors; each setter takes the value first. */
PTZ_API void init_message (guint8 *header);
PTZ_API void set_message_type (guint type, guint8 *header);
PTZ_API void set_message_status (guint status, guint8 *header);
PTZ_API void set_message_lock_type (guint lock_type, guint8 *header);
PTZ_API void set_message_length (guint length, guint8 *header);
PTZ_API guint get_message_type (const guint8 *header);
PTZ_API guint get_message_status (const guint8 *header);
PTZ_API guint get_message_lock_type (const guint8 *header);
PTZ_API guint get_message_length (const guint8 *header);
PTZ_API gboolean check_message_version (const guint8 *header);

/* Status mapping between message statuses and PTZPortStatus values. */
PTZ_API gint ptz_port_protocol_message_status_to_port_status (gint message_status);
PTZ_API gint ptz_port_protocol_port_status_to_message_status (gint port_status);

/* I/O primitives on non-blocking descriptors; time-outs in milliseconds
 * on the monotonic clock, 0 meaning one attempt without waiting. */
PTZ_API gint buffered_read (gint fd, guint8 *buffer, guint length, gint timeout_ms);
PTZ_API gint buffered_write (gint fd, const guint8 *buffer, guint length, gint timeout_ms);
PTZ_API gboolean read_message_header (gint fd, guint8 *header, gint timeout_ms, guint retries);
PTZ_API gint read_message_data (gint fd, guint8 *buffer, guint length, gint timeout_ms,
                                guint retries);
PTZ_API gint close_fd (gint *fd);
PTZ_API guint8 *hmac_sha1 (const guint8 *key, guint key_length, const guint8 *data,
                           guint data_length, guint8 *digest, guint *digest_length);

/* Connection messages, client side. */
PTZ_API gint send_connect_req (gint fd);
PTZ_API gint get_connect_resp (gint fd, guint8 **challenge, guint *challenge_length,
                               guint retries);
PTZ_API gint send_link_req (gint fd, guint length, const guint8 *data);
PTZ_API gint get_link_resp (gint fd, guint retries);
PTZ_API gint send_config_req (gint fd, const PTZPortConfig *config);

/* Connection messages, server side. */
PTZ_API gint get_connect_req (gint fd);
PTZ_API gboolean send_connect_resp (gint fd, gint status, const guint8 *challenge);
PTZ_API gint get_link_req (gint fd, guint8 **digest, guint expected_length);
PTZ_API gboolean send_link_resp (gint fd, gint status);
PTZ_API PTZPortConfig *get_config_req (gint fd, gint timeout_ms);

/* Challenge and digest of the authentication. */
PTZ_API gboolean create_challenge (guint8 **challenge, guint *length);
PTZ_API gboolean create_digest (const guint8 *key, guint key_length, const guint8 *data,
                                guint data_length, guint8 **digest, guint *digest_length);

/* Lock handshake, data messages and the server's request reader.
 * `pending` is the caller's continuation state: payload bytes of the
 * current incoming message not consumed yet.  `is_config`, when given,
 * tells whether the last message consumed whole had type MSG_CONFIG_REQ. */
PTZ_API gint send_lock_req (gint fd, gint lock_type, gint timeout_ms);
PTZ_API gboolean send_lock_resp (gint fd, gint lock_type, gint status);
PTZ_API gint get_lock_resp (gint fd, gint lock_type, guint8 *async_buf, guint async_size,
                            guint *async_len, guint *pending, guint retries,
                            gboolean *is_config);
PTZ_API gint send_serial_data (gint fd, const guint8 *data, guint length, gint timeout_ms,
                               gint type);
PTZ_API gint get_serial_data (gint fd, guint8 *buffer, guint size, gint timeout_ms,
                              guint *pending, gboolean *is_config);
PTZ_API gint get_generic_req (gint fd, guint8 *buffer, guint size, gint *type,
                              gint *lock_type);

G_END_DECLS

#endif /* PTZ_PORT_PROTOCOL_H */
