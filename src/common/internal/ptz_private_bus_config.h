// The configuration of a private dbus-daemon that stands in for the system
// bus, shared by the tests' private bus and the loopback demo, so that both
// start the same bus: of the system type, listening on one socket path,
// authenticating by the peer's credentials and, unless told otherwise,
// allowing every peer everything.
#pragma once

#include <string>

namespace ptz {

// The busconfig document for a daemon listening on SOCKET_PATH; EXTRA is
// placed inside <busconfig> after the policy (such as an <includedir>).
// Without ALLOW_ALL there is no policy of its own: EXTRA gives it.
inline std::string private_bus_config (const std::string &socket_path, bool allow_all = true,
                                       const std::string &extra = "")
{
  const std::string policy = allow_all ? "  <policy context=\"default\">\n"
                                         "    <allow user=\"*\"/>\n"
                                         "    <allow own=\"*\"/>\n"
                                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                         "    <allow receive_sender=\"*\"/>\n"
                                         "  </policy>\n"
                                       : "";
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path="
         + socket_path + "</listen>\n" + "  <auth>EXTERNAL</auth>\n" + policy + extra
         + "\n</busconfig>\n";
}

} // namespace ptz
