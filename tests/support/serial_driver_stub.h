// Stand-in for the camera's serial driver and a window on the terminal
// calls, for test binaries that drive serial ports on pseudo-terminals.
//
// Include this header in exactly one source file of a test binary: it
// defines ioctl, tcgetattr, tcsetattr, cfsetispeed and cfsetospeed, which
// then take the place of the C library's for the whole process.
//   - The two RS-485 driver requests (0x5461, 0x5463), which a
//     pseudo-terminal does not know, are recorded and answered here.
//   - The kernel's RS-485 requests (TIOCGRS485, TIOCSRS485) are recorded
//     and answered from a recorded state, as a UART driver with RS-485
//     support answers them: a write updates the state, a read returns
//     it.  On request they fail, keep some flags as they were, or go to
//     the kernel (a pseudo-terminal answers ENOTTY).
//   - Every other ioctl goes to the kernel.
//   - Every tcsetattr records the attributes it writes (a pseudo-terminal
//     forces CS8 and clears PARENB, so those are checked here).
//   - tcgetattr, tcsetattr and the speed setters fail on request.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ptz_port_serial.h"
#include "scripted_peer.h"

namespace ptztest {

struct DriverRequest {
  int fd;
  unsigned long request;
  std::vector<uint8_t> record; // 0x5461: the 12 bytes passed by address
  unsigned long argument;      // 0x5463: the argument itself
};

// One TIOCGRS485 or TIOCSRS485: the record as written, or as answered.
struct KernelRequest {
  int fd;
  unsigned long request;
  serial_rs485 record;
};

// The stand-in's kernel RS-485 driver.
struct KernelRs485 {
  serial_rs485 state {};     // what TIOCGRS485 answers
  bool to_kernel = false;    // both requests go to the real driver
  int get_error = 0;         // every TIOCGRS485 fails with this errno
  int set_error = 0;         // every TIOCSRS485 fails with this errno
  int read_back_error = 0;   // TIOCGRS485 fails with this after a TIOCSRS485
  uint32_t kept_flags = 0;   // flags a write cannot change
  uint32_t max_delay_ms = UINT32_MAX; // longer delays are cut to this
  bool written = false;
};

struct AttributeWrite {
  int fd;
  termios attributes;
};

class SerialDriverStub {
public:
  static SerialDriverStub &get ()
  {
    static auto *instance = new SerialDriverStub;
    return *instance;
  }

  void reset ()
  {
    std::lock_guard<std::mutex> guard (mutex);
    requests.clear ();
    writes.clear ();
    kernel_requests.clear ();
    rs485 = KernelRs485 {};
    fail_rs485_control = fail_duplex = fail_tcsetattr = false;
    fail_cfsetispeed = fail_cfsetospeed = false;
    tcgetattr_eagain = 0;
    tcgetattr_calls = cfsetospeed_calls = 0;
  }

  std::vector<DriverRequest> driver_requests ()
  {
    std::lock_guard<std::mutex> guard (mutex);
    return requests;
  }
  std::vector<AttributeWrite> attribute_writes ()
  {
    std::lock_guard<std::mutex> guard (mutex);
    return writes;
  }
  std::vector<KernelRequest> kernel_rs485_requests ()
  {
    std::lock_guard<std::mutex> guard (mutex);
    return kernel_requests;
  }
  // The records written with TIOCSRS485 so far.
  std::vector<serial_rs485> kernel_rs485_writes ()
  {
    std::vector<serial_rs485> out;
    for (const auto &r : kernel_rs485_requests ())
      if (r.request == TIOCSRS485)
        out.push_back (r.record);
    return out;
  }
  serial_rs485 kernel_rs485_state ()
  {
    std::lock_guard<std::mutex> guard (mutex);
    return rs485.state;
  }
  // The kernel requests so far, by name: "get; set; get".
  std::string kernel_rs485_text ()
  {
    std::string out;
    for (const auto &r : kernel_rs485_requests ())
      out += std::string (out.empty () ? "" : "; ") + (r.request == TIOCSRS485 ? "set" : "get");
    return out;
  }

  // Answers one kernel RS-485 request; false when it goes to the kernel.
  bool answer_rs485 (int fd, unsigned long request, serial_rs485 *record, int *result)
  {
    std::lock_guard<std::mutex> guard (mutex);
    if (rs485.to_kernel)
      return false;
    *result = 0;
    int error = 0;
    if (request == TIOCGRS485) {
      error = rs485.get_error ? rs485.get_error : rs485.written ? rs485.read_back_error : 0;
      if (error == 0)
        *record = rs485.state;
      kernel_requests.push_back ({ fd, request, error ? serial_rs485 {} : *record });
    } else {
      kernel_requests.push_back ({ fd, request, *record });
      error = rs485.set_error;
      if (error == 0) {
        const uint32_t kept = rs485.kept_flags;
        serial_rs485 next = *record;
        next.flags = (record->flags & ~kept) | (rs485.state.flags & kept);
        next.delay_rts_before_send = std::min (next.delay_rts_before_send, rs485.max_delay_ms);
        next.delay_rts_after_send = std::min (next.delay_rts_after_send, rs485.max_delay_ms);
        rs485.state = next;
        rs485.written = true;
        *record = next; // the kernel answers a write with what it took
      }
    }
    if (error) {
      errno = error;
      *result = -1;
    }
    return true;
  }

  // The driver requests so far, as text, the 0x5461 record field by field
  // as the platform lays it out (its fill bytes shown only when not zero):
  // "0x5461 {rts 0 1, delay 10, send_control 1}; 0x5463 1".
  std::string driver_requests_text ()
  {
    std::string out;
    for (const auto &r : driver_requests ()) {
      char code[32];
      snprintf (code, sizeof code, "%s%#lx", out.empty () ? "" : "; ", r.request);
      out += code;
      out += r.request == 0x5461 ? " {" + control_record_text (r.record) + "}"
                                 : " " + std::to_string (r.argument);
    }
    return out;
  }

  static std::string control_record_text (const std::vector<uint8_t> &record)
  {
    PTZPortSerialRS485Control control;
    static_assert (sizeof control == 12);
    std::memcpy (&control, record.data (), sizeof control);
    std::string text = "rts " + std::to_string (control.rts_first) + " "
                       + std::to_string (control.rts_second) + ", delay "
                       + std::to_string (control.delay) + ", send_control "
                       + std::to_string (control.send_control);
    constexpr size_t fill = offsetof (PTZPortSerialRS485Control, send_control)
                            + sizeof control.send_control;
    if (std::any_of (record.begin () + fill, record.end (), [] (uint8_t b) { return b != 0; }))
      text += ", fill " + to_hex (record.data () + fill, record.size () - fill);
    return text;
  }

  std::mutex mutex;
  std::vector<DriverRequest> requests;
  std::vector<AttributeWrite> writes;
  std::vector<KernelRequest> kernel_requests;
  KernelRs485 rs485;
  bool fail_rs485_control = false;
  bool fail_duplex = false;
  bool fail_tcsetattr = false;
  bool fail_cfsetispeed = false;
  bool fail_cfsetospeed = false;
  int tcgetattr_eagain = 0; // this many calls fail with EAGAIN
  int tcgetattr_calls = 0;
  int cfsetospeed_calls = 0;
};

template <typename F> F real_function (const char *name)
{
  return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}

} // namespace ptztest

extern "C" {

__attribute__ ((visibility ("default"))) int ioctl (int fd, unsigned long request, ...) __THROW
{
  va_list args;
  va_start (args, request);
  void *argument = va_arg (args, void *);
  va_end (args);
  auto &stub = ptztest::SerialDriverStub::get ();
  if (request == 0x5461 || request == 0x5463) {
    std::lock_guard<std::mutex> guard (stub.mutex);
    ptztest::DriverRequest call { fd, request, {}, 0 };
    if (request == 0x5461) {
      const auto *bytes = static_cast<const uint8_t *> (argument);
      call.record.assign (bytes, bytes + 12);
    } else {
      call.argument = reinterpret_cast<unsigned long> (argument);
    }
    stub.requests.push_back (std::move (call));
    const bool fail = request == 0x5461 ? stub.fail_rs485_control : stub.fail_duplex;
    if (fail) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  if (request == TIOCGRS485 || request == TIOCSRS485) {
    int result = 0;
    if (stub.answer_rs485 (fd, request, static_cast<serial_rs485 *> (argument), &result))
      return result;
  }
  static auto real = ptztest::real_function<int (*) (int, unsigned long, void *)> ("ioctl");
  return real (fd, request, argument);
}

__attribute__ ((visibility ("default"))) int tcgetattr (int fd, struct termios *attributes) __THROW
{
  auto &stub = ptztest::SerialDriverStub::get ();
  {
    std::lock_guard<std::mutex> guard (stub.mutex);
    ++stub.tcgetattr_calls;
    if (stub.tcgetattr_eagain > 0) {
      --stub.tcgetattr_eagain;
      errno = EAGAIN;
      return -1;
    }
  }
  static auto real = ptztest::real_function<int (*) (int, struct termios *)> ("tcgetattr");
  return real (fd, attributes);
}

__attribute__ ((visibility ("default"))) int tcsetattr (int fd, int action,
                                                        const struct termios *attributes) __THROW
{
  auto &stub = ptztest::SerialDriverStub::get ();
  {
    std::lock_guard<std::mutex> guard (stub.mutex);
    stub.writes.push_back ({ fd, *attributes });
    if (stub.fail_tcsetattr) {
      errno = EIO;
      return -1;
    }
  }
  static auto real
      = ptztest::real_function<int (*) (int, int, const struct termios *)> ("tcsetattr");
  return real (fd, action, attributes);
}

__attribute__ ((visibility ("default"))) int cfsetispeed (struct termios *attributes,
                                                          speed_t speed) __THROW
{
  auto &stub = ptztest::SerialDriverStub::get ();
  {
    std::lock_guard<std::mutex> guard (stub.mutex);
    if (stub.fail_cfsetispeed) {
      errno = EINVAL;
      return -1;
    }
  }
  static auto real = ptztest::real_function<int (*) (struct termios *, speed_t)> ("cfsetispeed");
  return real (attributes, speed);
}

__attribute__ ((visibility ("default"))) int cfsetospeed (struct termios *attributes,
                                                          speed_t speed) __THROW
{
  auto &stub = ptztest::SerialDriverStub::get ();
  {
    std::lock_guard<std::mutex> guard (stub.mutex);
    ++stub.cfsetospeed_calls;
    if (stub.fail_cfsetospeed) {
      errno = EINVAL;
      return -1;
    }
  }
  static auto real = ptztest::real_function<int (*) (struct termios *, speed_t)> ("cfsetospeed");
  return real (attributes, speed);
}

} // extern "C"
