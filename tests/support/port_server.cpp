/*
 * Starts a port server as a child process, reads its log from standard error, and talks to it over
 * raw sockets. The log queries all go through lines(), which splits the captured output afresh on
 * each call, and the waiting functions poll it until a deadline. RawConnection owns one descriptor
 * and sends and receives plain bytes, leaving message boundaries to the test. For socket
 * activation, activation_launcher() supplies the words that go before the server's command line,
 * and first_connection() waits for the socket to appear.
 */
#include "port_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include <glib.h>

#include "deadline.h"
#include "descriptors.h"
#include "ptz_raii.h"
#include "scripted_peer.h"

namespace ptztest {

PortServerProcess::PortServerProcess (const std::string &device,
                                      const std::vector<std::string> &args)
    : PortServerProcess ({}, device, args)
{
}

PortServerProcess::PortServerProcess (const std::vector<std::string> &launcher,
                                      const std::string &device,
                                      const std::vector<std::string> &args)
{
  // The launcher's words come first, so it is the program started and the server's command line
  // becomes its arguments. With an empty launcher the server is started directly.
  std::vector<std::string> argv = launcher;
  for (const std::string &word :
       { tool_path ("ptz-port-server"), std::string ("--foreground"), std::string ("--stderr"),
         std::string ("--device"), device })
    argv.push_back (word);
  // The caller's arguments come after the fixed ones.
  argv.insert (argv.end (), args.begin (), args.end ());
  process_ = std::make_unique<ToolProcess> (argv);
}

PortServerProcess::~PortServerProcess () = default;

// Strips the log tag so that tests can compare bare messages: "ptz-port-server[412]: ready"
// becomes "ready". Lines without the tag, such as those from a launcher or a sanitizer, are kept
// whole.
std::vector<std::string> PortServerProcess::lines () const
{
  std::vector<std::string> out;
  std::istringstream in (process_->err ());
  std::string line;
  while (std::getline (in, line)) {
    const std::string tag = "ptz-port-server[";
    if (line.compare (0, tag.size (), tag) == 0) {
      const size_t end = line.find ("]: ");
      if (end != std::string::npos)
        line = line.substr (end + 3);
    }
    out.push_back (line);
  }
  return out;
}

bool PortServerProcess::has_line (const std::string &line) const
{
  for (const auto &l : lines ())
    if (l == line)
      return true;
  return false;
}

size_t PortServerProcess::count_containing (const std::string &fragment) const
{
  size_t n = 0;
  for (const auto &l : lines ())
    n += l.find (fragment) != std::string::npos ? 1 : 0;
  return n;
}

bool PortServerProcess::wait_for_line (const std::string &line, int timeout_ms) const
{
  const auto deadline = deadline_after (timeout_ms);
  for (;;) {
    // The log is searched before the deadline is tested, so a line already there is found even
    // with a timeout of 0.
    if (has_line (line))
      return true;
    if (ms_left (deadline) == 0)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
}

std::string PortServerProcess::wait_for_prefix (const std::string &prefix, int timeout_ms) const
{
  const auto deadline = deadline_after (timeout_ms);
  for (;;) {
    for (const auto &l : lines ())
      if (l.compare (0, prefix.size (), prefix) == 0)
        return l;
    if (ms_left (deadline) == 0)
      return {};
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
}

int PortServerProcess::tcp_port (int timeout_ms) const
{
  const std::string line = wait_for_prefix ("listening on tcp ", timeout_ms);
  const size_t at = line.find (" port ");
  if (at == std::string::npos)
    return -1;
  // Skips the six characters of " port " and reads the digits after it. On a timeout the line is
  // empty, the search above fails and the result is -1.
  return std::atoi (line.c_str () + at + 6);
}

size_t PortServerProcess::open_descriptors () const
{
  // Qualified, because the member of the same name would otherwise hide the free function.
  return ptztest::open_descriptors (process_->pid ());
}

std::unique_ptr<RawConnection> RawConnection::unix_socket (const std::string &path)
{
  const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and its last byte is left alone, so the path stays terminated; one too
  // long for the field is cut short.
  strncpy (address.sun_path, path.c_str (), sizeof address.sun_path - 1);
  if (connect (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0) {
    ::close (fd);
    return nullptr;
  }
  return std::unique_ptr<RawConnection> (new RawConnection (fd));
}

std::unique_ptr<RawConnection> RawConnection::tcp (int port, const char *source)
{
  const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return nullptr;
  // Binding before connecting sets the address the server sees as the peer, for example 127.0.0.2.
  // The local port stays 0, so the kernel picks a free one.
  if (source != nullptr) {
    sockaddr_in local {};
    local.sin_family = AF_INET;
    if (inet_pton (AF_INET, source, &local.sin_addr) != 1
        || bind (fd, reinterpret_cast<sockaddr *> (&local), sizeof local) != 0) {
      ::close (fd);
      return nullptr;
    }
  }
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons (static_cast<uint16_t> (port));
  // The destination is always the loopback address; only the port varies.
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  if (connect (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0) {
    ::close (fd);
    return nullptr;
  }
  return std::unique_ptr<RawConnection> (new RawConnection (fd));
}

RawConnection::~RawConnection () { close (); }

void RawConnection::close ()
{
  if (fd_ >= 0)
    ::close (fd_);
  // Marks the descriptor as gone, so that a second call, or the destructor after an explicit
  // close, does not close a number that may since have been reused.
  fd_ = -1;
}

void RawConnection::send_hex (const std::string &hex) const { send (from_hex (hex)); }

// Loops because one call may take only part of the data. An error ends it silently, so a test
// notices a lost connection through what it receives afterwards.
void RawConnection::send (const std::vector<unsigned char> &bytes) const
{
  size_t done = 0;
  while (done < bytes.size ()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // by default end the test process.
    const ssize_t n = ::send (fd_, bytes.data () + done, bytes.size () - done, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    done += static_cast<size_t> (n);
  }
}

// Returns up to COUNT bytes, and fewer when the time runs out, the peer closes or the read fails.
// The timeout covers the whole call, not each read.
std::vector<unsigned char> RawConnection::receive (size_t count, int timeout_ms) const
{
  const auto deadline = deadline_after (timeout_ms);
  std::vector<unsigned char> got;
  while (got.size () < count) {
    pollfd p { fd_, POLLIN, 0 };
    if (poll (&p, 1, ms_left (deadline)) <= 0)
      break;
    unsigned char buffer[4096];
    // Asks for no more than is still missing, so bytes of a following message stay in the socket
    // for the next call.
    const ssize_t n = recv (fd_, buffer, std::min (sizeof buffer, count - got.size ()), 0);
    if (n <= 0)
      break;
    got.insert (got.end (), buffer, buffer + n);
  }
  return got;
}

std::string RawConnection::receive_hex (size_t count, int timeout_ms) const
{
  return to_hex (receive (count, timeout_ms));
}

// Reads and discards pending data until the end of the stream shows, so answers still of interest
// must be received first. False means the connection was still open at the deadline or the read
// failed in another way.
bool RawConnection::closed_by_peer (int timeout_ms) const
{
  const auto deadline = deadline_after (timeout_ms);
  for (;;) {
    pollfd p { fd_, POLLIN, 0 };
    if (poll (&p, 1, ms_left (deadline)) <= 0)
      return false;
    unsigned char buffer[4096];
    const ssize_t n = recv (fd_, buffer, sizeof buffer, 0);
    // A reset counts as closed too: the peer's kernel can send one when it closes with data still
    // unread.
    if (n == 0 || (n < 0 && errno == ECONNRESET))
      return true;
    if (n < 0)
      return false;
  }
}

std::vector<std::string> activation_launcher (const std::string &listen, const char *name)
{
  ptz::GCharPtr activator (g_find_program_in_path ("systemd-socket-activate"));
  // An empty result means the tool is not installed. Callers have to check for it, since an empty
  // launcher would start the server without activation.
  if (!activator)
    return {};
  std::vector<std::string> launcher = { activator.get (), "-l", listen };
  if (name != nullptr)
    launcher.push_back (std::string ("--fdname=") + name);
  // The activator does not hand its whole environment to the program it starts, so each variable
  // is named with -E. Those not set here are left out.
  for (const char *variable : { "PTZPORT_PORTMANAGER_SOCKET", "DBUS_SYSTEM_BUS_ADDRESS",
                                "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS" })
    if (getenv (variable) != nullptr)
      launcher.insert (launcher.end (), { "-E", variable });
  return launcher;
}

std::unique_ptr<RawConnection> first_connection (const std::string &path)
{
  const auto deadline = Clock::now () + std::chrono::seconds (5);
  struct stat info {};
  // Waits for the path with stat() rather than with trial connections, because a connection is
  // what makes the activator start the server. After five seconds the connection is tried anyway,
  // and null is returned if it fails.
  while (stat (path.c_str (), &info) != 0 && Clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  return RawConnection::unix_socket (path);
}

} // namespace ptztest
