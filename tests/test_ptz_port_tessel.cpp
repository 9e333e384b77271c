// The camera-window port against a stand-in camera device: a file of the
// test's choosing is the device, and ioctl, defined in this binary, plays
// the device's driver: it records every request with its argument and
// answers or fails as each case needs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "glib_log_capture.h"
#include "ptz_port_tessel.h"
#include "ptz_port_tessel_requests.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using Words = std::vector<guint32>;

struct CamCall {
  int fd;
  unsigned long request;
  Words argument;      // the words passed by address, as they were on entry
  unsigned long value; // the argument itself, for the flag requests
};

// The camera device's driver as the test plays it.
struct CamDevice {
  std::mutex mutex;
  // Device and inode numbers identify the chosen file, so a descriptor opened on it is recognised
  // whatever its number and whatever path was used.
  dev_t device = 0;
  ino_t inode = 0;
  // False until the first fixture is set up. Until then, requests from the table get ENOTTY and
  // others go to the real ioctl.
  bool active = false;
  std::vector<CamCall> calls;
  // An entry makes its request fail on each call until the map is cleared; SetUp does so before
  // every fixture test.
  std::map<unsigned long, int> failures; // request → errno
  // Ten words are the 40 bytes of PTZCamDeviceWindow. The driver copies that many bytes out, so a
  // replacement must keep ten words. SetUp does not reset the answers, so a test that checks what
  // it reads sets them itself.
  Words window_answer = Words (10, 0);
  // 37 words are the 148 bytes of PTZCamDefaultSettings; a replacement must keep that length.
  Words defaults_answer = Words (37, 0);

  static CamDevice &get ()
  {
    // Created on first use and never deleted, so ioctl calls made before main or during static
    // destruction still find a live object.
    static auto *instance = new CamDevice;
    return *instance;
  }
  std::vector<CamCall> recorded ()
  {
    // The list is copied under the lock, so what a test holds does not change when more requests
    // arrive.
    std::lock_guard<std::mutex> guard (mutex);
    return calls;
  }
  void fail (const ptz::cam::Request &request, int error)
  {
    std::lock_guard<std::mutex> guard (mutex);
    // Indexed by the number in this processor's encoding, which is what ioctl receives. A second
    // failure for the same request replaces the first.
    failures[ptz::cam::number (request)] = error;
  }
};

bool is_cam_request (unsigned long request)
{
  for (const auto *known : ptz::cam::kAllRequests)
    if (ptz::cam::number (*known) == request)
      return true;
  return false;
}

// Tells apart the requests whose third argument is a number. Their encoded size is not zero, so
// without this check the driver would treat a flag such as 1 as an address and read from it.
bool takes_value (unsigned long request)
{
  return request == ptz::cam::number (ptz::cam::CAM_IOC_SET_IMAGE_FREEZE)
         || request == ptz::cam::number (ptz::cam::CAM_IOC_EFLIP)
         || request == ptz::cam::number (ptz::cam::CAM_IOC_SET_NO_VIDEO);
}

// Plays the driver for the requests in the table. The order is: record, check the descriptor,
// check that it is the device, apply a planned failure, then fill in an answer.
int answer (int fd, unsigned long request, void *argument)
{
  auto &cam = CamDevice::get ();
  std::lock_guard<std::mutex> guard (cam.mutex);
  struct stat st;
  // fstat fails for a closed or negative descriptor, which is how the driver detects one without
  // the real ioctl.
  const bool valid = fstat (fd, &st) == 0;
  CamCall call { fd, request, {}, 0 };
  if (takes_value (request)) {
    call.value = reinterpret_cast<unsigned long> (argument);
  } else if (valid) {
    // The size comes from the request number itself: 40 bytes for a window give 10 words, 8 bytes
    // for a layout give 2. The copy is made before any answer is written, so it shows what the
    // caller passed in.
    call.argument.resize (_IOC_SIZE (request) / sizeof (guint32));
    memcpy (call.argument.data (), argument, _IOC_SIZE (request));
  }
  // Recorded before the checks below, so refused and failing requests count as calls too. The
  // tests of failures and of closed ports rely on this.
  cam.calls.push_back (call);
  if (!valid) {
    errno = EBADF;
    return -1;
  }
  // A valid descriptor on some other file gets the error a real file gives for a request it does
  // not support.
  if (!cam.active || st.st_dev != cam.device || st.st_ino != cam.inode) {
    errno = ENOTTY;
    return -1;
  }
  // Comes before the answers are copied, so a failing read leaves the caller's structure as it
  // was.
  if (auto failure = cam.failures.find (request); failure != cam.failures.end ()) {
    errno = failure->second;
    return -1;
  }
  // Chosen by request and not by the direction bits: CAM_IOC_GET_WINDOW is encoded as going to the
  // driver, yet its data comes back. Requests that match neither branch succeed without touching
  // memory.
  if (request == ptz::cam::number (ptz::cam::CAM_IOC_GET_WINDOW))
    memcpy (argument, cam.window_answer.data (), sizeof (PTZCamDeviceWindow));
  else if (request == ptz::cam::number (ptz::cam::CAM_IOC_GET_DEFAULT_SETTINGS))
    memcpy (argument, cam.defaults_answer.data (), sizeof (PTZCamDefaultSettings));
  return 0;
}

} // namespace

// A definition in the executable comes before the C library's in symbol lookup, so the port's
// calls land here. Default visibility keeps the symbol exported even if the build hides symbols,
// and __THROW matches the system header's declaration.
extern "C" __attribute__ ((visibility ("default"))) int ioctl (int fd, unsigned long request,
                                                               ...) __THROW
{
  va_list args;
  va_start (args, request);
  // Addresses and flag values both arrive in this one pointer-sized argument; answer decides which
  // it is.
  void *argument = va_arg (args, void *);
  va_end (args);
  // Requests from the table are answered here on any descriptor, even -1, and never reach the
  // kernel.
  if (is_cam_request (request))
    return answer (fd, request, argument);
  {
    // Any other request on the camera device is one the driver does not know.
    auto &cam = CamDevice::get ();
    // The lock lasts for this block only and is released before the real ioctl is called below.
    std::lock_guard<std::mutex> guard (cam.mutex);
    struct stat st;
    if (cam.active && fd >= 0 && fstat (fd, &st) == 0 && st.st_dev == cam.device
        && st.st_ino == cam.inode) {
      // The argument is left empty because nothing is known about its layout. The call is still
      // recorded, so a test that counts requests notices an unexpected one.
      cam.calls.push_back ({ fd, request, {}, 0 });
      errno = ENOTTY;
      return -1;
    }
  }
  using Ioctl = int (*) (int, unsigned long, void *);
  // RTLD_NEXT skips this binary and finds the next definition, that of the C library. Looking up
  // the name the usual way would find this function again and recurse. The static keeps the result
  // after the first call.
  static auto real = reinterpret_cast<Ioctl> (dlsym (RTLD_NEXT, "ioctl"));
  return real (fd, request, argument);
}

namespace {

using ptztest::SyslogCapture;

// The request numbers of the 32-bit MIPS target, built from the same parts.
constexpr unsigned long mips_number (const ptz::cam::Request &request)
{
  // On MIPS the direction takes the top three bits, 4 for data to the driver and 2 for data from
  // it, and the size has 13 bits. For CAM_IOC_SET_WINDOW: 4 << 29 is 0x80000000, size 40 adds
  // 0x280000, type 0x2A adds 0x2A00 and number 0xAA completes 0x80282AAA.
  const unsigned long direction = request.direction == ptz::cam::Direction::ToDriver ? 4 : 2;
  return (direction << 29) | (static_cast<unsigned long> (request.size & 0x1FFF) << 16)
         | (request.type << 8) | request.number;
}

TEST (TesselRequests, MipsEncodingOfThePartsGivesTheDeviceNumbers)
{
  struct Case {
    const ptz::cam::Request *request;
    unsigned long target; // the number on the 32-bit MIPS target
  };
  // The literals fix the numbers independently of the table. The direction does not follow from
  // the name: CAM_IOC_EFLIP and CAM_IOC_SET_NO_VIDEO set something but carry the read direction,
  // 0x4.
  const Case cases[] = {
    { &ptz::cam::CAM_IOC_SET_WINDOW, 0x80282AAA },
    { &ptz::cam::CAM_IOC_GET_WINDOW, 0x80282AAB },
    { &ptz::cam::CAM_IOC_SET_SCALER_SUB_BOXES, 0x80082AAE },
    { &ptz::cam::CAM_IOC_GET_DEFAULT_SETTINGS, 0x40942A14 },
    { &ptz::cam::CAM_IOC_SET_IMAGE_FREEZE, 0x80042A07 },
    { &ptz::cam::CAM_IOC_EFLIP, 0x40042AA4 },
    { &ptz::cam::CAM_IOC_SET_NO_VIDEO, 0x40042A05 },
  };
  for (const auto &c : cases) {
    EXPECT_EQ (mips_number (*c.request), c.target) << c.request->name;
    // On this processor the same parts, in its own encoding.
    const unsigned direction
        = c.request->direction == ptz::cam::Direction::ToDriver ? _IOC_WRITE : _IOC_READ;
    // The character '*' is 0x2A, the type byte all these requests share. Here the system's own
    // macro does the encoding, so the result may differ from the MIPS number while the parts stay
    // the same.
    EXPECT_EQ (ptz::cam::number (*c.request),
               static_cast<unsigned long> (_IOC (direction, '*', c.request->number,
                                                 c.request->size)))
        << c.request->name;
    EXPECT_EQ (_IOC_TYPE (ptz::cam::number (*c.request)), 0x2Au);
    EXPECT_EQ (_IOC_NR (ptz::cam::number (*c.request)), c.request->number);
    EXPECT_EQ (_IOC_SIZE (ptz::cam::number (*c.request)), c.request->size);
  }
}

// The port and the driver exchange these structures as raw bytes, so a moved field would put
// values in the wrong place without any compile error.
TEST (TesselRequests, StructuresHaveTheDeviceSizesAndOffsets)
{
  EXPECT_EQ (sizeof (PTZCamDeviceWindow), 40u);
  EXPECT_EQ (offsetof (PTZCamDeviceWindow, window), 4u);
  EXPECT_EQ (offsetof (PTZCamDeviceWindow, sub_box_flag), 20u);
  EXPECT_EQ (offsetof (PTZCamDeviceWindow, sub_box), 24u);
  EXPECT_EQ (sizeof (PTZCamSubBoxLayout), 8u);
  EXPECT_EQ (sizeof (PTZCamDefaultSettings), 148u);
  EXPECT_EQ (sizeof (PTZCamWindowStatus), 16u);
  EXPECT_EQ (offsetof (PTZCamWindow, sub_box_flag), 16u);
  EXPECT_EQ (offsetof (PTZCamWindow, sub_box), 20u);
  EXPECT_EQ (offsetof (PTZCamWindow, reserved), 36u);
  EXPECT_EQ (offsetof (PTZCamWindow, next), 40u);
  // The link is the only part whose size depends on the processor: the record is 48 bytes with
  // 8-byte pointers and 44 with 4-byte ones. The reserved word at 36 brings the link to 40, which
  // is aligned for both.
  EXPECT_EQ (sizeof (PTZCamWindow), 40u + sizeof (void *));
}

// Gives each test a temporary file as the camera device and an unopened port pointing at it. Tests
// call the port through its class slots, as klass, and then look at what the driver recorded.
class TesselPort : public ::testing::Test {
protected:
  void SetUp () override
  {
    device_path = dir.write ("cam0", "");
    struct stat st;
    // If this fails, SetUp ends before a port exists; TearDown therefore checks for null.
    ASSERT_EQ (stat (device_path.c_str (), &st), 0);
    auto &cam = CamDevice::get ();
    std::lock_guard<std::mutex> guard (cam.mutex);
    cam.device = st.st_dev;
    cam.inode = st.st_ino;
    cam.active = true;
    cam.calls.clear ();
    cam.failures.clear ();
    port = make_port ();
    klass = PTZ_PORT_GET_CLASS (port);
  }
  void TearDown () override
  {
    if (port) {
      // Also runs when the test has already closed the port; a second close returns 0 and does no
      // harm.
      klass->close (port);
      g_object_unref (port);
    }
  }

  // Channel 0 stands for /dev/cam0, so the path is replaced before anything is opened. The caller
  // owns the port and must close and unref it.
  PTZPort *make_port () const
  {
    PTZPort *made = ptz_port_tessel_new (0);
    g_object_set (made, "device", device_path.c_str (), nullptr);
    return made;
  }
  void open_port () { ASSERT_GE (klass->open (port), 0); }
  std::vector<CamCall> calls () { return CamDevice::get ().recorded (); }
  void clear_calls ()
  {
    auto &cam = CamDevice::get ();
    std::lock_guard<std::mutex> guard (cam.mutex);
    cam.calls.clear ();
  }
  // Passes the size of one record however long the list is, since the port reaches the others
  // through their links. A successful call thus returns the size of one record, not of the list.
  gint write_window (PTZCamWindow *first)
  {
    return klass->write (port, reinterpret_cast<const guint8 *> (first), sizeof *first,
                         PTZ_CAM_SET_WINDOW, 0);
  }

  ptztest::TempDir dir;
  std::string device_path;
  PTZPort *port = nullptr;
  PTZPortClass *klass = nullptr;
};

// These are numbers in this processor's encoding, to be compared with what ioctl recorded; the
// MIPS literals need not match them.
const unsigned long kSetWindow = ptz::cam::number (ptz::cam::CAM_IOC_SET_WINDOW);
const unsigned long kGetWindow = ptz::cam::number (ptz::cam::CAM_IOC_GET_WINDOW);
const unsigned long kSubBoxes = ptz::cam::number (ptz::cam::CAM_IOC_SET_SCALER_SUB_BOXES);
const unsigned long kDefaults = ptz::cam::number (ptz::cam::CAM_IOC_GET_DEFAULT_SETTINGS);
const unsigned long kFreeze = ptz::cam::number (ptz::cam::CAM_IOC_SET_IMAGE_FREEZE);
const unsigned long kEflip = ptz::cam::number (ptz::cam::CAM_IOC_EFLIP);
const unsigned long kNoVideo = ptz::cam::number (ptz::cam::CAM_IOC_SET_NO_VIDEO);

// A list of COUNT records, all with the sub-box flag FLAG; record i holds
// window values 10i+1..10i+4 and sub-box values 10i+5..10i+8.
std::vector<PTZCamWindow> window_list (size_t count, guint32 flag)
{
  // Sized in full at once, because the links are addresses inside this storage and growing the
  // vector would leave them dangling.
  std::vector<PTZCamWindow> list (count);
  for (size_t i = 0; i < count; ++i) {
    const auto base = static_cast<guint32> (10 * i);
    // 0xDEADBEEF fills the reserved word, which has no place in the device structure, so it would
    // stand out if it were ever sent. Record 1 of 2 holds 11 to 14 and 15 to 18 and ends the list.
    list[i] = { { base + 1, base + 2, base + 3, base + 4 },
                flag,
                { base + 5, base + 6, base + 7, base + 8 },
                0xDEADBEEF,
                i + 1 < count ? &list[i + 1] : nullptr };
  }
  // Returning moves the vector, which keeps its storage and so the links.
  return list;
}

// The device structure a record produces, given the sub-box words the
// structure held before.
Words device_window (const PTZCamWindow &record, Words sub_box_before = { 0, 0, 0, 0 })
{
  // Word 0 is always 1, followed by four window values and the flag; the four sub-box words
  // appended below make ten.
  Words words = { 1, record.window[0], record.window[1], record.window[2], record.window[3],
                  record.sub_box_flag };
  // An unflagged record does not clear the sub-box words. After a record with 5 to 8, the next one
  // with flag 0 still goes out with 5 to 8.
  if (record.sub_box_flag != 0)
    sub_box_before.assign (record.sub_box, record.sub_box + 4);
  words.insert (words.end (), sub_box_before.begin (), sub_box_before.end ());
  return words;
}

TEST_F (TesselPort, IsACameraWindowPortOfItsChannel)
{
  PTZPort *three = ptz_port_tessel_new (3);
  ASSERT_NE (three, nullptr);
  EXPECT_STREQ (G_OBJECT_TYPE_NAME (three), "PTZPortTessel");
  EXPECT_EQ (g_type_parent (PTZ_TYPE_PORT_TESSEL), PTZ_TYPE_PORT);
  gchar *device = nullptr;
  g_object_get (three, "device", &device, nullptr);
  EXPECT_STREQ (device, "/dev/cam3");
  g_free (device);
  EXPECT_FALSE (three->byte_stream);
  EXPECT_EQ (three->fd, -1);
  EXPECT_FALSE (PTZ_PORT_TESSEL (three)->layout_sent);
  // Closing a port that was never opened succeeds.
  EXPECT_EQ (PTZ_PORT_GET_CLASS (three)->close (three), 0);
  g_object_unref (three);

  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (port), "device");
  ASSERT_NE (pspec, nullptr);
  EXPECT_STREQ (g_param_spec_get_nick (pspec), "Device name");
  EXPECT_STREQ (g_param_spec_get_blurb (pspec), "PTZ Port Device name");
  EXPECT_STREQ (G_PARAM_SPEC_STRING (pspec)->default_value, "/dev/cam0");
  // The property is not set at construction, so the default above is only advertised: an object
  // made without a path has a null device.
  EXPECT_EQ (pspec->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_CONSTRUCT_ONLY),
             G_PARAM_READWRITE);

  // Both counts below match the same single message, which holds the failed condition and the
  // function's name.
  ptztest::GLibLogCapture glib;
  EXPECT_EQ (ptz_port_tessel_new (-1), nullptr);
  EXPECT_EQ (glib.criticals ("channel >= 0"), 1u);
  EXPECT_EQ (glib.criticals ("ptz_port_tessel_new"), 1u);
}

TEST_F (TesselPort, OpensOnceAndClosesQuietly)
{
  SyslogCapture log;
  const gint fd = klass->open (port);
  ASSERT_GE (fd, 0);
  EXPECT_EQ (port->fd, fd);
  // Opening an open port returns the descriptor it has, so no second one is created that close
  // would miss.
  EXPECT_EQ (klass->open (port), fd);
  EXPECT_EQ (klass->close (port), 0);
  EXPECT_EQ (port->fd, -1);
  EXPECT_EQ (klass->close (port), 0);

  // A new path counts from the next open; the open descriptor stays.
  const std::string other = dir.write ("cam1", "");
  ASSERT_GE (klass->open (port), 0);
  const gint before = port->fd;
  // Changing the path while open must not affect requests under way on the old descriptor.
  g_object_set (port, "device", other.c_str (), nullptr);
  EXPECT_EQ (port->fd, before);
  EXPECT_EQ (klass->close (port), 0);
  g_object_set (port, "device", dir.file ("missing").c_str (), nullptr);
  EXPECT_EQ (klass->open (port), -1);
  EXPECT_EQ (port->fd, -1);
  // A failed open is reported by its return value alone; nothing goes to syslog.
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
  EXPECT_TRUE (calls ().empty ());

  // Created without a device path: open fails, nothing is opened.
  PTZPort *bare = PTZ_PORT (g_object_new (PTZ_TYPE_PORT_TESSEL, nullptr));
  EXPECT_EQ (PTZ_PORT_TESSEL (bare)->device, nullptr);
  EXPECT_EQ (PTZ_PORT_GET_CLASS (bare)->open (bare), -1);
  g_object_unref (bare);
}

TEST_F (TesselPort, PreconditionsNameTheSlot)
{
  ptztest::GLibLogCapture glib;
  // A real GObject of the wrong type, so the type check can read it and fail properly.
  GObject *not_a_port = G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr));
  guint8 byte = 1;
  EXPECT_EQ (klass->close (reinterpret_cast<PTZPort *> (not_a_port)), -1);
  // Counted before the write and read calls, whose condition contains the same text and would
  // raise the number.
  EXPECT_EQ (glib.criticals ("PTZ_IS_PORT (self)"), 1u);
  EXPECT_EQ (glib.criticals ("ptz_port_tessel_close"), 1u);
  EXPECT_EQ (klass->write (port, nullptr, 1, PTZ_CAM_SET_EFLIP, 0), -1);
  EXPECT_EQ (klass->write (reinterpret_cast<PTZPort *> (not_a_port), &byte, 1, PTZ_CAM_SET_EFLIP,
                           0),
             -1);
  EXPECT_EQ (glib.criticals ("ptz_port_tessel_write"), 2u);
  EXPECT_EQ (klass->read (port, nullptr, 4, PTZ_CAM_GET_WINDOW, 0), -1);
  EXPECT_EQ (glib.criticals ("ptz_port_tessel_read"), 1u);
  // Two writes and one read: a null buffer and a wrong object fail the same combined condition.
  EXPECT_EQ (glib.criticals ("PTZ_IS_PORT (self) && port_data != NULL"), 3u);
  g_object_unref (not_a_port);
  EXPECT_TRUE (calls ().empty ());

  // Unknown property ids get GObject's own warning.
  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_STRING);
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (port), "device");
  // Called through the class because g_object_set looks properties up by name and would never pass
  // an unknown id to these functions.
  G_OBJECT_GET_CLASS (port)->set_property (G_OBJECT (port), 7, &value, pspec);
  G_OBJECT_GET_CLASS (port)->get_property (G_OBJECT (port), 7, &value, pspec);
  g_value_unset (&value);
  EXPECT_EQ (glib.warnings ("invalid property id 7"), 2u);
}

TEST_F (TesselPort, UnflaggedWindowIsOneRequestWithoutLayout)
{
  open_port ();
  auto list = window_list (4, 0);
  list[1].sub_box_flag = 1; // ignored: only the first record counts
  EXPECT_EQ (write_window (&list[0]), static_cast<gint> (sizeof (PTZCamWindow)));
  const auto sent = calls ();
  ASSERT_EQ (sent.size (), 1u);
  EXPECT_EQ (sent[0].fd, port->fd);
  EXPECT_EQ (sent[0].request, kSetWindow);
  // The record holds sub-box values 5 to 8, but its flag is 0, so these words stay as the cleared
  // structure had them.
  EXPECT_EQ (sent[0].argument, (Words{ 1, 1, 2, 3, 4, 0, 0, 0, 0, 0 }));
  EXPECT_FALSE (PTZ_PORT_TESSEL (port)->layout_sent);
}

// The number of records selects the layout: one gives 1 by 1, two give 1 by 2 and four give 2 by
// 2.
TEST_F (TesselPort, SubBoxListsSendTheirLayoutThenEachWindow)
{
  struct Case {
    size_t records;
    Words layout;
  };
  const Case cases[] = { { 1, { 1, 1 } }, { 2, { 1, 2 } }, { 4, { 2, 2 } } };
  for (const auto &c : cases) {
    // A new port for each case, since one port sends its layout only once and the later cases
    // would see none.
    PTZPort *fresh = make_port ();
    ASSERT_GE (PTZ_PORT_GET_CLASS (fresh)->open (fresh), 0);
    clear_calls ();
    auto list = window_list (c.records, 1);
    EXPECT_EQ (PTZ_PORT_GET_CLASS (fresh)->write (fresh, reinterpret_cast<guint8 *> (&list[0]),
                                                  sizeof list[0], PTZ_CAM_SET_WINDOW, 0),
               static_cast<gint> (sizeof list[0]));
    const auto sent = calls ();
    // One layout request comes first, then one window per record: four records make five requests.
    ASSERT_EQ (sent.size (), 1 + c.records) << c.records;
    EXPECT_EQ (sent[0].request, kSubBoxes);
    EXPECT_EQ (sent[0].argument, c.layout);
    for (size_t i = 0; i < c.records; ++i) {
      EXPECT_EQ (sent[1 + i].request, kSetWindow);
      EXPECT_EQ (sent[1 + i].argument, device_window (list[i])) << c.records << " " << i;
    }
    EXPECT_TRUE (PTZ_PORT_TESSEL (fresh)->layout_sent);
    PTZ_PORT_GET_CLASS (fresh)->close (fresh);
    g_object_unref (fresh);
  }
}

// The records are counted before anything is sent, so a list of the wrong length leaves the device
// untouched instead of half configured.
TEST_F (TesselPort, InvalidSubBoxCountsSendNothing)
{
  open_port ();
  for (size_t count : { 3u, 5u, 6u }) {
    SyslogCapture log;
    auto list = window_list (count, 1);
    EXPECT_EQ (write_window (&list[0]), -1) << count;
    EXPECT_EQ (log.count (LOG_ERR, "Invalid sub box configuration"), 1u) << log.dump ();
    EXPECT_EQ (log.lines ().size (), 1u) << log.dump ();
  }
  EXPECT_TRUE (calls ().empty ());
  EXPECT_FALSE (PTZ_PORT_TESSEL (port)->layout_sent);
}

TEST_F (TesselPort, LayoutIsSentOnceInTheLifeOfThePort)
{
  open_port ();
  auto two = window_list (2, 1);
  ASSERT_GT (write_window (&two[0]), 0);
  clear_calls ();
  auto four = window_list (4, 1);
  ASSERT_GT (write_window (&four[0]), 0);
  auto sent = calls ();
  // Two records sent the 1 by 2 layout earlier. Four records would need 2 by 2 on a new port, but
  // here only their four windows go out.
  ASSERT_EQ (sent.size (), 4u);
  for (const auto &call : sent)
    EXPECT_EQ (call.request, kSetWindow);

  // Still sent after a close and a reopen.
  EXPECT_EQ (klass->close (port), 0);
  open_port ();
  clear_calls ();
  auto one = window_list (1, 1);
  ASSERT_GT (write_window (&one[0]), 0);
  sent = calls ();
  ASSERT_EQ (sent.size (), 1u);
  EXPECT_EQ (sent[0].request, kSetWindow);
}

TEST_F (TesselPort, UnflaggedRecordKeepsThePreviousSubBoxWords)
{
  open_port ();
  auto list = window_list (2, 1);
  list[1].sub_box_flag = 0;
  ASSERT_GT (write_window (&list[0]), 0);
  const auto sent = calls ();
  ASSERT_EQ (sent.size (), 3u);
  EXPECT_EQ (sent[1].argument, (Words{ 1, 1, 2, 3, 4, 1, 5, 6, 7, 8 }));
  // One device structure is reused along the list, so the second window carries the first record's
  // 5 to 8 beside its own flag of 0.
  EXPECT_EQ (sent[2].argument, (Words{ 1, 11, 12, 13, 14, 0, 5, 6, 7, 8 }));
}

TEST_F (TesselPort, FailedLayoutSendsNoWindowAndIsTriedAgain)
{
  open_port ();
  CamDevice::get ().fail (ptz::cam::CAM_IOC_SET_SCALER_SUB_BOXES, EIO);
  SyslogCapture log;
  auto list = window_list (2, 1);
  EXPECT_EQ (write_window (&list[0]), -1);
  EXPECT_EQ (log.count (LOG_ERR, "CAM_IOC_SET_SCALER_SUB_BOXES: Input/output error"), 1u)
      << log.dump ();
  EXPECT_EQ (calls ().size (), 1u);
  // The port notes the layout as sent only after the device accepts it; otherwise the retry below
  // would send windows without one.
  EXPECT_FALSE (PTZ_PORT_TESSEL (port)->layout_sent);

  CamDevice::get ().failures.clear ();
  clear_calls ();
  EXPECT_GT (write_window (&list[0]), 0);
  const auto sent = calls ();
  ASSERT_EQ (sent.size (), 3u);
  EXPECT_EQ (sent[0].request, kSubBoxes);
}

TEST_F (TesselPort, FailedWindowStopsTheCommand)
{
  open_port ();
  CamDevice::get ().fail (ptz::cam::CAM_IOC_SET_WINDOW, EINVAL);
  SyslogCapture log;
  auto list = window_list (4, 1);
  EXPECT_EQ (write_window (&list[0]), -1);
  EXPECT_EQ (log.count (LOG_ERR, "CAM_IOC_SET_WINDOW: Invalid argument"), 1u) << log.dump ();
  const auto sent = calls ();
  ASSERT_EQ (sent.size (), 2u); // the layout, then the first window, which failed
  EXPECT_EQ (sent[1].request, kSetWindow);
  // The layout itself was accepted, so it counts as sent although the command failed. The three
  // remaining windows are not tried.
  EXPECT_TRUE (PTZ_PORT_TESSEL (port)->layout_sent);
}

struct FlagCase {
  guint request;
  std::vector<guint8> buffer;
  unsigned long device_request;
  unsigned long value;
};

TEST_F (TesselPort, FlagsSendTheValueItself)
{
  open_port ();
  // Any nonzero first byte means on and is sent as 1, so 0x80 and 2 both become 1.
  // PTZ_CAM_SET_VIDEO is inverted, because the device request turns video off. The case 0, 1, 1, 1
  // shows that only the first byte counts: read as a whole word it would be nonzero and give 0.
  const FlagCase cases[] = {
    { PTZ_CAM_SET_IMAGE_FREEZE, { 1 }, kFreeze, 1 },
    { PTZ_CAM_SET_IMAGE_FREEZE, { 0 }, kFreeze, 0 },
    { PTZ_CAM_SET_IMAGE_FREEZE, { 0x80 }, kFreeze, 1 },
    { PTZ_CAM_SET_EFLIP, { 1 }, kEflip, 1 },
    { PTZ_CAM_SET_EFLIP, { 0 }, kEflip, 0 },
    { PTZ_CAM_SET_VIDEO, { 1 }, kNoVideo, 0 },
    { PTZ_CAM_SET_VIDEO, { 0 }, kNoVideo, 1 },
    { PTZ_CAM_SET_VIDEO, { 0, 1, 1, 1 }, kNoVideo, 1 },
    { PTZ_CAM_SET_EFLIP, { 2, 0, 0, 0, 0, 0, 0, 0 }, kEflip, 1 },
  };
  for (const auto &c : cases) {
    clear_calls ();
    // The result is the full buffer length, although one byte is used.
    EXPECT_EQ (klass->write (port, c.buffer.data (), static_cast<guint> (c.buffer.size ()),
                             c.request, 0),
               static_cast<gint> (c.buffer.size ()));
    const auto sent = calls ();
    ASSERT_EQ (sent.size (), 1u) << c.request;
    EXPECT_EQ (sent[0].request, c.device_request) << c.request;
    EXPECT_EQ (sent[0].value, c.value) << c.request;
  }
}

TEST_F (TesselPort, FlagFailuresNameTheirRequest)
{
  open_port ();
  struct Case {
    guint request;
    const ptz::cam::Request *device_request;
    const char *message;
  };
  const Case cases[] = {
    { PTZ_CAM_SET_IMAGE_FREEZE, &ptz::cam::CAM_IOC_SET_IMAGE_FREEZE,
      "CAM_IOC_SET_IMAGE_FREEZE: Input/output error" },
    { PTZ_CAM_SET_EFLIP, &ptz::cam::CAM_IOC_EFLIP, "CAM_IOC_EFLIP: Input/output error" },
    { PTZ_CAM_SET_VIDEO, &ptz::cam::CAM_IOC_SET_NO_VIDEO,
      "CAM_IOC_SET_NO_VIDEO: Input/output error" },
  };
  for (const auto &c : cases) {
    CamDevice::get ().fail (*c.device_request, EIO);
    SyslogCapture log;
    const guint8 flag = 1;
    EXPECT_EQ (klass->write (port, &flag, 1, c.request, 0), -1);
    EXPECT_EQ (log.count (LOG_ERR, c.message), 1u) << log.dump ();
  }
}

TEST_F (TesselPort, RefusedAndEmptyCodesTouchNoDevice)
{
  SyslogCapture log;
  guint8 buffer[64] = {};
  // 6 and 7 are accepted without a device, even on a closed port.
  EXPECT_EQ (klass->write (port, buffer, 0, 6, 0), 0);
  EXPECT_EQ (klass->write (port, buffer, 33, 7, 0), 33);
  open_port ();
  // Codes 0 and 2 belong to reads and are refused for writing, just like unknown ones.
  for (guint request : { 0u, 2u, 8u, 100u, G_MAXUINT })
    EXPECT_EQ (klass->write (port, buffer, sizeof buffer, request, 0), -1) << request;
  // Codes 6 and 7 are accepted for writing only; as reads they fail and leave the buffer alone.
  for (guint request : { 1u, 3u, 4u, 5u, 6u, 7u, 8u, G_MAXUINT })
    EXPECT_EQ (klass->read (port, buffer, 16, request, 0), -1) << request;
  for (guint8 byte : buffer)
    ASSERT_EQ (byte, 0);
  EXPECT_TRUE (calls ().empty ());
  EXPECT_TRUE (log.lines ().empty ()) << log.dump ();
}

TEST_F (TesselPort, ReadsTheCurrentWindowFromAClearedStructure)
{
  open_port ();
  // Words 1 to 4 are the window. The nines in the sub-box words must not appear in the result.
  CamDevice::get ().window_answer = { 1, 100, 200, 300, 400, 0, 9, 9, 9, 9 };
  guint32 status[4] = { 7, 7, 7, 7 };
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (status), 16, PTZ_CAM_GET_WINDOW, 0),
             16);
  EXPECT_EQ (Words (status, status + 4), (Words{ 100, 200, 300, 400 }));
  auto sent = calls ();
  ASSERT_EQ (sent.size (), 1u);
  EXPECT_EQ (sent[0].request, kGetWindow);
  // The argument was captured on entry, so ten zeros show that the port clears the structure
  // before asking.
  EXPECT_EQ (sent[0].argument, Words (10, 0));

  // A smaller buffer gets the first values only.
  guint32 half[4] = { 7, 7, 7, 7 };
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (half), 8, PTZ_CAM_GET_WINDOW, 0), 8);
  EXPECT_EQ (Words (half, half + 4), (Words{ 100, 200, 7, 7 }));
}

TEST_F (TesselPort, ReadsTheDefaultWindow)
{
  open_port ();
  Words defaults (37);
  // Each word holds 1000 plus its index, so a value read back tells where it came from.
  for (size_t i = 0; i < defaults.size (); ++i)
    defaults[i] = static_cast<guint32> (1000 + i);
  CamDevice::get ().defaults_answer = defaults;
  guint32 status[4] = {};
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (status), 16,
                          PTZ_CAM_GET_DEFAULT_WINDOW, 0),
             16);
  // The window is taken from words 5, 6, 8 and 9, byte offsets 20, 24, 32 and 36. Word 7 lies
  // between them and is skipped, so one copy of 16 bytes would give a wrong result.
  EXPECT_EQ (Words (status, status + 4), (Words{ 1005, 1006, 1008, 1009 }));
  const auto sent = calls ();
  ASSERT_EQ (sent.size (), 1u);
  EXPECT_EQ (sent[0].request, kDefaults);
}

#if defined(__mips__) && defined(_MIPS_SIM) && _MIPS_SIM == _ABIO32
// Built for the 32-bit MIPS target only: the device gets the request
// numbers of its table as they stand there, and the records have the
// target's sizes, the window record with its 4-byte next pointer.
TEST_F (TesselPort, OnThe32BitMipsTargetTheDeviceGetsTheTableNumbersLiterally)
{
  EXPECT_EQ (sizeof (void *), 4u);
  EXPECT_EQ (sizeof (PTZCamWindow), 44u);
  EXPECT_EQ (offsetof (PTZCamWindow, next), 40u);
  EXPECT_EQ (sizeof (PTZCamDeviceWindow), 40u);
  EXPECT_EQ (sizeof (PTZCamSubBoxLayout), 8u);
  EXPECT_EQ (sizeof (PTZCamDefaultSettings), 148u);
  EXPECT_EQ (sizeof (PTZCamWindowStatus), 16u);

  open_port ();
  auto list = window_list (2, 1);
  ASSERT_EQ (write_window (&list[0]), 44);
  guint32 status[4] = {};
  ASSERT_EQ (klass->read (port, reinterpret_cast<guint8 *> (status), 16, PTZ_CAM_GET_WINDOW, 0),
             16);
  ASSERT_EQ (klass->read (port, reinterpret_cast<guint8 *> (status), 16,
                          PTZ_CAM_GET_DEFAULT_WINDOW, 0),
             16);
  for (guint request : { PTZ_CAM_SET_IMAGE_FREEZE, PTZ_CAM_SET_EFLIP, PTZ_CAM_SET_VIDEO }) {
    const guint8 flag = 1;
    ASSERT_EQ (klass->write (port, &flag, 1, request, 0), 1) << request;
  }
  std::vector<unsigned long> requests;
  for (const auto &call : calls ())
    requests.push_back (call.request);
  // In order: the layout and two windows from the write, the two reads, then the three flags.
  EXPECT_EQ (requests, (std::vector<unsigned long>{ 0x80082AAE, 0x80282AAA, 0x80282AAA,
                                                     0x80282AAB, 0x40942A14, 0x80042A07,
                                                     0x40042AA4, 0x40042A05 }));
}
#endif

TEST_F (TesselPort, ReadFailuresNameTheirRequest)
{
  open_port ();
  CamDevice::get ().fail (ptz::cam::CAM_IOC_GET_WINDOW, EIO);
  CamDevice::get ().fail (ptz::cam::CAM_IOC_GET_DEFAULT_SETTINGS, ENODEV);
  SyslogCapture log;
  guint32 status[4] = { 7, 7, 7, 7 };
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (status), 16, PTZ_CAM_GET_WINDOW, 0),
             -1);
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (status), 16,
                          PTZ_CAM_GET_DEFAULT_WINDOW, 0),
             -1);
  // The sevens survive because the port copies to the caller only after the request has succeeded.
  EXPECT_EQ (Words (status, status + 4), (Words{ 7, 7, 7, 7 }));
  EXPECT_EQ (log.count (LOG_ERR, "CAM_IOC_GET_WINDOW: Input/output error"), 1u) << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "CAM_IOC_GET_DEFAULT_SETTINGS: No such device"), 1u)
      << log.dump ();
}

TEST_F (TesselPort, ReadAboveTheStatusRecordIsRefused)
{
  open_port ();
  SyslogCapture log;
  guint8 buffer[32];
  memset (buffer, 0xA5, sizeof buffer);
  // 17 is the first size above the 16-byte status record; smaller sizes are allowed and shorten
  // the result.
  EXPECT_EQ (klass->read (port, buffer, 17, PTZ_CAM_GET_WINDOW, 0), -1);
  EXPECT_EQ (klass->read (port, buffer, 32, PTZ_CAM_GET_DEFAULT_WINDOW, 0), -1);
  for (guint8 byte : buffer)
    ASSERT_EQ (byte, 0xA5);
  EXPECT_TRUE (calls ().empty ());
  EXPECT_EQ (log.count (LOG_WARNING,
                        "ptz_port_tessel_read: Buffer of 17 bytes larger than the 16 bytes of "
                        "request 0"),
             1u)
      << log.dump ();
  EXPECT_EQ (log.lines ().size (), 2u) << log.dump ();
}

TEST_F (TesselPort, ShortWriteBuffersAreRefused)
{
  open_port ();
  SyslogCapture log;
  auto list = window_list (1, 1);
  // One byte short of a record, so part of the link would lie outside the buffer; the port refuses
  // before following it.
  EXPECT_EQ (klass->write (port, reinterpret_cast<const guint8 *> (&list[0]),
                           sizeof (PTZCamWindow) - 1, PTZ_CAM_SET_WINDOW, 0),
             -1);
  const guint8 flag = 1;
  // The pointer is valid and only the length is zero, so this reaches the size check and not the
  // null precondition.
  EXPECT_EQ (klass->write (port, &flag, 0, PTZ_CAM_SET_IMAGE_FREEZE, 0), -1);
  EXPECT_TRUE (calls ().empty ());
  const std::string window_message = "ptz_port_tessel_write: Buffer of "
                                     + std::to_string (sizeof (PTZCamWindow) - 1)
                                     + " bytes too small for request 1";
  EXPECT_EQ (log.count (LOG_WARNING, window_message), 1u) << log.dump ();
  EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_tessel_write: Buffer of 0 bytes too small for "
                                     "request 3"),
             1u)
      << log.dump ();
}

TEST_F (TesselPort, RequestsOnAClosedPortFailAtTheDevice)
{
  SyslogCapture log;
  const guint8 flag = 1;
  EXPECT_EQ (klass->write (port, &flag, 1, PTZ_CAM_SET_IMAGE_FREEZE, 0), -1);
  guint32 status[4];
  EXPECT_EQ (klass->read (port, reinterpret_cast<guint8 *> (status), 16, PTZ_CAM_GET_WINDOW, 0),
             -1);
  const auto sent = calls ();
  ASSERT_EQ (sent.size (), 2u);
  // The port does not check for being closed itself: it passes its descriptor of -1 on, and the
  // error comes from the driver as EBADF.
  EXPECT_EQ (sent[0].fd, -1);
  EXPECT_EQ (sent[1].fd, -1);
  EXPECT_EQ (log.count (LOG_ERR, "CAM_IOC_SET_IMAGE_FREEZE: Bad file descriptor"), 1u)
      << log.dump ();
  EXPECT_EQ (log.count (LOG_ERR, "CAM_IOC_GET_WINDOW: Bad file descriptor"), 1u) << log.dump ();
}

} // namespace
