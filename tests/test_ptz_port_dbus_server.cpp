// The D-Bus property server, on a private system bus, driven by an
// outside client on a connection of its own.
#include <gtest/gtest.h>
#include <syslog.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.h"
#include "glib_log_capture.h"
#include "private_bus.h"
#include "ptz_port_dbus_server.h"
#include "syslog_capture.h"
#include "temp_dir.h"

// A small object with one property of each type the ports publish.
#define TEST_TYPE_THING (test_thing_get_type ())
// Generates the typedefs and the checked TEST_THING cast used below; the instance struct and the
// type registration still have to be supplied by hand.
G_DECLARE_FINAL_TYPE (TestThing, test_thing, TEST, THING, GObject)

struct _TestThing {
  // Must stay the first member, since GObject treats a pointer to the instance as a pointer to its
  // parent.
  GObject parent_instance;
  gchar *name;
  gint count;
  gboolean enabled;
  gchar *secret_key;
  // NULL until the first write. Tests use that as proof that a refused Set never reached the
  // object, even where the stored value alone would not show it.
  GThread *setter_thread; // the thread that ran the last property write
  // Has to be set before the thing is asked to take the name "refused" and cleared before the
  // server goes away.
  PTZPortDBusServer *server; // borrowed: told of the names the thing refuses
  GObject *neighbour;        // borrowed: given the name "refused" when this one is named "pass-on"
};

// Defines test_thing_get_type and the parent class pointer that finalize uses, and expects
// test_thing_init and test_thing_class_init under exactly those names.
G_DEFINE_TYPE (TestThing, test_thing, G_TYPE_OBJECT)

enum { PROP_0, PROP_NAME, PROP_COUNT, PROP_ENABLED, PROP_SECRET_KEY, N_PROPS };

// Runs for a driver's g_object_set and for a Set arriving over the bus alike, so both follow the
// same rules for names.
static void test_thing_set_property (GObject *object, guint id, const GValue *value,
                                     GParamSpec *pspec)
{
  TestThing *self = TEST_THING (object);
  // Recorded before the switch, so a write that the thing then refuses still counts as having
  // reached it.
  self->setter_thread = g_thread_self ();
  switch (id) {
  case PROP_NAME:
    // The thing refuses one name, as a port refuses a value it cannot use.
    if (g_strcmp0 (g_value_get_string (value), "refused") == 0) {
      // A property setter returns nothing, so the refusal is reported to the server instead.
      // Leaving the switch here keeps the old name.
      ptz_port_dbus_server_refuse_write (self->server, "the thing takes no such name");
      break;
    }
    // Happens before this thing stores its own name, so the neighbour's refusal falls in the
    // middle of the Set being applied here.
    if (self->neighbour && g_strcmp0 (g_value_get_string (value), "pass-on") == 0)
      g_object_set (self->neighbour, "name", "refused", nullptr);
    g_free (self->name);
    self->name = g_value_dup_string (value);
    break;
  case PROP_COUNT:
    // No range check is needed: the object system validates the value against the 0 to 100 of the
    // property before it calls the setter.
    self->count = g_value_get_int (value);
    break;
  case PROP_ENABLED:
    self->enabled = g_value_get_boolean (value);
    break;
  case PROP_SECRET_KEY:
    g_free (self->secret_key);
    self->secret_key = g_value_dup_string (value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

static void test_thing_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  TestThing *self = TEST_THING (object);
  switch (id) {
  case PROP_NAME:
    g_value_set_string (value, self->name);
    break;
  case PROP_COUNT:
    g_value_set_int (value, self->count);
    break;
  case PROP_ENABLED:
    g_value_set_boolean (value, self->enabled);
    break;
  case PROP_SECRET_KEY:
    // The object itself lets the key be read. Only the interface description, which declares it
    // write-only, keeps it off the bus.
    g_value_set_string (value, self->secret_key);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

// Frees the two owned strings and then chains up. The server and the neighbour are borrowed, so
// they are not released here.
static void test_thing_finalize (GObject *object)
{
  TestThing *self = TEST_THING (object);
  g_free (self->name);
  g_free (self->secret_key);
  G_OBJECT_CLASS (test_thing_parent_class)->finalize (object);
}

static void test_thing_class_init (TestThingClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = test_thing_set_property;
  object_class->get_property = test_thing_get_property;
  object_class->finalize = test_thing_finalize;
  // The array is indexed by property id. Slot 0 stays NULL because GObject reserves id 0, and
  // g_object_class_install_properties expects that.
  static GParamSpec *props[N_PROPS];
  // Without explicit notification the object system announces every successful g_object_set, even
  // of an equal value. That two equal writes give one bus signal is therefore not this object's
  // doing.
  const auto flags = GParamFlags (G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  props[PROP_NAME] = g_param_spec_string ("name", "Name", "Name", "initial", flags);
  props[PROP_COUNT] = g_param_spec_int ("count", "Count", "Count", 0, 100, 7, flags);
  props[PROP_ENABLED] = g_param_spec_boolean ("enabled", "Enabled", "Enabled", FALSE, flags);
  // The bus knows this one as SecretKey, so the server has to turn the bus spelling into the
  // object's spelling to find it.
  props[PROP_SECRET_KEY]
      = g_param_spec_string ("secret_key", "Secret key", "Secret key", nullptr, flags);
  g_object_class_install_properties (object_class, N_PROPS, props);
}

// The defaults in the property specs are not applied on construction, because none has a construct
// flag, so they are repeated here. The other fields rely on GObject's zeroed instance memory:
// enabled is FALSE and the pointers are NULL.
static void test_thing_init (TestThing *self)
{
  self->name = g_strdup ("initial");
  self->count = 7;
}

namespace {

using ptztest::BusClient;
using ptztest::BusReply;

// Must equal the interface name inside kXml, since the calls below address properties by it.
constexpr const char *kInterface = "com.korvi.PTZ.Test.Thing";
// Two entries are special: SecretKey is write-only, and Missing has no counterpart in TestThing,
// so it passes the bus library's check and then fails in the server.
constexpr const char *kXml = R"(<node>
  <interface name="com.korvi.PTZ.Test.Thing">
    <property name="Name" type="s" access="readwrite"/>
    <property name="Count" type="i" access="readwrite"/>
    <property name="Enabled" type="b" access="readwrite"/>
    <property name="SecretKey" type="s" access="write"/>
    <property name="Missing" type="i" access="readwrite"/>
  </interface>
</node>)";

// What "Test.Thing0" becomes: the common prefix goes in front, and for the object path the dots
// turn into slashes.
constexpr const char *kBusName = "com.korvi.PTZ.Test.Thing0";
constexpr const char *kPath = "/com/korvi/PTZ/Test/Thing0";

// Gives each test one thing and one outside client. The server is made by the test itself, because
// many tests need another description, another name or a second server.
class DBusServer : public ::testing::Test {
protected:
  void SetUp () override
  {
    // Comes before any server is made: the server class takes its connection once, when it is
    // initialised, and its servers share it from then on.
    ptztest::PrivateBus::system ();
    thing = TEST_THING (g_object_new (TEST_TYPE_THING, nullptr));
    client = new BusClient (ptztest::PrivateBus::system ().address ());
  }
  void TearDown () override
  {
    delete client;
    g_object_unref (thing);
  }
  // The caller owns the result and must drop it before TearDown releases the thing, because the
  // server holds no reference to the object it publishes.
  PTZPortDBusServer *publish (const char *name)
  {
    return ptz_port_dbus_server_new (G_OBJECT (thing), kXml, name);
  }
  BusReply get (const char *property) const { return client->get (kBusName, kPath, kInterface, property); }
  BusReply set (const char *property, GVariant *value) const
  {
    return client->set (kBusName, kPath, kInterface, property, value);
  }

  TestThing *thing = nullptr;
  BusClient *client = nullptr;
  // Being a member, it is constructed before SetUp runs, so it also catches what is logged while
  // the first server is created.
  ptztest::SyslogCapture syslog;
};

TEST_F (DBusServer, PublishesUnderNamesMadeFromTheGivenName)
{
  struct Case {
    const char *name;
    const char *bus_name;
    const char *path;
  } cases[] = {
    { "Port.Remote.R0", "com.korvi.PTZ.Port.Remote.R0", "/com/korvi/PTZ/Port/Remote/R0" },
    { "Test", "com.korvi.PTZ.Test", "/com/korvi/PTZ/Test" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    PTZPortDBusServer *server = publish (c.name);
    EXPECT_STREQ (G_OBJECT_TYPE_NAME (server), "PTZPortDBusServer");
    // The server exposes the very object it was given, not a copy or a wrapper.
    EXPECT_EQ (server->object, G_OBJECT (thing));
    EXPECT_NE (server->registration_id, 0u);
    EXPECT_NE (server->owner_id, 0u);
    EXPECT_NE (PTZ_PORT_DBUS_SERVER_GET_CLASS (server)->connection, nullptr);
    // A bus name is acquired asynchronously, so the test has to wait for the owner before it calls
    // through the name.
    ASSERT_TRUE (client->wait_for_owner (c.bus_name));
    BusReply reply = client->get (c.bus_name, c.path, kInterface, "Count");
    ASSERT_TRUE (reply.ok ()) << reply.error_message;
    // Dropping the only reference unpublishes. The next check waits until the name has no owner,
    // so the following case starts clean.
    g_object_unref (server);
    EXPECT_TRUE (client->wait_for_owner (c.bus_name, false));
  }
  // Publication does not take a reference to the object.
  EXPECT_EQ (G_OBJECT (thing)->ref_count, 1u);
  EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
}

TEST_F (DBusServer, IntrospectionShowsTheFirstInterfaceAndItsChangeSignals)
{
  // Two interfaces in one description. Only the first is published; the second must not show up in
  // the introspection.
  const char *two = R"(<node>
    <interface name="com.korvi.PTZ.Test.Thing">
      <property name="Count" type="i" access="read"/>
      <property name="SecretKey" type="s" access="write"/>
    </interface>
    <interface name="com.korvi.PTZ.Test.Other">
      <property name="Name" type="s" access="read"/>
    </interface>
  </node>)";
  PTZPortDBusServer *server = ptz_port_dbus_server_new (G_OBJECT (thing), two, "Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  const std::string xml = client->introspect (kBusName, kPath);
  // The introspection text is parsed back instead of being compared as a string, so layout and the
  // standard interfaces in it do not matter.
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (xml.c_str (), nullptr);
  ASSERT_NE (node, nullptr) << xml;
  GDBusInterfaceInfo *iface = g_dbus_node_info_lookup_interface (node, kInterface);
  ASSERT_NE (iface, nullptr) << xml;
  EXPECT_EQ (g_dbus_node_info_lookup_interface (node, "com.korvi.PTZ.Test.Other"), nullptr);
  GDBusPropertyInfo *count = g_dbus_interface_info_lookup_property (iface, "Count");
  GDBusPropertyInfo *secret = g_dbus_interface_info_lookup_property (iface, "SecretKey");
  ASSERT_NE (count, nullptr);
  ASSERT_NE (secret, nullptr);
  EXPECT_STREQ (count->signature, "i");
  EXPECT_EQ (count->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
  EXPECT_STREQ (secret->signature, "s");
  EXPECT_EQ (secret->flags, G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
  // Readable properties tell their changes; write-only ones say they do not.
  constexpr const char *kEmits = "org.freedesktop.DBus.Property.EmitsChangedSignal";
  EXPECT_STREQ (g_dbus_annotation_info_lookup (count->annotations, kEmits), "true");
  EXPECT_STREQ (g_dbus_annotation_info_lookup (secret->annotations, kEmits), "false");
  // An empty member list may be NULL or hold just the terminator, and both forms are accepted.
  EXPECT_EQ (iface->methods == nullptr || iface->methods[0] == nullptr, true);
  EXPECT_EQ (iface->signals == nullptr || iface->signals[0] == nullptr, true);
  g_dbus_node_info_unref (node);
  g_object_unref (server);
}

TEST_F (DBusServer, GetAndSetRoundTripThroughTheObjectProperties)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));

  struct Case {
    const char *property;
    const char *written; // GVariant text
  } cases[] = {
    { "Name", "'hello world'" }, { "Name", "''" },      { "Count", "42" },
    { "Count", "0" },            { "Count", "100" },    { "Enabled", "true" },
    { "Enabled", "false" },
  };
  // The cases share one object and run in order, so the checks after the loop see the last value
  // written to each property: an empty name, 100 and false. The counts 0 and 100 are the two ends
  // of the allowed range.
  for (const auto &c : cases) {
    SCOPED_TRACE (std::string (c.property) + " = " + c.written);
    // Parsed without a type, "42" becomes a 32-bit integer, which matches the signature i of
    // Count.
    GVariant *value = g_variant_parse (nullptr, c.written, nullptr, nullptr, nullptr);
    ASSERT_NE (value, nullptr);
    BusReply reply = set (c.property, value);
    ASSERT_TRUE (reply.ok ()) << reply.error_name << ": " << reply.error_message;
    BusReply back = get (c.property);
    ASSERT_TRUE (back.ok ()) << back.error_message;
    GVariant *inner = back.unboxed ();
    // Printed without type annotations, so the text has the same form as the written column and
    // can be compared directly.
    gchar *text = g_variant_print (inner, FALSE);
    EXPECT_STREQ (text, c.written);
    g_free (text);
    g_variant_unref (inner);
  }
  EXPECT_STREQ (thing->name, "");
  EXPECT_EQ (thing->count, 100);
  EXPECT_FALSE (thing->enabled);

  // A driver's own write shows on the bus.
  g_object_set (thing, "count", 55, "name", "driver", nullptr);
  BusReply count = get ("Count");
  GVariant *inner = count.unboxed ();
  EXPECT_EQ (g_variant_get_int32 (inner), 55);
  g_variant_unref (inner);

  // A NULL string property reads as the empty string.
  g_object_set (thing, "name", nullptr, nullptr);
  BusReply name = get ("Name");
  inner = name.unboxed ();
  // D-Bus has no null string, so the server has to send something else for NULL.
  EXPECT_STREQ (g_variant_get_string (inner, nullptr), "");
  g_variant_unref (inner);
  g_object_unref (server);
}

TEST_F (DBusServer, GetAllGivesTheReadableBackedProperties)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  BusReply all = client->get_all (kBusName, kPath, kInterface);
  ASSERT_TRUE (all.ok ()) << all.error_message;
  gchar *text = g_variant_print (all.value, FALSE);
  // SecretKey is absent because it is write-only and Missing because the object has no such
  // property. The rest follow the order of kXml.
  EXPECT_STREQ (text, "({'Name': <'initial'>, 'Count': <7>, 'Enabled': <false>},)");
  g_free (text);
  g_object_unref (server);
}

TEST_F (DBusServer, WriteOnlyPropertyIsSetButNeverRead)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  BusReply written = set ("SecretKey", g_variant_new_string ("s3cr3t"));
  ASSERT_TRUE (written.ok ()) << written.error_message;
  // The stored value is checked on the object directly, since the bus offers no way to read it
  // back.
  EXPECT_STREQ (thing->secret_key, "s3cr3t");

  BusReply read = get ("SecretKey");
  EXPECT_FALSE (read.ok ());
  EXPECT_EQ (read.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  // The error must not leak the value it refuses to give.
  EXPECT_EQ (read.error_message.find ("s3cr3t"), std::string::npos);
  g_object_unref (server);
}

TEST_F (DBusServer, BusLibraryRefusesWhatTheDescriptionForbids)
{
  const char *read_only = R"(<node>
    <interface name="com.korvi.PTZ.Test.Thing">
      <property name="Count" type="i" access="read"/>
    </interface>
  </node>)";
  // Name exists on the thing but not in this description, so it must be as unreachable as a
  // property that does not exist at all.
  PTZPortDBusServer *server
      = ptz_port_dbus_server_new (G_OBJECT (thing), read_only, "Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  struct Case {
    const char *what;
    const char *property;
    GVariant *value; // NULL: a Get
  } cases[] = {
    { "unknown property", "Nothing", nullptr },
    { "set of a read-only property", "Count", g_variant_new_int32 (3) },
    { "set of an undeclared property", "Name", g_variant_new_string ("x") },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.what);
    BusReply reply = c.value ? set (c.property, c.value) : get (c.property);
    EXPECT_FALSE (reply.ok ());
    EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs") << reply.error_message;
  }
  EXPECT_EQ (thing->count, 7);
  EXPECT_STREQ (thing->name, "initial");
  // Still NULL, so none of these calls got as far as the object's setter.
  EXPECT_EQ (thing->setter_thread, nullptr);
  g_object_unref (server);
}

TEST_F (DBusServer, SetOfTheWrongTypeIsRefusedByTheBusLibrary)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  // The text looks like a number, but its type is s where Count is declared i. No conversion is
  // attempted, and the count stays 7.
  BusReply reply = set ("Count", g_variant_new_string ("12"));
  EXPECT_FALSE (reply.ok ());
  EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ (thing->count, 7);
  g_object_unref (server);
}

TEST_F (DBusServer, OutOfRangeSetIsInvalidArgsAndTheObjectKeepsItsValue)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  // GObject logs a message of its own for a value outside the range. An empty capture shows that
  // the server refused first, and did so with a reply the caller can understand.
  ptztest::GLibLogCapture glib_log;
  // The nearest value on each side of 0 to 100, and one far beyond it.
  for (gint32 refused : { 101, -1, 80000 }) {
    SCOPED_TRACE (refused);
    glib_log.clear ();
    BusReply reply = set ("Count", g_variant_new_int32 (refused));
    EXPECT_FALSE (reply.ok ());
    EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ (reply.error_message,
               "Count " + std::to_string (refused) + " is out of range (0 to 100)");
    EXPECT_EQ (thing->count, 7);
    EXPECT_TRUE (glib_log.messages ().empty ()); // checked before the object system sees it
    BusReply back = get ("Count");
    GVariant *inner = back.unboxed ();
    EXPECT_EQ (g_variant_get_int32 (inner), 7);
    g_variant_unref (inner);
  }
  g_object_unref (server);
}

TEST_F (DBusServer, WriteTheObjectRefusesIsInvalidArgs)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  // The thing can only refuse through a server it knows, so the link is made after publication and
  // before the first Set.
  thing->server = server;
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  BusReply reply = set ("Name", g_variant_new_string ("refused"));
  EXPECT_FALSE (reply.ok ());
  EXPECT_EQ (reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  // The reply joins the property name and the reason that the thing passed to
  // ptz_port_dbus_server_refuse_write.
  EXPECT_EQ (reply.error_message, "Name refused: the thing takes no such name");
  EXPECT_STREQ (thing->name, "initial");

  // The refusal belongs to that one Set: a driver's own refused write
  // changes nothing on the bus, and the next Set succeeds.
  g_object_set (thing, "name", "refused", nullptr);
  // Would fail if the refusal of the driver's write just above were kept and charged to the next
  // Set.
  BusReply next = set ("Name", g_variant_new_string ("accepted"));
  EXPECT_TRUE (next.ok ()) << next.error_message;
  EXPECT_STREQ (thing->name, "accepted");
  // The pointer is borrowed, so it is cleared before the server is released.
  thing->server = nullptr;
  g_object_unref (server);
}

TEST_F (DBusServer, ARefusalReachesOnlyTheSetOfItsOwnServer)
{
  // Two ports in one process: while the first applies a Set, the second
  // refuses a write of its own, which the first's caller never sees.
  PTZPortDBusServer *server = publish ("Test.Thing0");
  TestThing *other = TEST_THING (g_object_new (TEST_TYPE_THING, nullptr));
  PTZPortDBusServer *other_server = ptz_port_dbus_server_new (G_OBJECT (other), kXml, "Test.Thing1");
  thing->server = server;
  other->server = other_server;
  // Setting "pass-on" on the thing makes its setter write "refused" to the other one, so the
  // second server gets a refusal while the first is still handling its call.
  thing->neighbour = G_OBJECT (other);
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  BusReply reply = set ("Name", g_variant_new_string ("pass-on"));
  // The caller of the first server sees success, because the refusal was reported to the other
  // server. Both names confirm it: one changed, the other kept "initial".
  EXPECT_TRUE (reply.ok ()) << reply.error_message;
  EXPECT_STREQ (thing->name, "pass-on");
  EXPECT_STREQ (other->name, "initial");
  // The same refusal asked for directly does reach the caller, so the silence above is not due to
  // a refusal that never works.
  BusReply refused = client->set ("com.korvi.PTZ.Test.Thing1", "/com/korvi/PTZ/Test/Thing1",
                                  kInterface, "Name", g_variant_new_string ("refused"));
  EXPECT_EQ (refused.error_message, "Name refused: the thing takes no such name");
  // All borrowed links are cut before either server or the other thing is released.
  thing->neighbour = nullptr;
  thing->server = nullptr;
  other->server = nullptr;
  g_object_unref (other_server);
  g_object_unref (other);
  g_object_unref (server);
}

TEST_F (DBusServer, EveryChangeOfAReadablePropertyEmitsPropertiesChanged)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  // Subscribed before the first change, because signals sent earlier would be missed.
  ptztest::ChangeWatch watch (client->connection (), kPath);
  // A Get makes sure the subscription has reached the bus.
  ASSERT_TRUE (get ("Count").ok ());

  ASSERT_TRUE (set ("Count", g_variant_new_int32 (42)).ok ());
  ASSERT_TRUE (set ("Count", g_variant_new_int32 (42)).ok ()); // no change, no signal
  // A driver's writes go through no bus call, yet each must be announced just like a Set from a
  // client.
  g_object_set (thing, "name", "driver", nullptr);
  g_object_set (thing, "enabled", TRUE, nullptr);
  g_object_set (thing, "count", 43, nullptr);
  // Made last, so a signal for it would come after the four expected ones. Announcing it would
  // give away a value that cannot be read.
  ASSERT_TRUE (set ("SecretKey", g_variant_new_string ("hidden")).ok ()); // write-only
  const std::string prefix = "('com.korvi.PTZ.Test.Thing', {";
  // One signal per change, in the order of the changes. Each carries the new value itself, so the
  // closing list of invalidated properties is empty.
  EXPECT_EQ (watch.after (4), (std::vector<std::string> {
                                  prefix + "'Count': <42>}, [])",
                                  prefix + "'Name': <'driver'>}, [])",
                                  prefix + "'Enabled': <true>}, [])",
                                  prefix + "'Count': <43>}, [])",
                              }));
  g_object_unref (server);
}

TEST_F (DBusServer, DescribedPropertyTheObjectLacksIsInvalidArgs)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  // The description declares Missing, so the bus library passes the call on and the server has to
  // find out that the object lacks it.
  BusReply read = get ("Missing");
  EXPECT_FALSE (read.ok ());
  EXPECT_EQ (read.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ (read.error_message, "No property with name Missing");

  BusReply written = set ("Missing", g_variant_new_int32 (1));
  EXPECT_FALSE (written.ok ());
  EXPECT_EQ (written.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ (written.error_message, "No property with name Missing");
  EXPECT_EQ (thing->setter_thread, nullptr);
  // A client's bad request is answered on the bus only and leaves no trace in the system log.
  EXPECT_TRUE (syslog.lines ().empty ()) << syslog.dump ();
  g_object_unref (server);
}

TEST_F (DBusServer, SecondServerWithTheSameNameStaysUnpublished)
{
  PTZPortDBusServer *first = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  TestThing *other = TEST_THING (g_object_new (TEST_TYPE_THING, nullptr));
  // Both servers use the class's one connection, and the same name gives the same object path, so
  // the second registration collides with the first.
  PTZPortDBusServer *second = ptz_port_dbus_server_new (G_OBJECT (other), kXml, "Test.Thing0");
  EXPECT_EQ (second->registration_id, 0u);
  // After a failed registration no name is requested either, so there is never a name without an
  // object behind it.
  EXPECT_EQ (second->owner_id, 0u);
  EXPECT_NE (second->node_info, nullptr);
  ASSERT_EQ (syslog.lines ().size (), 1u) << syslog.dump ();
  EXPECT_EQ (syslog.lines ()[0].priority, LOG_ERR);
  EXPECT_EQ (syslog.lines ()[0].text,
             std::string ("Could not register object ") + kPath
                 + ". An object is already exported for the interface " + kInterface + " at "
                 + kPath);

  // Releasing the server that failed must not take down the registration or the name of the one
  // that succeeded. The Set that follows shows that the first still serves its own thing.
  g_object_unref (second);
  g_object_unref (other);
  BusReply reply = set ("Count", g_variant_new_int32 (9));
  ASSERT_TRUE (reply.ok ()) << reply.error_message;
  EXPECT_EQ (thing->count, 9);
  EXPECT_TRUE (client->wait_for_owner (kBusName));
  g_object_unref (first);
}

TEST_F (DBusServer, DisposeTwiceUnpublishesOnce)
{
  PTZPortDBusServer *server = publish ("Test.Thing0");
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  // Runs dispose while the test still holds its reference, so the cleared fields can be inspected.
  g_object_run_dispose (G_OBJECT (server));
  EXPECT_EQ (server->registration_id, 0u);
  EXPECT_EQ (server->owner_id, 0u);
  EXPECT_EQ (server->node_info, nullptr);
  // The object pointer is borrowed and is not reset by dispose, unlike the registration, the name
  // and the parsed description.
  EXPECT_EQ (server->object, G_OBJECT (thing));
  // GObject allows dispose to run more than once, so the second pass must find nothing left to
  // undo. The final g_object_unref leads to yet another one.
  g_object_run_dispose (G_OBJECT (server));
  EXPECT_EQ (server->node_info, nullptr);

  EXPECT_TRUE (client->wait_for_owner (kBusName, false));
  // The object path is gone from the library's connection as well.
  GDBusConnection *shared = PTZ_PORT_DBUS_SERVER_GET_CLASS (server)->connection;
  const gchar *unique = g_dbus_connection_get_unique_name (shared);
  // The well-known name is gone, so the connection is addressed by its unique name. The failure
  // then shows that the object path was unregistered too, not just the name.
  BusReply reply = client->get (unique, kPath, kInterface, "Count");
  EXPECT_FALSE (reply.ok ());
  EXPECT_EQ (thing->setter_thread, nullptr);
  g_object_unref (server);
}

TEST_F (DBusServer, HandlersRunInTheCreatingThreadsContext)
{
  // Shared between the two threads: one flag says the server exists, the other ends the serving
  // loop.
  std::atomic<bool> published { false }, stop { false };
  GThread *server_thread = nullptr;
  std::thread runner ([&] {
    GMainContext *context = g_main_context_new ();
    // Must precede publish: GDBus delivers calls in the context that is the thread's default when
    // the object is registered.
    g_main_context_push_thread_default (context);
    server_thread = g_thread_self ();
    PTZPortDBusServer *server = publish ("Test.Thing0");
    published = true;
    // Iterates without blocking, so the loop notices the stop flag within about a millisecond even
    // when no call arrives.
    while (!stop)
      g_main_context_iteration (context, FALSE), g_usleep (1000);
    // Released in the thread that created it and while its context is still the default one.
    g_object_unref (server);
    g_main_context_pop_thread_default (context);
    g_main_context_unref (context);
  });
  while (!published)
    g_usleep (1000);
  ASSERT_TRUE (client->wait_for_owner (kBusName));
  BusReply reply = set ("Count", g_variant_new_int32 (64));
  EXPECT_TRUE (reply.ok ()) << reply.error_message;
  stop = true;
  // After the join the thing can be read without a race, since no other thread serves it any
  // longer.
  runner.join ();
  EXPECT_EQ (thing->count, 64);
  EXPECT_EQ (thing->setter_thread, server_thread);
  // The Set was sent from this thread but applied in the runner, so the setter did not run in the
  // caller's thread.
  EXPECT_NE (thing->setter_thread, g_thread_self ());
}

TEST_F (DBusServer, DescriptionWithoutAnInterfaceIsReportedAndLeftUnpublished)
{
  ptztest::GLibLogCapture glib_log;
  struct Case {
    const char *xml;
    const char *name;
  } cases[] = {
    { "<node/>", "Test.Thing0" },
    { "<node><interface", "Test.Thing0" },
    { kXml, "Bad..Name" },
    { kXml, "Test.9x" },
  };
  // Two bad descriptions, one with no interface and one that is not well-formed XML, then two
  // names that are no valid bus names: one with an empty element and one with an element that
  // starts with a digit.
  for (const auto &c : cases) {
    SCOPED_TRACE (std::string (c.xml) + " " + c.name);
    glib_log.clear ();
    PTZPortDBusServer *server = ptz_port_dbus_server_new (G_OBJECT (thing), c.xml, c.name);
    // Bad content still gives an object, only an unpublished one with both ids at 0, so the caller
    // can release it as usual.
    ASSERT_NE (server, nullptr);
    EXPECT_EQ (server->registration_id, 0u);
    EXPECT_EQ (server->owner_id, 0u);
    EXPECT_EQ (glib_log.criticals ("ptz_port_dbus_server_new: "), 1u);
    g_object_unref (server);
  }
  glib_log.clear ();
  // A NULL argument breaks the precondition, so here nothing is created and NULL comes back. The
  // two calls together log the two criticals counted below.
  EXPECT_EQ (ptz_port_dbus_server_new (nullptr, kXml, "Test"), nullptr);
  EXPECT_EQ (ptz_port_dbus_server_new (G_OBJECT (thing), kXml, nullptr), nullptr);
  EXPECT_EQ (glib_log.criticals ("G_IS_OBJECT (object) && xml != NULL && name != NULL"), 2u);
}

// Without a system bus: one bus error for the whole process, and servers
// that publish nothing.  Only meaningful in a process of its own, which is
// how the suite runs every test.
TEST (DBusServerWithoutBus, OneBusErrorPerProcess)
{
  // The class connects only when it is initialised. Once that has happened in this process,
  // changing the address would have no effect.
  if (g_type_class_peek (PTZ_TYPE_PORT_DBUS_SERVER) != nullptr)
    GTEST_SKIP () << "the server class is already initialised in this process";
  ptztest::TempDir dir;
  // The path lies in a fresh directory and nothing listens there, so connecting fails. The
  // variable has to be set before the first server initialises the class.
  ptztest::ScopedEnv address ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file ("no-socket"));
  ptztest::SyslogCapture syslog;
  TestThing *thing = TEST_THING (g_object_new (TEST_TYPE_THING, nullptr));
  PTZPortDBusServer *first = ptz_port_dbus_server_new (G_OBJECT (thing), kXml, "Test.Thing0");
  // A second server finds the class already initialised without a connection, so the connection is
  // not tried again and no second error is logged.
  PTZPortDBusServer *second = ptz_port_dbus_server_new (G_OBJECT (thing), kXml, "Test.Thing1");
  EXPECT_EQ (PTZ_PORT_DBUS_SERVER_GET_CLASS (first)->connection, nullptr);
  for (PTZPortDBusServer *server : { first, second }) {
    EXPECT_EQ (server->registration_id, 0u);
    EXPECT_EQ (server->owner_id, 0u);
    // The description is parsed whether or not there is a bus, so dispose still has something to
    // free.
    EXPECT_NE (server->node_info, nullptr);
    g_object_run_dispose (G_OBJECT (server));
    EXPECT_EQ (server->node_info, nullptr);
  }
  ASSERT_EQ (syslog.lines ().size (), 1u) << syslog.dump ();
  EXPECT_EQ (syslog.lines ()[0].priority, LOG_ERR);
  const std::string prefix = "ptz_port_dbus_server_class_init: Bus error! ";
  // A match at position 0 means that the line starts with the prefix. The size check below then
  // requires some reason after it.
  EXPECT_EQ (syslog.lines ()[0].text.rfind (prefix, 0), 0u) << syslog.dump ();
  EXPECT_GT (syslog.lines ()[0].text.size (), prefix.size ());
  g_object_unref (first);
  g_object_unref (second);
  g_object_unref (thing);
}

// The shipped bus policy, on a bus configured like a stock system bus:
// everyone may connect and call the bus driver, nobody may own names or
// send method calls unless a policy says so.
constexpr const char *kStockSystemPolicy = R"(
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
)";

// The policy in the source tree is tested directly here; DBusPolicyFile checks that the installed
// copy is identical.
const std::string kPolicyFile = PTZ_TEST_SOURCE_DIR "/data/dbus/com.korvi.PTZ.conf";
// Serves as both the user id and the group id of the unprivileged client.
constexpr uid_t kNobody = 65534;

// The defaults describe a tool that never started: exited_zero stays false and only err is filled
// in.
struct ToolRun {
  bool exited_zero = false;
  std::string out;
  std::string err;
};

// Runs gdbus as the unprivileged user against the system bus of this
// process, while this thread's context keeps serving the bus.
ToolRun gdbus_as_nobody (const std::vector<std::string> &arguments)
{
  // setpriv drops the user, the group and the supplementary groups before it starts gdbus, which
  // takes root. The bus judges the client by the identity it connects with, so a change inside
  // this process would not do.
  std::vector<std::string> argv_text = { "setpriv",
                                         "--reuid=" + std::to_string (kNobody),
                                         "--regid=" + std::to_string (kNobody),
                                         "--clear-groups",
                                         "gdbus",
                                         "call",
                                         "--system" };
  argv_text.insert (argv_text.end (), arguments.begin (), arguments.end ());
  // Holds pointers into argv_text, which therefore must not change or go away until the tool has
  // finished. The list ends with NULL, as the spawn call requires.
  std::vector<char *> argv;
  for (auto &a : argv_text)
    argv.push_back (a.data ());
  argv.push_back (nullptr);

  ToolRun run;
  std::atomic<bool> done { false };
  // The spawn blocks until gdbus exits, and gdbus waits for a reply that is served from this
  // thread. Spawning here directly would leave both waiting, so the call moves to a helper thread.
  std::thread runner ([&] {
    gchar *out = nullptr, *err = nullptr;
    gint status = -1;
    GError *error = nullptr;
    // The environment argument is NULL, so the child inherits DBUS_SYSTEM_BUS_ADDRESS and its
    // --system option leads to the test bus.
    if (g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out, &err, &status, &error)) {
      run.exited_zero = g_spawn_check_wait_status (status, nullptr);
      run.out = out ? out : "";
      run.err = err ? err : "";
    } else {
      run.err = error->message;
      g_error_free (error);
    }
    g_free (out);
    g_free (err);
    // Set last, once the results are stored and the buffers are freed.
    done = true;
  });
  while (!done) {
    // Handles everything pending in the default context, where the server was created, before
    // sleeping for a millisecond.
    while (g_main_context_iteration (nullptr, FALSE)) {
    }
    g_usleep (1000);
  }
  runner.join ();
  return run;
}

// Runs the server on a bus with the stock rules plus the shipped policy file. It cannot share a
// process with the DBusServer tests, because the server class stays on its first bus.
class DBusPolicy : public ::testing::Test {
protected:
  void SetUp () override
  {
    if (geteuid () != 0)
      GTEST_SKIP () << "the policy test runs clients under other users, which needs root";
    if (g_type_class_peek (PTZ_TYPE_PORT_DBUS_SERVER) != nullptr)
      GTEST_SKIP () << "the server class is already connected to another bus in this process";
    // The bus stays up until the process exits, like the library's connection to it.
    static ptztest::PrivateBus *bus = [] {
      // Built once per process: the initialiser of a static local runs only for the first test
      // that gets this far.
      auto *b = new ptztest::PrivateBus (std::string (kStockSystemPolicy) + "  <include>"
                                             + kPolicyFile + "</include>\n",
                                         false);
      // Both the server class and the spawned gdbus find the bus through this variable, so it is
      // set before the server below is made.
      setenv ("DBUS_SYSTEM_BUS_ADDRESS", b->address ().c_str (), 1);
      atexit ([] { delete bus; });
      return b;
    }();
    thing = TEST_THING (g_object_new (TEST_TYPE_THING, nullptr));
    server = ptz_port_dbus_server_new (G_OBJECT (thing), kXml, "Test.Thing0");
    client = new BusClient (bus->address ());
    // With this policy in force, getting the name already shows that root may own it.
    ASSERT_TRUE (client->wait_for_owner (kBusName));
  }
  // Also runs when SetUp has skipped the test, in which case the pointers are still NULL.
  void TearDown () override
  {
    delete client;
    if (server)
      g_object_unref (server);
    if (thing)
      g_object_unref (thing);
  }

  TestThing *thing = nullptr;
  PTZPortDBusServer *server = nullptr;
  BusClient *client = nullptr;
};

TEST_F (DBusPolicy, UnprivilegedPeerMayReadButNeitherWriteNorOwn)
{
  // A caller may address the connection directly instead of using the port's name, and the policy
  // must refuse that route as well.
  const std::string unique
      = g_dbus_connection_get_unique_name (PTZ_PORT_DBUS_SERVER_GET_CLASS (server)->connection);
  const std::string properties = "org.freedesktop.DBus.Properties.";
  struct Case {
    const char *what;
    std::vector<std::string> arguments;
    // When true the tool must exit with zero and the text is looked for in its output; otherwise
    // it must fail and the text is looked for in its error output.
    bool allowed;
    std::string output; // the reply when allowed, part of the error otherwise
  } cases[] = {
    { "Get of a readable property",
      { "--dest", kBusName, "--object-path", kPath, "--method", properties + "Get", kInterface,
        "Count" },
      true, "(<7>,)\n" },
    { "GetAll",
      { "--dest", kBusName, "--object-path", kPath, "--method", properties + "GetAll",
        kInterface },
      true, "({'Name': <'initial'>, 'Count': <7>, 'Enabled': <false>},)\n" },
    { "Introspect",
      { "--dest", kBusName, "--object-path", kPath, "--method",
        "org.freedesktop.DBus.Introspectable.Introspect" },
      true, std::string ("<interface name=\"") + kInterface },
    { "Set of a readable property",
      { "--dest", kBusName, "--object-path", kPath, "--method", properties + "Set", kInterface,
        "Count", "<42>" },
      false, "org.freedesktop.DBus.Error.AccessDenied" },
    { "Set of a write-only property",
      { "--dest", kBusName, "--object-path", kPath, "--method", properties + "Set", kInterface,
        "SecretKey", "<'mine'>" },
      false, "org.freedesktop.DBus.Error.AccessDenied" },
    { "Set through the unique name",
      { "--dest", unique, "--object-path", kPath, "--method", properties + "Set", kInterface,
        "Count", "<42>" },
      false, "org.freedesktop.DBus.Error.AccessDenied" },
    { "owning a port name",
      { "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
        "org.freedesktop.DBus.RequestName", "com.korvi.PTZ.Port.Serial.Ser9", "0" },
      false, "org.freedesktop.DBus.Error.AccessDenied" },
  };
  // Covers reading, writing and owning in one list, each through a separate gdbus process with its
  // own connection.
  for (const auto &c : cases) {
    SCOPED_TRACE (c.what);
    ToolRun run = gdbus_as_nobody (c.arguments);
    EXPECT_EQ (run.exited_zero, c.allowed) << run.out << run.err;
    if (c.allowed)
      EXPECT_NE (run.out.find (c.output), std::string::npos) << run.out << run.err;
    else
      EXPECT_NE (run.err.find (c.output), std::string::npos) << run.err;
  }
  EXPECT_EQ (thing->count, 7);
  EXPECT_EQ (thing->secret_key, nullptr);
  // The calls were stopped by the bus itself: the setter never ran, so the unchanged values are
  // not merely the result of a later refusal by the server.
  EXPECT_EQ (thing->setter_thread, nullptr);
  EXPECT_TRUE (client->wait_for_owner ("com.korvi.PTZ.Port.Serial.Ser9", false, 0));
}

TEST_F (DBusPolicy, RootMayWriteAndOwn)
{
  // The same Set that is denied to the unprivileged user. The client connection belongs to this
  // process, which SetUp has required to be root.
  BusReply reply = client->set (kBusName, kPath, kInterface, "Count", g_variant_new_int32 (42));
  ASSERT_TRUE (reply.ok ()) << reply.error_name << ": " << reply.error_message;
  EXPECT_EQ (thing->count, 42);
  BusReply owned = client->call ("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName",
                                 g_variant_new ("(su)", "com.korvi.PTZ.Port.Serial.Ser9", 0u));
  // A successful reply does not yet mean ownership, since RequestName reports the outcome in its
  // result code, which is read next.
  ASSERT_TRUE (owned.ok ()) << owned.error_message;
  guint32 result = 0;
  g_variant_get (owned.value, "(u)", &result);
  EXPECT_EQ (result, 1u); // the primary owner
}

TEST (DBusPolicyFile, InstalledIntoTheSystemBusConfigurationDirectory)
{
  // Installs into a temporary prefix, so the check leaves the real system alone.
  ptztest::TempDir prefix;
  const std::string command = "cmake --install '" PTZ_TEST_BINARY_DIR "' --prefix '"
                              + prefix.path () + "' > /dev/null";
  ASSERT_EQ (system (command.c_str ()), 0);
  // The path is relative to the prefix. A file installed anywhere else would leave the ports
  // without the rules tested above.
  const std::string installed = prefix.file ("share/dbus-1/system.d/com.korvi.PTZ.conf");
  ASSERT_TRUE (g_file_test (installed.c_str (), G_FILE_TEST_IS_REGULAR)) << installed;
  // Compares contents with the source file, so what the policy tests show also holds for the
  // installed copy.
  EXPECT_EQ (ptztest::read_file (installed), ptztest::read_file (kPolicyFile));
}

} // namespace
