#include "output_queue.h"

#include "fd_watch.h"

#include <cerrno>

namespace portserver {

OutputQueue::OutputQueue (Writer writer, VectorWriter vector_writer, FailureHandler on_failure)
    : writer_ (std::move (writer)), vector_writer_ (std::move (vector_writer)),
      on_failure_ (std::move (on_failure))
{}

OutputQueue::~OutputQueue () { clear (); }

void OutputQueue::append (const guint8 *data, gsize length)
{
  // What has been written is dropped from the front once it is half the
  // buffer, so that a queue that never quite empties does not grow.
  if (offset_ > 0 && offset_ >= buffer_.size () / 2) {
    buffer_.erase (buffer_.begin (), buffer_.begin () + static_cast<long> (offset_));
    offset_ = 0;
  }
  buffer_.insert (buffer_.end (), data, data + length);
}

void OutputQueue::send (int fd, const guint8 *head, gsize head_length, const guint8 *body,
                        gsize body_length)
{
  gsize sent = 0;
  if (empty ()) {
    iovec parts[2] = { { const_cast<guint8 *> (head), head_length },
                       { const_cast<guint8 *> (body), body_length } };
    // One buffer goes with the plain writer, which the kernel takes with
    // less work than a vector.
    ssize_t n;
    do
      n = body_length > 0 ? vector_writer_ (fd, parts, 2) : writer_ (fd, head, head_length);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
      on_failure_ (errno);
      return;
    }
    sent = n > 0 ? static_cast<gsize> (n) : 0;
    if (sent == head_length + body_length)
      return;
  }
  // What did not go: the rest of the head, then the rest of the body.
  if (sent < head_length)
    append (head + sent, head_length - sent);
  const gsize body_sent = sent > head_length ? sent - head_length : 0;
  append (body + body_sent, body_length - body_sent);
  flush (fd);
}

void OutputQueue::sent_straight (int fd, const guint8 *data, gsize length, ssize_t sent, int error)
{
  if (sent < 0 && error != EAGAIN) {
    on_failure_ (error);
    return;
  }
  const gsize taken = sent > 0 ? static_cast<gsize> (sent) : 0;
  if (taken >= length)
    return;
  append (data + taken, length - taken);
  flush (fd);
}

void OutputQueue::flush (int fd)
{
  while (offset_ < buffer_.size ()) {
    const ssize_t n = writer_ (fd, buffer_.data () + offset_, buffer_.size () - offset_);
    if (n > 0) {
      offset_ += static_cast<gsize> (n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      if (!watch_)
        watch_ = watch_fd (fd, G_IO_OUT, on_writable, this);
      return;
    }
    on_failure_ (errno);
    return;
  }
  clear ();
}

void OutputQueue::drain (int fd)
{
  while (offset_ < buffer_.size ()) {
    const ssize_t n = writer_ (fd, buffer_.data () + offset_, buffer_.size () - offset_);
    if (n <= 0)
      break;
    offset_ += static_cast<gsize> (n);
  }
}

void OutputQueue::clear ()
{
  buffer_.clear ();
  offset_ = 0;
  watch_.reset ();
}

gboolean OutputQueue::on_writable (gint fd, GIOCondition, gpointer data)
{
  auto *self = static_cast<OutputQueue *> (data);
  // flush () removes this watch itself once the queue is empty, and the
  // failure handler clears the queue.
  const guint64 watch = self->watch_.id ();
  self->flush (fd);
  return self->watch_.id () == watch && watch != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

} // namespace portserver
