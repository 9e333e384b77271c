// A pseudo-terminal pair standing in for a serial device: the port opens
// the slave by path, the test plays the device on the master side.
//
// The path handed out is a symbolic link to the slave in a directory of
// the pair's own, removed before the pair closes its ends.  The kernel
// gives a freed pseudo-terminal's number to the next one opened, so a
// program that outlived its test and reopens the device a moment later
// would otherwise take the pseudo-terminal of another test running in
// parallel; through the removed link it finds nothing.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

namespace ptztest {

class PtyPair {
public:
  PtyPair ();
  ~PtyPair ();
  PtyPair (const PtyPair &) = delete;
  PtyPair &operator= (const PtyPair &) = delete;

  int master () const { return master_; }
  // The link to the slave, for the programs under test.
  const std::string &slave_path () const { return slave_path_; }
  // The slave's own name (/dev/pts/N).
  const std::string &slave_name () const { return slave_name_; }
  // The attributes as the slave side has them now.
  termios slave_attributes () const;
  // Writes bytes as the device would send them.
  void device_send (const std::vector<unsigned char> &bytes) const;
  // Collects what the port sent until COUNT bytes arrived or TIMEOUT_MS passed.
  std::vector<unsigned char> device_receive (size_t count, int timeout_ms) const;

private:
  int master_ = -1;
  int slave_ = -1; // held open so the master never sees a hang-up
  std::string link_dir_;
  std::string slave_path_;
  std::string slave_name_;
};

// The answer of the terminal driver at PATH to TIOCGRS485, as the text of
// its error: the kernel's ENOTTY for a pseudo-terminal (an emulator may
// answer otherwise); "answered" when the driver has an RS-485 record.
std::string rs485_answer (const std::string &path);

} // namespace ptztest
