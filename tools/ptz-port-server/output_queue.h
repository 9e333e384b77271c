// Bytes waiting to go out on a non-blocking descriptor, for a peer that
// may read slower than the server writes: what the descriptor takes goes
// at once, the rest when it becomes writable again.
#pragma once

#include <glib.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <functional>
#include <vector>

#include "fd_watch.h"

namespace portserver {

class OutputQueue {
public:
  // Moves bytes to the descriptor the way write () does (straight, or
  // through the connection's TLS session).
  using Writer = std::function<ssize_t (int fd, const guint8 *data, gsize length)>;
  // Moves the bytes of several buffers the way writev () does.
  using VectorWriter = std::function<ssize_t (int fd, const struct iovec *parts, int count)>;
  // Called with errno when a write fails for a reason other than a full
  // descriptor; the owner gives up the descriptor and clears the queue.
  using FailureHandler = std::function<void (int error_number)>;

  OutputQueue (Writer writer, VectorWriter vector_writer, FailureHandler on_failure);
  ~OutputQueue ();
  OutputQueue (const OutputQueue &) = delete;
  OutputQueue &operator= (const OutputQueue &) = delete;

  // Replaces the two writers; for an owner whose writers use its members.
  void set_writers (Writer writer, VectorWriter vector_writer)
  {
    writer_ = std::move (writer);
    vector_writer_ = std::move (vector_writer);
  }

  // Bytes queued and not written yet.
  gsize size () const { return buffer_.size () - offset_; }
  bool empty () const { return size () == 0; }

  // Adds bytes at the end of the queue; flush () writes them.
  void append (const guint8 *data, gsize length);
  // Sends HEAD and BODY as one piece: straight from the caller's buffers
  // when nothing is queued (one system call, no copy), queued behind what
  // is waiting otherwise; what FD does not take now waits in the queue.
  void send (int fd, const guint8 *head, gsize head_length, const guint8 *body,
             gsize body_length);
  // Takes the outcome of a send of DATA that the caller made itself,
  // straight to FD while the queue was empty (SENT bytes, or -1 with
  // ERROR), as send () takes its own: the rest waits in the queue, a
  // failure goes to the failure handler.
  void sent_straight (int fd, const guint8 *data, gsize length, ssize_t sent, int error);
  // Writes what FD takes now; for the rest, watches FD (in the default
  // main context) until the queue is empty.
  void flush (int fd);
  // Writes what FD takes now without waiting and without reporting
  // failures: the last chance for a final answer before FD closes.
  void drain (int fd);
  // Drops the queued bytes and the watch.
  void clear ();

private:
  static gboolean on_writable (gint fd, GIOCondition condition, gpointer self);

  Writer writer_;
  VectorWriter vector_writer_;
  const FailureHandler on_failure_;
  std::vector<guint8> buffer_;
  gsize offset_ = 0; // bytes at the front already written
  FdWatch watch_;
};

} // namespace portserver
