/*
 * Holds the table of port kinds and the functions that build a port of each kind from the
 * command-line settings. A caller picks a row with find_kind or walks them with all_kinds, and the
 * row's create function makes the port. Those functions check the settings before they construct
 * anything, and a rejected setting gives nullptr with the reason in the error string. They only
 * construct the port and set its properties; opening it is left to the caller.
 */
#include "ptzport_kinds.h"

#include <cstring>
#include <string>

#include "ptz_secret_file.h"
#include "ptzport.h"
#include "ptzport_requests.h"

namespace ptzport {
namespace {

PTZPort *create_dummy (const Settings &, std::string &) { return ptz_port_dummy_new (); }

// The dummy open returns 1.
bool open_returned_positive (gint result) { return result > 0; }

PTZPort *create_optics (const Settings &settings, std::string &error)
{
  // Any other index is refused, so the constant 1 passed below is always the requested channel.
  if (settings.index != 1) {
    error = "the optics port exists for channel 1 only";
    return nullptr;
  }
  return ptz_port_image2d_new (1);
}

// PORT with --device, when given, in place of its configured device.
PTZPort *with_device (PTZPort *port, const Settings &settings)
{
  // A null port passes through, so the create functions can wrap a constructor call directly. An
  // empty device leaves the configured one in place.
  if (port && !settings.device.empty ())
    g_object_set (port, "device", settings.device.c_str (), nullptr);
  return port;
}

PTZPort *create_window (const Settings &settings, std::string &error)
{
  if (settings.index < 0) {
    error = "the channel must be 0 or more";
    return nullptr;
  }
  return with_device (ptz_port_tessel_new (settings.index), settings);
}

PTZPort *create_serial (const Settings &settings, std::string &error)
{
  // The upper bound is inclusive: SERIAL_PORTS itself is accepted and SERIAL_PORTS + 1 is refused.
  if (settings.index < 0 || settings.index > SERIAL_PORTS) {
    error = "the serial port index is 0 to " + std::to_string (SERIAL_PORTS);
    return nullptr;
  }
  return with_device (ptz_port_serial_new (settings.index), settings);
}

PTZPort *create_coax (const Settings &settings, std::string &error)
{
  if (settings.index < 0) {
    error = "the coax channel must be 0 or more";
    return nullptr;
  }
  return with_device (ptz_port_coax_new (settings.index), settings);
}

PTZPort *create_client (const Settings &settings, std::string &error)
{
  if (settings.index < 0) {
    error = "the port index must be 0 or more";
    return nullptr;
  }
  return ptz_port_client_new (settings.index);
}

// The key of the file at PATH as every reader of key files takes it
// (ptz_secret_file.h): its first line without the line end, from a file
// private to its owner, as the server requires of its key file too.
bool read_key_file (const std::string &path, std::string &key, std::string &error)
{
  ptz::SecretFile file;
  switch (file.read (path)) {
  case ptz::SecretRead::Ok:
    break;
  // These three come from a failed system call, so the saved error number supplies the text.
  case ptz::SecretRead::Missing:
  case ptz::SecretRead::CannotOpen:
  case ptz::SecretRead::ReadFailed:
    error = "key file " + path + ": " + std::strerror (file.error_number ());
    return false;
  case ptz::SecretRead::NotRegular:
    error = "key file " + path + ": not a regular file";
    return false;
  case ptz::SecretRead::Exposed:
    error = "key file " + path + ": readable by group or others (chmod 600 it)";
    return false;
  case ptz::SecretRead::TooLarge:
    error = "key file " + path + ": larger than " + std::to_string (ptz::kSecretFileMax)
            + " bytes";
    return false;
  case ptz::SecretRead::NoKey:
    error = "key file " + path + ": holds no key";
    return false;
  case ptz::SecretRead::NotText:
    error = "key file " + path + ": holds a NUL byte; the key is text";
    return false;
  }
  // Copied because the caller uses the key after the file object is gone. The failures above
  // return with the key unchanged and the reason in error.
  key.assign (file.key ());
  return true;
}

PTZPort *create_remote (const Settings &settings, std::string &error)
{
  // Zero means that no port was given, and the configured one then stays. 1023 is refused and 1024
  // passes.
  if (settings.tcp_port != 0 && settings.tcp_port < 1024) {
    error = "--port " + std::to_string (settings.tcp_port) + ": the server port is 1024 to 65535";
    return nullptr;
  }
  std::string key;
  // Read before the port is created, so that a bad key file leaves no port to release.
  if (!settings.key_file.empty () && !read_key_file (settings.key_file, key, error))
    return nullptr;
  PTZPort *port = ptz_port_remote_new (settings.index);
  if (port == nullptr)
    return nullptr;
  // A server named on the command line is used instead of the script's.
  const bool named = !settings.host.empty () || settings.tcp_port != 0;
  // An explicit choice of 0 or more wins. With -1, a host or port on the command line gives 0,
  // which turns the script off; with neither, the result stays -1 and the port's own setting is
  // not touched. So -1 with only a TCP port of 5000 gives 0, and 1 with a host stays 1.
  const int auto_conf = settings.auto_conf >= 0 ? settings.auto_conf : named ? 0 : -1;
  if (auto_conf >= 0)
    g_object_set (port, "auto_conf", auto_conf != 0, nullptr);
  if (!settings.host.empty ())
    g_object_set (port, "server_addr", settings.host.c_str (), nullptr);
  if (settings.tcp_port != 0)
    g_object_set (port, "port", settings.tcp_port, nullptr);
  if (!settings.key_file.empty ())
    g_object_set (port, "auth_key", key.c_str (), nullptr);
  // A CA file is what switches TLS on here. The certificate and key names go along even when
  // empty, and the final nullptr ends the property list.
  if (!settings.tls_ca_file.empty ())
    g_object_set (port, "tls", TRUE, "tls_ca_file", settings.tls_ca_file.c_str (), "tls_cert_file",
                  settings.tls_cert_file.c_str (), "tls_key_file", settings.tls_key_file.c_str (),
                  nullptr);
  if (!settings.tls_server_name.empty ())
    g_object_set (port, "tls_server_name", settings.tls_server_name.c_str (), nullptr);
  // Nothing of the key stays in this process beyond the port's copy.
  std::fill (key.begin (), key.end (), '\0');
  return port;
}

// The fields of a row must agree with each other. Rows with kNamedRequests carry a request table
// and the others a null pointer, and rows with kDeviceOption have a create function that goes
// through with_device. Names must be unique, since find_kind returns the first match.
constexpr Kind kKinds[] = {
  { "dummy", "dummy", "accepts every operation and moves no data", kSerialConfig, 0, create_dummy,
    open_returned_positive, nullptr },
  { "optics", "optics", "the camera's optics service on the system bus (zoom, focus, iris)",
    kIndexOptional | kNamedRequests, 1, create_optics, open_returned_positive, &kOpticsRequests },
  { "window", "window [N]", "the camera-window device of video channel N (default 0)",
    kIndexOptional | kNamedRequests | kDeviceOption, 0, create_window, nullptr, &kWindowRequests },
  { "serial", "serial N", "serial port N of the camera (settings Serial.SerN)",
    kIndexRequired | kSerialConfig | kDeviceOption, 0, create_serial, nullptr, nullptr },
  { "coax", "coax N", "the coax control device, PTZ over the video cable of channel N",
    kIndexRequired | kCoaxConfig | kDeviceOption, 0, create_coax, nullptr, nullptr },
  { "client", "client N", "port N of the local port-manager daemon (Unix socket)",
    kIndexRequired | kSerialConfig, 0, create_client, nullptr, nullptr },
  { "remote", "remote N", "a remote PTZ server over TCP (settings RemotePort.RN)",
    kIndexRequired | kSerialConfig | kRemoteOptions, 0, create_remote, nullptr, nullptr },
};

} // namespace

// The span refers to the static table, so it stays valid for the whole run.
std::span<const Kind> all_kinds () { return kKinds; }

const Kind *find_kind (const std::string &name)
{
  // The comparison is exact and case-sensitive: "serial" matches, "Serial" and "serial 1" do not.
  // An unknown name gives nullptr, which the caller must check for.
  for (const Kind &kind : kKinds)
    if (name == kind.name)
      return &kind;
  return nullptr;
}

} // namespace ptzport
