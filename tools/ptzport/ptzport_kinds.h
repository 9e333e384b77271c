// The port kinds ptzport can drive: one table entry per kind, naming its
// constructor, the options it takes and, for the ports with structured
// data, its named requests.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ptz_port.h"
#include "ptzport_report.h"

namespace ptzport {

// The command-line settings a constructor may use.
struct Settings {
  int index = -1;
  std::string device;   // --device
  std::string host;     // --host
  int tcp_port = 0;     // --port, 0 when not given
  std::string key_file; // --key-file
  int auto_conf = -1;   // --auto-conf: -1 not given, 0 off, 1 on
  // --tls-ca (which turns TLS on), --tls-cert, --tls-key, --tls-server-name
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_server_name;
};

enum Trait : unsigned {
  kIndexRequired = 1u << 0, // KIND N
  kIndexOptional = 1u << 1, // KIND [N], the default index otherwise
  kDeviceOption = 1u << 2,  // --device
  kRemoteOptions = 1u << 3, // --host, --port, --key-file, --auto-conf, --tls-*
  kSerialConfig = 1u << 4,  // takes a serial configuration record
  kCoaxConfig = 1u << 5,    // takes a coax configuration record (--mode)
  kNamedRequests = 1u << 6, // structured data: named requests, no bytes
};

// A request of a port with structured data, ready for its read or write.
struct Request {
  std::string name;
  std::string label; // how the command line named it: "get optics", "set-window"

  bool write = false;
  guint code = 0;
  std::vector<guint8> buffer;
  // Memory the buffer refers to (linked records), kept alive with it.
  std::shared_ptr<void> keep;
  // Passed to read or write instead of the buffer when use_data is set.
  bool use_data = false;
  gpointer data = nullptr;
  // For a read: what the filled buffer says.
  Fields (*decode) (const guint8 *buffer) = nullptr;
  // For a read: the value to release afterwards (an allocated text).
  void (*release) (guint8 *buffer) = nullptr;
  // Fields describing a write, for the report.
  Fields shown;
};

struct RequestSet {
  // WORDS are the arguments after the kind (and index); false with
  // ERROR set when they are not a request.
  bool (*parse) (const std::vector<std::string> &words, Request &request, std::string &error);
  const char *help; // one request form per line
};

struct Kind {
  const char *name;
  const char *synopsis; // "serial N"
  const char *summary;
  unsigned traits;
  int default_index;
  // A new port, or nullptr with ERROR set.
  PTZPort *(*create) (const Settings &settings, std::string &error);
  // Whether open's result means success; nullptr: 0 or more.
  bool (*open_succeeded) (gint result);
  const RequestSet *requests; // kinds with kNamedRequests
};

const Kind *find_kind (const std::string &name);
std::span<const Kind> all_kinds ();

} // namespace ptzport
