// ptz-optics-sim: stands in for the camera's image-control service.  It
// owns "com.korvi.ImageControl" on the system bus and serves the optics
// properties of "com.korvi.ImageControlStream" at
// "/com/korvi/ImageControl/0/0", readable and writable, and records every
// Get and Set it answers, one line each, before it answers.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ptz_version.h"

namespace {

constexpr const char *kServiceName = "com.korvi.ImageControl";
constexpr const char *kObjectPath = "/com/korvi/ImageControl/0/0";
constexpr const char *kInterface = "com.korvi.ImageControlStream";

// The value stays null until main () has applied the --retype options and filled in the defaults.
// From then on it holds one full reference, which --set and set_property () replace and main ()
// drops at the end.
struct Property {
  std::string type; // "i", "d" or "s"
  GVariant *value = nullptr; // owned
  int delay_ms = 0;
  // When false, introspection () leaves the property out, but the entry stays in the map, so --set
  // and --delay still accept its name.
  bool present = true;
};

struct Service {
  std::map<std::string, Property> properties;
  // Names in the order add () was called, because the map itself iterates alphabetically.
  // introspection () walks this list.
  std::vector<std::string> order;
  // Null after a failed fopen () in main (), so the closing code there tests for that as well as
  // for stdout.
  FILE *record = stdout;
  GMainLoop *loop = nullptr;
  // Exit status of the serving phase: on_name_lost () sets it to 1, while a stop by signal leaves
  // it 0.
  int status = 0;
};

// Call it once for each name: a second call would list the name twice in order and so declare it
// twice in the XML.
void add (Service &service, const char *name, const char *type)
{
  service.properties[name].type = type;
  service.order.push_back (name);
}

void add_defaults (Service &service)
{
  for (const char *name :
       { "Capabilities", "ExtraCapabilities", "CamBlockError", "ZoomPosition", "ZoomSpeed",
         "ZoomStop", "AutoFocus", "FocusPosition", "FocusStop", "AFSensitivity", "AFSpeed",
         "AFNearLimit", "AFAdaptiveNearLimit", "AFFarLimit", "ResetOpticsMotorPos", "AutoIris",
         "ExposureValue", "ActualExposure", "IsDay" })
    add (service, name, "i");
  for (const char *name :
       { "OpticsMaxMag", "OpticsWideHFoV", "OpticsWideVFoV", "OpticsTeleHFoV", "OpticsTeleVFoV" })
    add (service, name, "d");
  add (service, "CustomFocusArea0", "s");
  add (service, "FocusState", "s");
}

// Returns a reference the caller owns; sinking turns the floating reference of a new GVariant into
// a normal one. TYPE is tested before NAME, so FocusState retyped to "i" starts at 0 and not at
// "continuous".
GVariant *default_value (const std::string &type, const char *name)
{
  if (type == "i")
    return g_variant_ref_sink (g_variant_new_int32 (0));
  if (type == "d")
    return g_variant_ref_sink (g_variant_new_double (0.0));
  return g_variant_ref_sink (g_variant_new_string (strcmp (name, "FocusState") == 0 ? "continuous" : ""));
}

// Parses TEXT as a value of TYPE; nullptr when it is not one.
GVariant *parse_value (const std::string &type, const char *text)
{
  // A D-Bus string must be valid UTF-8 and g_variant_new_string () requires it, so other bytes are
  // refused here.
  if (type == "s")
    return g_utf8_validate (text, -1, nullptr) ? g_variant_ref_sink (g_variant_new_string (text))
                                              : nullptr;
  char *end = nullptr;
  // The number parsers set errno on a range error but do not clear it on success; a leftover value
  // would refuse good text.
  errno = 0;
  if (type == "i") {
    // Base 0 takes the base from the prefix: "42" is 42, "0x10" is 16 and "010" is 8.
    const long long number = strtoll (text, &end, 0);
    // Empty text leaves end at text, and "12x" leaves it at the x; both are refused. 3000000000
    // fits a long long but exceeds G_MAXINT32, so it is refused too instead of being cut by the
    // cast.
    if (errno != 0 || end == text || *end != '\0' || number < G_MININT32 || number > G_MAXINT32)
      return nullptr;
    return g_variant_ref_sink (g_variant_new_int32 (static_cast<gint32> (number)));
  }
  // Reads a point as the decimal sign in whatever locale, so "2.5" means the same on each machine.
  const double number = g_ascii_strtod (text, &end);
  if (errno != 0 || end == text || *end != '\0')
    return nullptr;
  return g_variant_ref_sink (g_variant_new_double (number));
}

// Splits "NAME=VALUE"; false when there is no '=' or no name.
bool split (const char *option, std::string &name, std::string &value)
{
  // The first '=' separates, so "CustomFocusArea0=a=b" gives the value "a=b". "NAME=" is accepted
  // with an empty value, which parse_value () takes for a string and refuses for a number.
  const char *equals = strchr (option, '=');
  if (equals == nullptr || equals == option)
    return false;
  name.assign (option, static_cast<size_t> (equals - option));
  value.assign (equals + 1);
  return true;
}

// The pointer stays valid while the service runs, since map nodes do not move and no entry is
// erased.
Property *find (Service &service, const std::string &name)
{
  auto it = service.properties.find (name);
  return it == service.properties.end () ? nullptr : &it->second;
}

// A null VALUE writes the two-word form that Get uses.
void record (Service &service, const char *what, const char *name, GVariant *value)
{
  if (value != nullptr) {
    // FALSE leaves out type annotations, so an int32 prints as 42 and a string as 'text', quotes
    // included.
    gchar *text = g_variant_print (value, FALSE);
    fprintf (service.record, "%s %s %s\n", what, name, text);
    g_free (text);
  } else {
    fprintf (service.record, "%s %s\n", what, name);
  }
  // Without the flush a line could sit in the stdio buffer after the client has its answer, and a
  // test reading the file then would miss it.
  fflush (service.record);
}

// GDBus calls this just for properties declared in the registered XML and answers for others
// itself, so find () succeeds here. A GetAll calls it once per served property, which writes one
// Get line for each and adds up their delays.
GVariant *get_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *name, GError **, gpointer data)
{
  auto &service = *static_cast<Service *> (data);
  Property *property = find (service, name);
  record (service, "Get", name, nullptr);
  // Sleeps in the main loop's thread, so other requests and the stop signals wait as well.
  if (property->delay_ms > 0)
    g_usleep (static_cast<gulong> (property->delay_ms) * 1000);
  // The caller takes over the returned reference; the extra one keeps the stored value alive.
  return g_variant_ref (property->value);
}

// GDBus compares the value's type with the declared one before calling, so a Set of the wrong type
// is neither stored nor recorded.
gboolean set_property (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *name, GVariant *value, GError **, gpointer data)
{
  auto &service = *static_cast<Service *> (data);
  Property *property = find (service, name);
  record (service, "Set", name, value);
  if (property->delay_ms > 0)
    g_usleep (static_cast<gulong> (property->delay_ms) * 1000);
  g_variant_unref (property->value);
  // VALUE is only borrowed from the caller, so keeping it needs a reference of its own.
  property->value = g_variant_ref (value);
  return TRUE;
}

// Names come from add_defaults () and types are limited to i, d and s, so nothing needs XML
// escaping.
std::string introspection (const Service &service)
{
  std::string xml = "<node><interface name='" + std::string (kInterface) + "'>";
  for (const auto &name : service.order) {
    const Property &property = service.properties.at (name);
    if (property.present)
      xml += "<property name='" + name + "' type='" + property.type + "' access='readwrite'/>";
  }
  return xml + "</interface></node>";
}

void on_name_acquired (GDBusConnection *, const gchar *name, gpointer)
{
  // Goes to stderr because stdout may carry the record lines.
  fprintf (stderr, "ptz-optics-sim: serving %s\n", name);
}

// Also reached when the name already has an owner, since main () asks not to be queued for it.
// Quitting the loop lets main () clean up and return 1.
void on_name_lost (GDBusConnection *connection, const gchar *name, gpointer data)
{
  auto &service = *static_cast<Service *> (data);
  fprintf (stderr, "ptz-optics-sim: %s %s\n",
           connection == nullptr ? "no system bus for" : "cannot own", name);
  service.status = 1;
  g_main_loop_quit (service.loop);
}

gboolean on_signal (gpointer data)
{
  g_main_loop_quit (static_cast<GMainLoop *> (data));
  // Keeps the source installed, so a second signal during shutdown does not fall back to the
  // default action.
  return G_SOURCE_CONTINUE;
}

// Shown by --help below the options. The names, types and initial values repeat add_defaults ()
// and default_value () and must change together with them.
constexpr const char *kDescription
    = "Owns com.korvi.ImageControl on the system bus (DBUS_SYSTEM_BUS_ADDRESS) and serves\n"
      "the properties of com.korvi.ImageControlStream at /com/korvi/ImageControl/0/0:\n"
      "int32 Capabilities ExtraCapabilities CamBlockError ZoomPosition ZoomSpeed ZoomStop\n"
      "AutoFocus FocusPosition FocusStop AFSensitivity AFSpeed AFNearLimit\n"
      "AFAdaptiveNearLimit AFFarLimit ResetOpticsMotorPos AutoIris ExposureValue\n"
      "ActualExposure IsDay (initially 0); double OpticsMaxMag OpticsWideHFoV\n"
      "OpticsWideVFoV OpticsTeleHFoV OpticsTeleVFoV (0.0); string CustomFocusArea0 (\"\")\n"
      "and FocusState (\"continuous\").  All are readable and writable.\n"
      "\n"
      "Every Get and Set is recorded before it is answered, one line each:\n"
      "  Get NAME\n"
      "  Set NAME VALUE        (VALUE in GVariant text form: 42, 2.5, 'text')\n"
      "\n"
      "Example: ptz-optics-sim --set OpticsMaxMag=2.5 --without IsDay --record sets.log";

} // namespace

// Returns 0 after a stop by signal, 1 when the record file, the bus or the name cannot be had, and
// 2 for a bad command line.
int main (int argc, char **argv)
{
  gchar **sets = nullptr;
  gchar **withouts = nullptr;
  gchar **retypes = nullptr;
  gchar **delays = nullptr;
  gchar *record_path = nullptr;
  gboolean show_version = FALSE;
  const GOptionEntry entries[] = {
    { "set", 0, 0, G_OPTION_ARG_STRING_ARRAY, &sets, "Start property NAME at VALUE", "NAME=VALUE" },
    { "without", 0, 0, G_OPTION_ARG_STRING_ARRAY, &withouts, "Serve no property NAME", "NAME" },
    { "retype", 0, 0, G_OPTION_ARG_STRING_ARRAY, &retypes,
      "Serve NAME with D-Bus type TYPE (i, d or s), as a service of another version might",
      "NAME=TYPE" },
    { "delay", 0, 0, G_OPTION_ARG_STRING_ARRAY, &delays,
      "Wait MS milliseconds before answering a Get or Set of NAME (the whole service waits)",
      "NAME=MS" },
    { "record", 0, 0, G_OPTION_ARG_FILENAME, &record_path,
      "Append the record lines to FILE instead of standard output", "FILE" },
    ptz::version_option (&show_version),
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  GOptionContext *context = g_option_context_new ("- stand-in image-control service");
  g_option_context_set_description (context, kDescription);
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error)) {
    fprintf (stderr, "ptz-optics-sim: %s\n", error->message);
    g_error_free (error);
    g_option_context_free (context);
    return 2;
  }
  g_option_context_free (context);
  if (show_version)
    return ptz::print_version ("ptz-optics-sim");

  Service service;
  add_defaults (service);
  int status = 0;
  std::string name, text;
  // Types are settled first because the defaults and --set depend on them: "--set IsDay=no
  // --retype IsDay=s" works in either order. The array is null when the option was not given.
  for (gchar **p = retypes; p && *p; ++p) {
    Property *property = split (*p, name, text) ? find (service, name) : nullptr;
    if (property == nullptr || (text != "i" && text != "d" && text != "s")) {
      fprintf (stderr, "ptz-optics-sim: bad --retype %s\n", *p);
      // Going on after an error reports all bad options in one run; the status keeps the service
      // from starting.
      status = 2;
      continue;
    }
    property->type = text;
  }
  for (auto &[key, property] : service.properties)
    property.value = default_value (property.type, key.c_str ());
  for (gchar **p = sets; p && *p; ++p) {
    Property *property = split (*p, name, text) ? find (service, name) : nullptr;
    GVariant *value = property ? parse_value (property->type, text.c_str ()) : nullptr;
    if (value == nullptr) {
      fprintf (stderr, "ptz-optics-sim: bad --set %s\n", *p);
      status = 2;
      continue;
    }
    // Frees the default or an earlier --set of the same name, so the last one wins.
    g_variant_unref (property->value);
    property->value = value;
  }
  for (gchar **p = withouts; p && *p; ++p) {
    Property *property = find (service, *p);
    if (property == nullptr) {
      fprintf (stderr, "ptz-optics-sim: bad --without %s\n", *p);
      status = 2;
      continue;
    }
    property->present = false;
  }
  for (gchar **p = delays; p && *p; ++p) {
    Property *property = split (*p, name, text) ? find (service, name) : nullptr;
    char *end = nullptr;
    const long ms = property ? strtol (text.c_str (), &end, 10) : -1;
    // The null test must come first: without a property strtol () is not called and end is still
    // null. The limit of 600000 ms is ten minutes.
    if (property == nullptr || end == text.c_str () || *end != '\0' || ms < 0 || ms > 600000) {
      fprintf (stderr, "ptz-optics-sim: bad --delay %s\n", *p);
      status = 2;
      continue;
    }
    property->delay_ms = static_cast<int> (ms);
  }
  // Opened only after the options proved good, so a mistyped command line creates no file.
  if (record_path != nullptr && status == 0) {
    service.record = fopen (record_path, "a");
    if (service.record == nullptr) {
      fprintf (stderr, "ptz-optics-sim: cannot open %s: %s\n", record_path, strerror (errno));
      status = 1;
    }
  }
  g_strfreev (sets);
  g_strfreev (withouts);
  g_strfreev (retypes);
  g_strfreev (delays);
  g_free (record_path);

  GDBusConnection *connection = nullptr;
  if (status == 0) {
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (connection == nullptr) {
      fprintf (stderr, "ptz-optics-sim: %s\n", error->message);
      g_error_free (error);
      status = 1;
    }
  }
  if (status == 0) {
    // Built after --retype and --without have been applied; the set of served properties is fixed
    // from here on.
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (introspection (service).c_str (), &error);
    static const GDBusInterfaceVTable vtable = { nullptr, get_property, set_property, { nullptr } };
    const guint object = g_dbus_connection_register_object (
        connection, kObjectPath, node->interfaces[0], &vtable, &service, nullptr, &error);
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref (node);
    if (object == 0) {
      fprintf (stderr, "ptz-optics-sim: %s\n", error->message);
      g_error_free (error);
      status = 1;
    } else {
      service.loop = g_main_loop_new (nullptr, FALSE);
      // Handlers first: a client that sees the name may stop the service at once.
      g_unix_signal_add (SIGTERM, on_signal, service.loop);
      g_unix_signal_add (SIGINT, on_signal, service.loop);
      // Requested after the object is registered, so a client that sees the name finds the
      // properties already there.
      const guint owner = g_bus_own_name_on_connection (connection, kServiceName,
                                                        G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                        on_name_acquired, on_name_lost, &service,
                                                        nullptr);
      g_main_loop_run (service.loop);
      status = service.status;
      // The name goes before the object, so clients do not find a named service without its
      // properties.
      g_bus_unown_name (owner);
      g_dbus_connection_unregister_object (connection, object);
      g_main_loop_unref (service.loop);
    }
    g_object_unref (connection);
  }
  if (service.record != stdout && service.record != nullptr)
    fclose (service.record);
  for (auto &[key, property] : service.properties)
    if (property.value != nullptr)
      g_variant_unref (property.value);
  return status;
}
