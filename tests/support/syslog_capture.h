// Captures the library's syslog calls in the test process.  The test
// binary defines syslog/vsyslog (and their fortified twins), so every
// call the libraries make lands here instead of in the system log.
#pragma once

#include <string>
#include <vector>

namespace ptztest {

struct LogLine {
  int priority; // LOG_ERR, LOG_WARNING, LOG_INFO, ... (facility stripped)
  std::string text;
};

// Starts a fresh capture on construction; the lines recorded since then
// are available until the object goes away.  Set PTZ_TEST_LOG=1 to also
// echo every line to stderr.
class SyslogCapture {
public:
  SyslogCapture ();
  ~SyslogCapture ();
  SyslogCapture (const SyslogCapture &) = delete;
  SyslogCapture &operator= (const SyslogCapture &) = delete;

  std::vector<LogLine> lines () const;
  // Number of lines with exactly this priority and text.
  size_t count (int priority, const std::string &text) const;
  bool contains (int priority, const std::string &text) const { return count (priority, text) > 0; }
  // Number of lines whose text contains FRAGMENT, at any priority.
  size_t count_containing (const std::string &fragment) const;
  void clear ();
  // All lines, one per line with their priority, for failure messages.
  std::string dump () const;
};

} // namespace ptztest
