// The common PTZ library layer: serialisation, settings, parameters,
// name conversion and enumerations.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "deadline.h"
#include "failing_thread_create.h"
#include "descriptors.h"
#include "ptz_log_limited.h"
#include "ptzmirel_common.h"
#include "scripted_peer.h"
#include "syslog_capture.h"
#include "temp_dir.h"

// A forked child's copies of what the parent's threads owned are not
// leaks; LeakSanitizer skips its exit check in such a child.
bool forked_child = false;
// LeakSanitizer looks this hook up by its C name and skips its leak check when it returns nonzero.
// It therefore needs C linkage and must stay outside the unnamed namespace. The flag is read at
// exit, so a child has to set forked_child before it calls exit.
extern "C" int __lsan_is_turned_off ()
{
  return forked_child;
}

namespace {

TEST (Serialize, ValuesAreBigEndianAndReadersMirrorWriters)
{
  GArray *array = ptz_serialize_create_array ();
  // One byte per element makes array->len a byte count, which is what the offset is compared with
  // further down.
  EXPECT_EQ (g_array_get_element_size (array), 1u);
  ptz_serialize_32bit (array, 0x01020304);
  ptz_serialize_32bit (array, -2);
  ptz_serialize_string (array, "ab");
  ptz_serialize_string (array, "");
  ptz_serialize_string (array, nullptr);
  // The 22 bytes split as follows: two integers of 4 bytes, -2 being ff ff ff fe in two's
  // complement; "ab" as length 2 plus 61 62, without a terminator; the empty string as length 0;
  // and the null string as length -1 (ff ff ff ff). The different lengths are what keep null and
  // empty apart when read back.
  EXPECT_EQ (ptztest::to_hex (array->data, array->len),
             "01 02 03 04 ff ff ff fe 00 00 00 02 61 62 00 00 00 00 ff ff ff ff");

  guint offset = 0;
  EXPECT_EQ (ptz_deserialize_32bit (array, &offset), 0x01020304);
  EXPECT_EQ (ptz_deserialize_32bit (array, &offset), -2);
  // The strings handed back belong to the caller, hence the g_free calls at the end. The third one
  // is null and needs none.
  gchar *ab = ptz_deserialize_string (array, &offset);
  gchar *empty = ptz_deserialize_string (array, &offset);
  gchar *null = ptz_deserialize_string (array, &offset);
  EXPECT_STREQ (ab, "ab");
  EXPECT_STREQ (empty, "");
  EXPECT_EQ (null, nullptr);
  // Reading exactly up to the end, here offset 22, is not a failure; that takes one more read.
  EXPECT_EQ (offset, array->len);
  EXPECT_FALSE (ptz_deserialize_failed (offset));

  // Past the end: nothing is read and the failure sticks.
  EXPECT_EQ (ptz_deserialize_32bit (array, &offset), 0);
  // The failure is kept in the offset itself, so a reader can make several calls and check once at
  // the end. The check is needed because 0 and null are also valid values, as the null string
  // above shows.
  EXPECT_TRUE (ptz_deserialize_failed (offset));
  EXPECT_EQ (ptz_deserialize_string (array, &offset), nullptr);
  EXPECT_TRUE (ptz_deserialize_failed (offset));
  g_free (ab);
  g_free (empty);
  g_array_unref (array);
}

TEST (CamelCase2uscore, ConvertsTheBusNames)
{
  // A run of capitals counts as one word: in FlowControlRTSCTS an underscore goes before the R
  // that follows a small letter, and none goes inside RTSCTS.
  const std::pair<const char *, const char *> cases[] = {
    { "AuthKey", "auth_key" },
    { "ServerAddr", "server_addr" },
    { "AutoConf", "auto_conf" },
    { "Port", "port" },
    { "PortMode", "port_mode" },
    { "BaudRate", "baud_rate" },
    { "DataBits", "data_bits" },
    { "StopBits", "stop_bits" },
    { "FlowControlRTSCTS", "flow_control_rtscts" },
    { "FlowControlXONXOFF", "flow_control_xonxoff" },
    { "Termination", "termination" },
    { "TerminationDepr", "termination_depr" },
    { "Bias", "bias" },
    { "BiasDepr", "bias_depr" },
    { "Parity", "parity" },
    { "PtzServerEnabled", "ptz_server_enabled" },
  };
  for (const auto &[bus, object] : cases)
    EXPECT_STREQ (CamelCase2uscore (bus), object) << bus;
  // This compares the two pointers, not the text, so a fresh copy per call would fail here. It is
  // also why the loop above frees nothing.
  EXPECT_EQ (CamelCase2uscore ("BaudRate"), CamelCase2uscore ("BaudRate")); // interned
}

TEST (Enums, ParityAndPortModeNames)
{
  // The class reference keeps the value table alive during the lookups, so it is released after
  // the last one.
  GEnumClass *parity = G_ENUM_CLASS (g_type_class_ref (ptz_parity_get_type ()));
  const char *parities[] = { "None", "Even", "Odd", "Mark", "Space" };
  for (int value = 0; value < 5; ++value) {
    EXPECT_STREQ (g_enum_get_value (parity, value)->value_name, parities[value]);
    EXPECT_EQ (g_enum_get_value_by_name (parity, parities[value])->value, value);
  }
  g_type_class_unref (parity);

  GEnumClass *mode = G_ENUM_CLASS (g_type_class_ref (ptz_port_mode_get_type ()));
  // The null entry keeps the array index equal to the enum value. Port modes start at 1, and 0 has
  // neither a value entry nor the name "None", unlike parity, where 0 is "None".
  const char *modes[] = { nullptr, "RS485", "RS485_4", "RS422", "RS232" };
  EXPECT_EQ (g_enum_get_value (mode, 0), nullptr);
  EXPECT_EQ (g_enum_get_value_by_name (mode, "None"), nullptr);
  for (int value = 1; value < 5; ++value)
    EXPECT_EQ (g_enum_get_value_by_name (mode, modes[value])->value, value);
  g_type_class_unref (mode);
}

TEST (Settings, ReadsGroupsAndFallsBackWhenUnset)
{
  ptztest::TempStores stores;
  stores.write_settings ("[Serial.Ser1]\nBaudRate=19200\nParity=Even\nTermination=yes\n"
                         "[RemotePort.R0]\nHost=camera.local\nPort=6000\nAutoConf=false\n");
  gchar *host = ptz_settings_get_custom_string ("RemotePort.R0", "Host");
  EXPECT_STREQ (host, "camera.local");
  g_free (host);
  gint port = 0;
  EXPECT_TRUE (ptz_settings_get_custom_int ("RemotePort.R0", "Port", &port));
  EXPECT_EQ (port, 6000);
  // The variable starts with the opposite of the expected value, so a getter that reports success
  // without storing anything is caught. The boolean checks below do the same.
  gboolean auto_conf = TRUE;
  EXPECT_TRUE (ptz_settings_get_custom_boolean ("RemotePort.R0", "AutoConf", &auto_conf));
  EXPECT_FALSE (auto_conf);

  gint baud = 0;
  // The indexed getters join prefix and number into the group name: "Serial.Ser" and 1 read
  // [Serial.Ser1].
  EXPECT_TRUE (ptz_settings_get_int ("Serial.Ser", 1, "BaudRate", &baud));
  EXPECT_EQ (baud, 19200);
  gchar *parity = ptz_settings_get_string ("Serial.Ser", 1, "Parity");
  EXPECT_STREQ (parity, "Even");
  g_free (parity);
  gboolean termination = FALSE;
  EXPECT_TRUE (ptz_settings_get_boolean ("Serial.Ser", 1, "Termination", &termination));
  EXPECT_TRUE (termination);

  gint untouched = 42;
  // Group Serial.Ser0 does not exist, and Parity in Serial.Ser1 holds "Even". Both reads return
  // false and leave 42 in place, so a caller can preset its default and ignore the result.
  EXPECT_FALSE (ptz_settings_get_int ("Serial.Ser", 0, "BaudRate", &untouched));
  EXPECT_FALSE (ptz_settings_get_int ("Serial.Ser", 1, "Parity", &untouched)); // not a number
  EXPECT_EQ (untouched, 42);
  EXPECT_EQ (ptz_settings_get_string ("Serial.Ser", 1, "Missing"), nullptr);
}

TEST (Settings, MissingFileIsSilentCorruptFileWarnsOnce)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  // No settings file has been written yet, so the lookup yields null and must log nothing: a
  // missing file is a normal state.
  EXPECT_EQ (ptz_settings_get_custom_string ("Serial.Ser1", "Parity"), nullptr);
  EXPECT_TRUE (log.lines ().empty ());

  stores.write_settings ("this is [not an ini file\n\x01\x02");
  EXPECT_EQ (ptz_settings_get_custom_string ("Serial.Ser1", "Parity"), nullptr);
  gint value = 0;
  EXPECT_FALSE (ptz_settings_get_custom_int ("Serial.Ser1", "BaudRate", &value));
  // Two reads through different getters met the same bad file, yet one warning is expected: the
  // warning belongs to the file, not to the lookup.
  EXPECT_EQ (log.count_containing ("settings file"), 1u) << log.dump ();
  EXPECT_EQ (log.lines ().at (0).priority, LOG_WARNING);
}

TEST (ShellSettings, ParsesAssignmentsWithoutRunningThem)
{
  ptztest::TempStores stores;
  // The file that the command substitution in SERIAL2_MODE would create if a shell evaluated the
  // text.
  const std::string marker = stores.dir ().file ("ran");
  stores.write_shell ("# serial settings\n"
                      "SERIAL1_MODE=RS422\n"
                      "export SERIAL1_BIAS=\"yes\"\n"
                      "SERIAL0_MODE='RS232'\n"
                      "SERIAL2_MODE=$(touch "
                      + marker
                      + ")\n"
                        "SERIAL1_TERMINATION=no # comment\n"
                        "SERIAL1_MODE=RS485\n");
  // The key is a printf format: with 1 it becomes SERIAL1_MODE, which the text assigns twice,
  // first RS422 and then RS485.
  gchar *mode = ptz_settings_shell_get_string ("SERIAL%d_MODE", 1);
  EXPECT_STREQ (mode, "RS485"); // last assignment wins
  g_free (mode);
  mode = ptz_settings_shell_get_string ("SERIAL%d_MODE", 0);
  EXPECT_STREQ (mode, "RS232");
  g_free (mode);
  gboolean bias = FALSE, termination = TRUE;
  EXPECT_TRUE (ptz_settings_shell_get_boolean (&bias, "SERIAL%d_BIAS", 1));
  EXPECT_TRUE (bias);
  EXPECT_TRUE (ptz_settings_shell_get_boolean (&termination, "SERIAL%d_TERMINATION", 1));
  EXPECT_FALSE (termination);
  EXPECT_EQ (ptz_settings_shell_get_string ("SERIAL%d_MODE", 3), nullptr);
  // What this lookup returns is left open, and g_free accepts null. The call is there so that the
  // line with the command substitution has been looked up before the marker is checked.
  g_free (ptz_settings_shell_get_string ("SERIAL%d_MODE", 2));
  EXPECT_FALSE (g_file_test (marker.c_str (), G_FILE_TEST_EXISTS));
}

TEST (Parameters, QueuedWritesApplyInOrderAndPersist)
{
  ptztest::TempStores stores;
  // The parts are joined into one key: "root.Serial", "Ser", 1 and "BaudRate" give
  // root.Serial.Ser1.BaudRate.
  ptz_parhand_index_set ("root.Serial", "Ser", 1, "BaudRate", "9600", 0, 0, -1);
  ptz_parhand_index_set ("root.Serial", "Ser", 1, "BaudRate", "19200", 0, 0, -1);
  ptz_parhand_async_push_set_param ("yes", "root.Sersrvd.COM%d.Bias", 2);
  ptz_parhand_async_push_set_param ("no", "root.Serial.RS485.Termination");
  // The writes are queued and applied by a worker, so the store is compared after the sync has
  // returned 0. The two BaudRate writes must leave the later value, 19200.
  EXPECT_EQ (ptz_parhand_sync (10), 0);
  EXPECT_EQ (stores.parameter ("root.Serial.Ser1.BaudRate"), "19200");
  EXPECT_EQ (stores.parameter ("root.Sersrvd.COM2.Bias"), "yes");
  EXPECT_EQ (stores.parameter ("root.Serial.RS485.Termination"), "no");
  EXPECT_FALSE (stores.has_parameter ("root.Serial.Ser0.BaudRate"));
  // Looks at the raw file as well, which pins the KEY=VALUE form on disk independently of how the
  // helper reads it.
  EXPECT_NE (ptztest::read_file (stores.parameter_path ()).find ("root.Serial.Ser1.BaudRate=19200"),
             std::string::npos);
}

TEST (Parameters, ManyWritersLoseNothing)
{
  ptztest::TempStores stores;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back ([t] {
      for (int i = 0; i < 50; ++i)
        ptz_parhand_async_push_set_param (std::to_string (i).c_str (), "root.Test.T%d.Value%d", t, i);
    });
  // The threads are joined before the sync, so all 200 writes (4 threads with 50 keys each) are
  // queued by the time it is called.
  for (auto &thread : threads)
    thread.join ();
  EXPECT_EQ (ptz_parhand_sync (10), 0);
  // Checks a sample: i runs 0, 7, 14 up to 49, which is 8 keys per thread and 32 in all.
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 50; i += 7)
      EXPECT_EQ (stores.parameter ("root.Test.T" + std::to_string (t) + ".Value" + std::to_string (i)),
                 std::to_string (i));
}

TEST (Parameters, QueuedWritesSurviveAnImmediateExit)
{
  ptztest::TempStores stores;
  const pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0) {
    for (int i = 0; i < 200; ++i)
      ptz_parhand_async_push_set_param (std::to_string (i).c_str (), "root.Exit.Value%d", i % 7);
    ptz_parhand_async_push_set_param ("last", "root.Exit.Last");
    // Must be exit and not _exit: exit runs the exit handlers and static destructors. The child
    // makes no sync call, so writes still queued at this point have no later chance to reach the
    // store.
    exit (0);
  }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  EXPECT_EQ (stores.parameter ("root.Exit.Last"), "last");
  // Value3 receives each i with i % 7 == 3, the last being 199 (28 * 7 + 3), so an older number
  // here would mean lost or reordered writes.
  EXPECT_EQ (stores.parameter ("root.Exit.Value3"), "199");
}

TEST (Parameters, AForkedChildDoesNotWaitForItsParentsQueue)
{
  ptztest::TempStores stores;
  // This write and its sync get the queue working and the store filled before the descriptors run
  // out, so the stall below hits a worker already in use.
  ptz_parhand_async_push_set_param ("start", "root.Fork.Start");
  ASSERT_EQ (ptz_parhand_sync (10), 0);
  pid_t child = -1;
  {
    // Out of descriptors, the worker cannot read the store and waits to
    // try again, with the writes still queued and no lock held, while
    // the child is forked.
    ptztest::NoFreeDescriptors exhausted;
    for (int i = 0; i < 300; ++i)
      ptz_parhand_async_push_set_param (std::to_string (i).c_str (), "root.Fork.Value%d", i % 5);
    ptz_parhand_async_push_set_param ("parent", "root.Fork.Parent");
    // Gives the worker 30 ms to run into the failing read, so that the fork falls into its waiting
    // time.
    usleep (30000);
    // A fork copies the calling thread alone. The child thus holds a copy of the full queue but no
    // worker to empty it, and an exit that waited for the queue to drain would hang it, and the
    // parent in waitpid too.
    child = fork ();
    ASSERT_GE (child, 0);
    if (child == 0) {
      // The child needs no stall of its own; the sanitizers' runtime needs
      // descriptors at exit (without them UBSan reports every checked
      // object as having an invalid vptr).
      exhausted.lift ();
      // Set before exit, because the leak check that reads it runs during exit.
      forked_child = true;
      exit (0);
    }
    int status = 0;
    ASSERT_EQ (waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  }
  // With descriptors again, the worker's next attempt stores the batch.
  EXPECT_EQ (ptz_parhand_sync (10), 0);
  EXPECT_EQ (stores.parameter ("root.Fork.Parent"), "parent");
  // Value4 is written last by i = 299, since 299 % 5 is 4.
  EXPECT_EQ (stores.parameter ("root.Fork.Value4"), "299");
}

TEST (Parameters, AForkedChildAppliesItsOwnWrites)
{
  ptztest::TempStores stores;
  // The parent uses the queue before the fork, so the child inherits a state that has already had
  // a worker, but not the thread itself. Its own push must still get applied.
  ptz_parhand_async_push_set_param ("parent", "root.Fork.Before");
  ASSERT_EQ (ptz_parhand_sync (10), 0);
  const pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0) {
    ptz_parhand_async_push_set_param ("child", "root.Fork.Child");
    // The sync result becomes the exit code, the child's way to report to the parent. _exit leaves
    // out the exit handlers, so the sync has to come first.
    _exit (ptz_parhand_sync (10) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  ptz_parhand_async_push_set_param ("parent", "root.Fork.After");
  EXPECT_EQ (stores.parameter ("root.Fork.Child"), "child");
  EXPECT_EQ (stores.parameter ("root.Fork.Before"), "parent");
  EXPECT_EQ (stores.parameter ("root.Fork.After"), "parent");
}

// Three processes (three drivers) push keys of their own into one store
// at the same time: every sync that says so has its writes in the file,
// and no process's rewrite drops another's keys.
TEST (Parameters, ProcessesSharingTheStoreLoseNothing)
{
  ptztest::TempStores stores;
  constexpr int kProcesses = 3;
  constexpr int kKeys = 300;
  pid_t children[kProcesses] = {};
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = fork ();
    ASSERT_GE (children[p], 0);
    if (children[p] == 0) {
      forked_child = true;
      bool queued = true;
      for (int i = 0; i < kKeys; ++i) {
        // Once a push or a sync has failed, the short circuit skips the rest, and the failure ends
        // up in the exit code.
        queued = queued
                 && ptz_parhand_async_push_set_param (std::to_string (i).c_str (),
                                                      "root.Driver%d.Key%d", p, i)
                        == 0;
        // Syncs after keys 49, 99 and so on up to 299, six times per process. This spreads the
        // rewrites over the run so that those of the three processes can overlap.
        if (i % 50 == 49)
          queued = queued && ptz_parhand_sync (20) == 0;
      }
      _exit (queued && ptz_parhand_sync (20) == 0 ? 0 : 1);
    }
  }
  // One deadline of 60 seconds covers all the children together, not 60 seconds for each.
  const auto deadline = ptztest::deadline_after (60000);
  for (pid_t child : children) {
    int status = -1;
    pid_t done = 0;
    // Polls with WNOHANG, since a plain waitpid would block the whole test run if a child hung on
    // the shared store.
    while ((done = waitpid (child, &status, WNOHANG)) == 0 && ptztest::ms_left (deadline))
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    // A child still running at the deadline is killed and reaped. Its status then shows a signal,
    // so the WIFEXITED check below fails for it.
    if (done == 0)
      kill (child, SIGKILL), waitpid (child, &status, 0);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "child " << child;
  }
  // Counts matches instead of checking key by key: a loss shows up as one failure with the number
  // stored out of 900, not as hundreds of messages.
  int stored = 0;
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kKeys; ++i)
      stored += stores.parameter ("root.Driver" + std::to_string (p) + ".Key" + std::to_string (i))
                        == std::to_string (i)
                    ? 1
                    : 0;
  EXPECT_EQ (stored, kProcesses * kKeys);
}

// A process that cannot start a thread: the push says so and logs why,
// the sync reports the write lost, nothing aborts, and the next push
// once threads can be made again is stored.
TEST (Parameters, AWriterThreadThatCannotStartFailsThePush)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  ptztest::threads_fail = true;
  EXPECT_EQ (ptz_parhand_async_push_set_param ("1", "root.Thread.First"), -1);
  EXPECT_EQ (ptz_parhand_index_set ("root", "Thread", 1, "Second", "2", -1, -1, -1), -1);
  // Threads work again before the sync, so its -1 can only stem from the two writes refused
  // earlier.
  ptztest::threads_fail = false;
  EXPECT_EQ (ptz_parhand_sync (5), -1);
  // Two refused pushes give two lines; this warning is not reduced to one per run.
  EXPECT_EQ (log.count_containing ("ptz_parhand: cannot start the parameter writer: "), 2u)
      << log.dump ();
  EXPECT_EQ (ptz_parhand_async_push_set_param ("3", "root.Thread.Third"), 0);
  EXPECT_EQ (ptz_parhand_sync (10), 0);
  EXPECT_EQ (stores.parameter ("root.Thread.Third"), "3");
  // A refused write is not kept back: the worker started for the third push must not store the
  // first one as well.
  EXPECT_FALSE (stores.has_parameter ("root.Thread.First"));
}

TEST (Parameters, CorruptStoreIsSetAsideWithOneWarning)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  stores.dir ().write ("parameters.conf", "garbage [ without = structure\n");
  ptz_parhand_async_push_set_param ("1", "root.A.B");
  ptz_parhand_async_push_set_param ("2", "root.A.C");
  EXPECT_EQ (ptz_parhand_sync (10), 0);
  EXPECT_EQ (stores.parameter ("root.A.B"), "1");
  EXPECT_EQ (stores.parameter ("root.A.C"), "2");
  EXPECT_EQ (log.count_containing ("parameter file"), 1u) << log.dump ();
  // The unreadable content is moved aside unchanged, while the store itself starts afresh with the
  // two new keys. The second write meets a valid file again, hence the single warning.
  EXPECT_EQ (ptztest::read_file (stores.parameter_path () + ".corrupt"),
             "garbage [ without = structure\n");
}

// A store that cannot be read for a while (out of descriptors) stays in
// place: the write made meanwhile is reported lost by the sync, and the
// next one is stored beside everything the file held.
TEST (Parameters, UnreadableStoreIsKeptAndTheLostWriteReported)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  ptz_parhand_async_push_set_param ("1", "root.A.Kept");
  ASSERT_EQ (ptz_parhand_sync (10), 0);
  const std::string before = ptztest::read_file (stores.parameter_path ());
  // Declared outside the block so that the result can be checked once descriptors are available
  // again; the checks below have to open files.
  gint lost_sync = 0;
  {
    ptztest::NoFreeDescriptors exhausted;
    ptz_parhand_async_push_set_param ("2", "root.A.DuringTheError");
    lost_sync = ptz_parhand_sync (10);
  }
  EXPECT_NE (lost_sync, 0);
  // The file must be the same byte for byte: a failed read must not be taken for an empty store
  // and written back.
  EXPECT_EQ (ptztest::read_file (stores.parameter_path ()), before);
  EXPECT_FALSE (g_file_test ((stores.parameter_path () + ".corrupt").c_str (), G_FILE_TEST_EXISTS));
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_parhand: parameter file '" + stores.parameter_path ()
                                         + "': cannot read it: Too many open files (errno "
                                         + std::to_string (EMFILE)
                                         + "); 1 parameter writes not stored"),
             1u)
      << log.dump ();

  ptz_parhand_async_push_set_param ("3", "root.A.After");
  EXPECT_EQ (ptz_parhand_sync (10), 0);
  EXPECT_EQ (stores.parameter ("root.A.Kept"), "1");
  EXPECT_EQ (stores.parameter ("root.A.After"), "3");
  // The lost write is dropped for good; the next successful write does not bring it along.
  EXPECT_FALSE (stores.has_parameter ("root.A.DuringTheError"));
}

// What a settings path may hold besides a settings file: each one is
// refused at once with one warning naming it, and the defaults apply.
struct OddSettingsFile {
  // Becomes the last part of the test name, so it may hold only letters, digits and underscores.
  const char *name;
  // Puts the odd object at the given path. A plain function pointer is enough because the lambdas
  // below capture nothing.
  void (*make) (const std::string &path);
  // The text expected between the parentheses of the warning.
  const char *problem;
};

class OddSettings : public ::testing::TestWithParam<OddSettingsFile> {};

TEST_P (OddSettings, AreRefusedWithoutBlockingOrReadingThem)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  GetParam ().make (stores.settings_path ());
  // Three lookups, but one warning in total: the refusal is remembered for the unchanged path.
  // With a FIFO, a blocking open for reading would hang here, as nobody writes to it.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ (ptz_settings_get_custom_string ("Serial.Ser1", "Parity"), nullptr);
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_settings: settings file '" + stores.settings_path ()
                                         + "' unusable (" + GetParam ().problem
                                         + "), using defaults"),
             1u)
      << log.dump ();
}

INSTANTIATE_TEST_SUITE_P (
    Kinds, OddSettings,
    ::testing::Values (
        OddSettingsFile { "Fifo", [] (const std::string &path) { mkfifo (path.c_str (), 0644); },
                          "not a regular file" },
        OddSettingsFile { "SymbolicLink",
                          [] (const std::string &path) {
                            // The link's target is a well-formed settings file, so a refusal can
                            // only be due to the link itself.
                            g_file_set_contents ((path + ".real").c_str (), "[Serial.Ser1]\n", -1,
                                                 nullptr);
                            symlink ((path + ".real").c_str (), path.c_str ());
                          },
                          "not a regular file" },
        OddSettingsFile { "LargerThanOneMebibyte",
                          [] (const std::string &path) {
                            std::string big = "[Serial.Ser1]\nParity=Even\n";
                            // One byte over the limit: 1048577 against 1048576. The start of the
                            // file is valid and sets Parity=Even, so the null result shows that
                            // the file was not used at all. The padding forms a comment line.
                            big.resize (1024 * 1024 + 1, '#');
                            g_file_set_contents (path.c_str (), big.data (),
                                                 static_cast<gssize> (big.size ()), nullptr);
                          },
                          "larger than 1048576 bytes" }),
    [] (const auto &param) { return std::string (param.param.name); });

// Bytes of a bad settings file reach the log escaped.
TEST (Settings, BadBytesOfTheFileAreEscapedInTheWarning)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  stores.write_settings ("\x1b[31m\x01 = \xff\n");
  EXPECT_EQ (ptz_settings_get_custom_string ("Serial.Ser1", "Parity"), nullptr);
  const auto lines = log.lines ();
  // An assertion that stops the test, because lines[0] is used right after it.
  ASSERT_EQ (lines.size (), 1u) << log.dump ();
  // Printable means 0x20 to 0x7e here, so a raw escape character, 0x01 or 0xff in the line fails
  // the test.
  for (char c : lines[0].text)
    EXPECT_TRUE (g_ascii_isprint (c)) << log.dump ();
}

// The values a constructor reads one after the other come from one read
// of the file; a changed file is read again.
TEST (Settings, AChangedFileIsReadAgain)
{
  ptztest::TempStores stores;
  stores.write_settings ("[Serial.Ser1]\nParity=Even\n");
  gchar *parity = ptz_settings_get_custom_string ("Serial.Ser1", "Parity");
  EXPECT_STREQ (parity, "Even");
  g_free (parity);
  // Both writes may fall within the same second, so a change test based on whole seconds of the
  // modification time could miss this one. The new text is one byte shorter.
  stores.write_settings ("[Serial.Ser1]\nParity=Odd\n");
  parity = ptz_settings_get_custom_string ("Serial.Ser1", "Parity");
  EXPECT_STREQ (parity, "Odd");
  g_free (parity);
}

// A FIFO at the parameter path: the writes are refused at once and
// reported lost, instead of blocking the worker for good.
TEST (Parameters, FifoAtTheStoreIsRefusedAndTheWritesReportedLost)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  // The FIFO is put in place before the first push, so the worker meets it on its first access to
  // the store.
  ASSERT_EQ (mkfifo (stores.parameter_path ().c_str (), 0600), 0);
  ptz_parhand_async_push_set_param ("1", "root.A.B");
  EXPECT_NE (ptz_parhand_sync (10), 0);
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_parhand: parameter file '" + stores.parameter_path ()
                                         + "': not a regular file; 1 parameter writes not stored"),
             1u)
      << log.dump ();
  struct stat status {};
  ASSERT_EQ (stat (stores.parameter_path ().c_str (), &status), 0);
  // The FIFO is still at the path: it was neither replaced by a new store nor moved aside as a
  // corrupt file would be.
  EXPECT_TRUE (S_ISFIFO (status.st_mode));
}

// The worker may lose a write before its writer syncs: the sync reports
// it all the same, once.
TEST (Parameters, ASyncReportsTheWriteLostBeforeItsCall)
{
  ptztest::TempStores stores;
  ptztest::SyslogCapture log;
  ASSERT_EQ (mkfifo (stores.parameter_path ().c_str (), 0600), 0);
  ptz_parhand_async_push_set_param ("1", "root.A.B");
  const auto deadline = ptztest::deadline_after (10000);
  // The log line proves that the worker has already given up the write. Without this wait the sync
  // could arrive first, which is the case of the test before.
  while (log.count_containing ("1 parameter writes not stored") == 0 && ptztest::ms_left (deadline))
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
  ASSERT_EQ (log.count_containing ("1 parameter writes not stored"), 1u) << log.dump ();
  EXPECT_EQ (ptz_parhand_sync (10), -1);
  // The first sync has used up the report. The FIFO is still in the way, but nothing is queued, so
  // there is nothing left to lose.
  EXPECT_EQ (ptz_parhand_sync (10), 0);
}

} // namespace

// A flood of one kind of line: the first goes out, the rest within the
// interval are counted, and the next line after it carries the count.
TEST (LimitedLog, FirstLineThenACountPerInterval)
{
  ptztest::SyslogCapture log;
  // The argument is the interval in seconds, as the text of the last expected line shows.
  ptz::LimitedLog refusals (1);
  // The result tells whether the line was written or merely counted.
  EXPECT_TRUE (refusals.log (LOG_WARNING, "refusing %d", 1));
  for (int i = 2; i <= 5; i++)
    EXPECT_FALSE (refusals.log (LOG_WARNING, "refusing %d", i));
  EXPECT_EQ (refusals.suppressed (), 4u);
  // Waits just past the 1 second interval, so that the next line may go out again.
  std::this_thread::sleep_for (std::chrono::milliseconds (1100));
  EXPECT_TRUE (refusals.log (LOG_WARNING, "refusing %d", 6));
  EXPECT_EQ (refusals.suppressed (), 0u);
  ASSERT_EQ (log.lines ().size (), 2u) << log.dump ();
  EXPECT_TRUE (log.contains (LOG_WARNING, "refusing 1"));
  EXPECT_TRUE (log.contains (LOG_WARNING, "refusing 6 (4 more like it in the last 1 s)"))
      << log.dump ();
}
