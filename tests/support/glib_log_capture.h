// Records GLib log messages (critical precondition warnings, GObject's
// invalid-property and invalid-value warnings) while the object lives.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace ptztest {

struct GLibMessage {
  GLogLevelFlags level;
  std::string domain;
  std::string message;
};

class GLibLogCapture {
public:
  GLibLogCapture ();
  ~GLibLogCapture ();
  GLibLogCapture (const GLibLogCapture &) = delete;
  GLibLogCapture &operator= (const GLibLogCapture &) = delete;

  std::vector<GLibMessage> messages () const;
  // Number of messages at LEVEL whose text contains FRAGMENT.
  size_t count (GLogLevelFlags level, const std::string &fragment) const;
  // Critical messages whose text contains FRAGMENT (precondition failures).
  size_t criticals (const std::string &fragment) const { return count (G_LOG_LEVEL_CRITICAL, fragment); }
  size_t warnings (const std::string &fragment) const { return count (G_LOG_LEVEL_WARNING, fragment); }
  void clear ();

private:
  GLogFunc previous_ = nullptr;
  gpointer previous_data_ = nullptr;
};

} // namespace ptztest
