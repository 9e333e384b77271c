/*
 * Opens a pseudo-terminal pair and lets a test move bytes through its master end while a program
 * uses the slave through a symbolic link. The constructor makes the slave raw and the master
 * non-blocking, and the send and receive loops build on both: bytes pass unaltered, and a full or
 * empty terminal leads to a poll instead of a blocked call. A separate function asks a terminal's
 * driver about RS-485.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/serial.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>

#include "deadline.h"
#include "ptz_nonblocking.h"

namespace ptztest {

PtyPair::PtyPair ()
{
  char name[256] = {};
  if (openpty (&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error ("openpty failed");
  slave_name_ = name;
  gchar *dir = g_dir_make_tmp ("ptzport-pty-XXXXXX", nullptr);
  if (dir == nullptr) {
    // No destructor runs after a constructor throws, so the failure paths close both ends by hand.
    close (master_);
    close (slave_);
    throw std::runtime_error ("cannot make a directory for the pseudo-terminal's link");
  }
  link_dir_ = dir;
  g_free (dir);
  slave_path_ = link_dir_ + "/tty";
  if (symlink (name, slave_path_.c_str ()) != 0) {
    rmdir (link_dir_.c_str ());
    close (master_);
    close (slave_);
    throw std::runtime_error ("cannot link the pseudo-terminal");
  }
  termios raw {};
  tcgetattr (slave_, &raw);
  cfmakeraw (&raw);
  tcsetattr (slave_, TCSANOW, &raw);
  ptz::set_nonblocking (master_);
}

PtyPair::~PtyPair ()
{
  // The link goes first: once the ends are closed the number is free.
  unlink (slave_path_.c_str ());
  rmdir (link_dir_.c_str ());
  close (master_);
  close (slave_);
}

termios PtyPair::slave_attributes () const
{
  termios attributes {};
  tcgetattr (slave_, &attributes);
  return attributes;
}

void PtyPair::device_send (const std::vector<unsigned char> &bytes) const
{
  size_t done = 0;
  while (done < bytes.size ()) {
    const ssize_t n = write (master_, bytes.data () + done, bytes.size () - done);
    if (n > 0) {
      done += static_cast<size_t> (n);
    } else {
      // A full terminal takes no bytes; wait up to 100 ms for room, then retry with the rest.
      pollfd p { master_, POLLOUT, 0 };
      poll (&p, 1, 100);
    }
  }
}

std::vector<unsigned char> PtyPair::device_receive (size_t count, int timeout_ms) const
{
  const auto deadline = deadline_after (timeout_ms);
  std::vector<unsigned char> got;
  while (got.size () < count) {
    const int left = ms_left (deadline);
    if (left == 0)
      break;
    pollfd p { master_, POLLIN, 0 };
    if (poll (&p, 1, left) <= 0)
      continue;
    unsigned char buffer[4096];
    // Capped at what is still missing: with 10 bytes waiting and a COUNT of 4, six stay for the
    // next call.
    const ssize_t n = read (master_, buffer, std::min (sizeof buffer, count - got.size ()));
    if (n > 0)
      got.insert (got.end (), buffer, buffer + n);
  }
  return got;
}

std::string rs485_answer (const std::string &path)
{
  const int fd = open (path.c_str (), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return g_strerror (errno);
  serial_rs485 record {};
  const int result = ioctl (fd, TIOCGRS485, &record);
  // The error text is taken before close, which may change errno.
  const std::string answer = result < 0 ? g_strerror (errno) : "answered";
  close (fd);
  return answer;
}

} // namespace ptztest
