// The ptzport command-line driver, run as a real program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "json_check.h"
#include "deadline.h"
#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "tool_process.h"

namespace {

using ptztest::JsonValue;

std::string ptzport () { return ptztest::tool_path ("ptzport"); }

// Line ends are dropped and a last line without one still counts, so empty text gives no lines and
// "a\n\nb" gives three. A missing final line end therefore goes unnoticed here.
std::vector<std::string> lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream stream (text);
  for (std::string line; std::getline (stream, line);)
    lines.push_back (line);
  return lines;
}

// Every line of OUT must be one JSON object; returns them in order.
std::vector<JsonValue> json_lines (const std::string &out)
{
  // A bad line fails the test but does not stop it. Text that does not parse is left out of the
  // result, so a later comparison of steps can fail as a consequence of the same line.
  std::vector<JsonValue> events;
  for (const std::string &line : lines_of (out)) {
    auto value = ptztest::parse_json (line);
    EXPECT_TRUE (value && value->type == JsonValue::Type::Object) << "not a JSON object: " << line;
    if (value)
      events.push_back (std::move (*value));
  }
  return events;
}

// One entry per event in printed order, so comparing the result with a full list catches missing,
// extra and reordered steps at once.
std::vector<std::string> steps_of (const std::vector<JsonValue> &events)
{
  std::vector<std::string> steps;
  for (const auto &event : events)
    steps.push_back (event["step"].text);
  return steps;
}

// Gives the first match, which matters for a step that occurs twice, such as "callback". The
// pointer leads into EVENTS and is good only while that vector lives unchanged; it is null when
// the step did not occur.
const JsonValue *find_step (const std::vector<JsonValue> &events, const std::string &step)
{
  for (const auto &event : events)
    if (event["step"].text == step)
      return &event;
  return nullptr;
}

// Checks the checker: the tests below trust parse_json to refuse output that is nearly JSON, such
// as a trailing comma, a leading zero, an unquoted name or a raw control character inside a
// string.
TEST (JsonCheck, AcceptsJsonAndRejectsTheRest)
{
  for (const char *good :
       { "{}", "[]", "{\"a\":[1,-2.5e3,true,false,null,\"x\\u0041\\n\"]}", " 0 ", "\"\"" })
    EXPECT_TRUE (ptztest::parse_json (good)) << good;
  for (const char *bad : { "", "{", "{\"a\"}", "{\"a\":1,}", "[1 2]", "01", "1.", "\"\x01\"",
                           "{\"a\":1} x", "'a'", "nul", "{a:1}" })
    EXPECT_FALSE (ptztest::parse_json (bad)) << bad;
  // The text parsed is {"n":7,"s":"t\""}, so the second value must come back unescaped as the two
  // characters t and a quote.
  const auto value = ptztest::parse_json ("{\"n\":7,\"s\":\"t\\\"\"}");
  ASSERT_TRUE (value);
  EXPECT_EQ ((*value)["n"].number, 7);
  EXPECT_EQ ((*value)["s"].text, "t\"");
}

// Exit status 2 is kept for a command line that is wrong in itself. Failures of a port or device,
// tested further down, give 1.
TEST (PtzportCli, BadUsageExitsTwoWithOneLineNamingTheProblem)
{
  // The message is a fragment looked for anywhere in the error line, so long texts such as the
  // list of baud rates may be cut short in the table.
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
    { {}, "no port kind given" },
    { { "toaster" }, "unknown port kind \"toaster\"" },
    { { "dummy", "ff", "zz" }, "\"zz\" is not hex bytes" },
    { { "dummy", "fff" }, "\"fff\" is not hex bytes" },
    { { "dummy", "--host", "h" }, "--host does not apply to dummy ports" },
    { { "dummy", "--lock", "3" }, "--lock 3: type 3 releases a lock" },
    { { "dummy", "--lock", "0" }, "--lock 0: expected a whole number from 1 to 255" },
    { { "dummy", "--lock", "one" }, "--lock one: expected a whole number" },
    { { "dummy", "--read", "0" }, "--read 0: expected a whole number from 1 to 65536" },
    { { "dummy", "--timeout=-5" }, "--timeout -5: expected a whole number" },
    { { "dummy", "--stop-bits", "3" }, "--stop-bits 3: 3 stop bits are not supported (1 or 2)" },
    { { "serial", "1", "--baud", "12345" },
      "--baud 12345: 12345 is not a supported baud rate (300, 600, 1200, 2400, 4800, 9600, "
      "19200, 38400, 57600, 115200, 230400, 460800, 921600)" },
    { { "serial", "1", "--baud", "1000000" }, "--baud 1000000: 1000000 is not a supported baud " },
    { { "serial", "1", "--data-bits", "4" },
      "--data-bits 4: 4 data bits are not supported (5 to 8)" },
    { { "serial", "1", "--data-bits", "0" }, "--data-bits 0: expected a whole number from 1 to " },
    { { "serial", "1", "--parity", "foo" },
      "--parity foo: expected None, Even, Odd, Mark or Space" },
    { { "serial", "1", "--mode", "RS-485" },
      "--mode RS-485: expected RS485, RS485_4, RS422 or RS232" },
    { { "remote", "0", "--baud", "14400" }, "--baud 14400: 14400 is not a supported baud rate " },
    { { "dummy", "--show" }, "--show does not apply to dummy ports" },
    { { "dummy", "--bias=maybe" }, "--bias=maybe: expected on or off" },
    { { "dummy", "--stdin", "ff" }, "--stdin and hex bytes on the command line exclude" },
    { { "dummy", "--frobnicate" }, "Unknown option --frobnicate" },
    { { "dummy", "--tls-ca", "ca.pem" }, "--tls-ca does not apply to dummy ports" },
    { { "remote", "0", "--tls-cert", "c.pem" }, "--tls-cert needs --tls-key" },
    { { "remote", "0", "--tls-cert", "c.pem", "--tls-key", "c.key" },
      "--tls-cert needs --tls-ca: the server is always verified" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = { ptzport () };
    argv.insert (argv.end (), c.args.begin (), c.args.end ());
    const auto result = ptztest::run_tool (argv);
    EXPECT_EQ (result.exit_code, 2) << c.message;
    // Empty standard output shows that the command line was refused before the first step,
    // "create", was reported.
    EXPECT_EQ (result.out, "") << c.message;
    const auto err = lines_of (result.err);
    // An ASSERT, because the checks below index the first line.
    ASSERT_EQ (err.size (), 1u) << result.err;
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ (err[0].rfind ("ptzport: usage: ", 0), 0u) << err[0];
    EXPECT_NE (err[0].find (c.message), std::string::npos) << err[0];
  }
}

TEST (PtzportCli, DrivesTheDummyPortThroughEveryStep)
{
  // The grouping of hex digits does not matter: ff, 01, 0051 and 00:00:52 add up to 1 + 1 + 2 + 3
  // = 7 bytes in a single write.
  const auto result = ptztest::run_tool (
      { ptzport (), "dummy", "--lock", "2", "ff", "01", "0051", "00:00:52", "--read", "4" });
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto out = lines_of (result.out);
  ASSERT_EQ (out.size (), 9u) << result.out;
  // Each row pairs the step's label with its values. The values stop at the opening parenthesis,
  // so what is printed behind it may vary from run to run. The rows starting with "0000 " are the
  // hex dumps that follow the write and the read.
  const char *expected[][2] = {
    { "] create: ", "kind dummy, type PTZPortDummy, byte_stream true (" },
    { "] open: ", "result 1, fd -1, status none (" },
    { "] lock: ", "type 2, granted true, async_count 0 (" },
    { "] write: ", "count 7, result 7 (" },
    { "0000 ", " ff 01 00 51 00 00 52   " },
    { "] read: ", "requested 4, count 4 (" },
    { "0000 ", " 00 00 00 00   " },
    { "] unlock: ", "lock_type 2 (" },
    { "] close: ", "result 0, status none (" },
  };
  // The bound is the number of printed lines, which is safe for indexing the table because the
  // size was asserted to be its nine rows.
  for (size_t i = 0; i < out.size (); i++) {
    EXPECT_NE (out[i].find (expected[i][0]), std::string::npos) << out[i];
    EXPECT_NE (out[i].find (expected[i][1]), std::string::npos) << out[i];
  }
  EXPECT_EQ (out[0].rfind ("[", 0), 0u);
  // The dump's text column shows printable bytes and dots for the rest: 51 is Q and 52 is R, so ff
  // 01 00 51 00 00 52 becomes "...Q..R".
  EXPECT_NE (out[4].find ("...Q..R"), std::string::npos) << out[4];
}

TEST (PtzportCli, PrintsOneJsonObjectPerStep)
{
  // Line settings on the command line add a "config" step, which the run without them in the test
  // above did not have. The seven bytes come as one unbroken word this time.
  const auto result
      = ptztest::run_tool ({ ptzport (), "--json", "dummy", "--baud", "4800", "--parity", "Even",
                             "--bias", "--lock", "1", "ff010051000052", "--read", "7" });
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto events = json_lines (result.out);
  EXPECT_EQ (steps_of (events),
             (std::vector<std::string> { "create", "config", "open", "lock", "write", "read",
                                         "unlock", "close", "exit" }));
  for (const auto &event : events)
    EXPECT_EQ (event["t_ms"].type, JsonValue::Type::Number);
  const JsonValue *config = find_step (events, "config");
  ASSERT_NE (config, nullptr);
  EXPECT_EQ ((*config)["type"].text, "serial");
  // No mode was given, which shows as null. Data bits and stop bits were not given either, yet
  // they show their defaults 8 and 1.
  EXPECT_EQ ((*config)["mode"].type, JsonValue::Type::Null);
  EXPECT_EQ ((*config)["baud"].number, 4800);
  EXPECT_EQ ((*config)["data_bits"].number, 8);
  EXPECT_EQ ((*config)["stop_bits"].number, 1);
  EXPECT_EQ ((*config)["parity"].text, "Even");
  // A bare --bias means on, while --termination was left out and reads as false.
  EXPECT_TRUE ((*config)["bias"].boolean);
  EXPECT_FALSE ((*config)["termination"].boolean);
  const JsonValue *write = find_step (events, "write");
  ASSERT_NE (write, nullptr);
  EXPECT_EQ ((*write)["bytes"].text, "FF 01 00 51 00 00 52");
  EXPECT_EQ ((*write)["result"].number, 7);
  EXPECT_EQ ((*write)["ms"].type, JsonValue::Type::Number);
  const JsonValue *read = find_step (events, "read");
  ASSERT_NE (read, nullptr);
  EXPECT_EQ ((*read)["count"].number, 7);
  // The dummy port answers with zeros and not with an echo of the seven bytes just written.
  EXPECT_EQ ((*read)["bytes"].text, "00 00 00 00 00 00 00");
  EXPECT_EQ (events.back ()["status"].number, 0);
}

TEST (PtzportCli, SendsTheBytesOfStandardInput)
{
  // The explicit length of 9 keeps the bytes after the NUL. The last two are a quote and a
  // backslash, which would break the JSON if they were printed raw; as hex they are 22 and 5C.
  const std::string input ("\xFF\x01\x00\x51\x00\x00\x52\"\\", 9);
  const auto result = ptztest::run_tool ({ ptzport (), "dummy", "--stdin", "--json" }, input);
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto events = json_lines (result.out);
  const JsonValue *write = find_step (events, "write");
  ASSERT_NE (write, nullptr);
  EXPECT_EQ ((*write)["bytes"].text, "FF 01 00 51 00 00 52 22 5C");
  EXPECT_EQ ((*write)["count"].number, 9);
}

TEST (PtzportCli, HelpDocumentsEveryOptionWithExamples)
{
  const auto result = ptztest::run_tool ({ ptzport (), "--help" });
  EXPECT_EQ (result.exit_code, 0);
  // The fragments include the argument names, so renaming a placeholder in the help text fails
  // here as well as dropping an option.
  for (const char *text :
       { "--lock=TYPE",     "--read=N",        "--timeout=MS",  "--watch",     "--stdin",
         "--json",          "--quiet",         "--device=PATH", "--host=HOST", "--port=PORT",
         "--key-file=FILE", "--auto-conf",     "--mode=MODE",   "--baud=BAUD", "--data-bits=N",
         "--stop-bits=N",   "--parity=PARITY", "--rtscts",      "--xonxoff",   "--bias",
         "--termination",   "Examples:",       "Exit status:",  "dummy " })
    EXPECT_NE (result.out.find (text), std::string::npos) << text;
}

// The stand-in image-control service, recording each Get and Set to a file.
class OpticsService {
public:
  // OPTIONS are passed on to the simulator; the tests use them to preset property values before
  // the first request arrives.
  explicit OpticsService (const std::vector<std::string> &options = {})
  {
    std::vector<std::string> argv = { ptztest::tool_path ("ptz-optics-sim"), "--record", record_ };
    argv.insert (argv.end (), options.begin (), options.end ());
    process_ = std::make_unique<ptztest::ToolProcess> (argv);
    // Polls the program's error output every 10 ms for its ready message, for at most 1000 rounds
    // or about 10 seconds. A request sent earlier could find no service on the bus.
    for (int i = 0; i < 1000 && process_->err ().find ("serving") == std::string::npos; i++)
      usleep (10000);
  }
  // Reads the file again on each call, so the result holds what has been recorded up to that
  // moment.
  std::vector<std::string> records () const { return lines_of (ptztest::read_file (record_)); }

private:
  // The order of these members counts: record_ is built from dir_, and process_ comes last so that
  // it is destroyed before the directory it writes into.
  ptztest::TempDir dir_;
  std::string record_ = dir_.file ("record");
  std::unique_ptr<ptztest::ToolProcess> process_;
};

TEST (PtzportCli, OpticsNamedRequestsBecomeServiceGetsAndSets)
{
  // The private bus has to be up before the service and ptzport start, so that both meet there and
  // not on the bus of the machine.
  ptztest::PrivateBus::system ();
  // OpticsWideHFoV is left unset on purpose: the table expects 0 for it, next to the preset 2.5
  // and 3.25.
  OpticsService service ({ "--set", "OpticsMaxMag=2.5", "--set", "OpticsTeleHFoV=3.25", "--set",
                           "FocusState=custom_focus_area", "--set", "IsDay=1", "--set",
                           "CustomFocusArea0=0,0,10,10" });
  // A value is the text as printed, with the quotes when it is a JSON string, so 1 and "1" are
  // told apart. In the zoom-speed row the "--" ends the options; without it -5 would look like
  // one.
  struct {
    std::vector<std::string> words;
    const char *step;
    std::vector<std::pair<std::string, std::string> > values; // name, printed JSON value
  } cases[] = {
    { { "get", "optics" },
      "get",
      { { "max_mag", "2.5" }, { "wide_hfov", "0" }, { "tele_hfov", "3.25" } } },
    { { "get", "focus-state" }, "get", { { "value", "\"custom_focus_area\"" } } },
    { { "get", "is-day" }, "get", { { "value", "1" } } },
    { { "get", "custom-focus-area" }, "get", { { "value", "\"0,0,10,10\"" } } },
    { { "set", "zoom-position", "4200" }, "set", { { "value", "4200" } } },
    { { "set", "--", "zoom-speed", "-5" }, "set", { { "value", "-5" } } },
    { { "set", "auto-focus", "on" }, "set", { { "value", "1" } } },
    { { "set", "zoom-stop" }, "set", {} },
    { { "set", "focus-state", "continuous" }, "set", { { "value", "\"continuous\"" } } },
    { { "set", "custom-focus-area", "1,2,3,4" }, "set", { { "value", "\"1,2,3,4\"" } } },
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = { ptzport (), "--json", "optics" };
    argv.insert (argv.end (), c.words.begin (), c.words.end ());
    const auto result = ptztest::run_tool (argv);
    EXPECT_EQ (result.exit_code, 0) << c.words[1] << ": " << result.err;
    const auto events = json_lines (result.out);
    // Each request is a run of its own with its own open and close, and "get" or "set" is its
    // single step in between.
    EXPECT_EQ (steps_of (events),
               (std::vector<std::string> { "create", "open", c.step, "close", "exit" }));
    const JsonValue *step = find_step (events, c.step);
    ASSERT_NE (step, nullptr) << result.out;
    for (const auto &[name, printed] : c.values) {
      // Built as raw JSON text, for example "max_mag":2.5, and searched in the output, since a
      // parsed value would hide how the number was written.
      const std::string fragment = "\"" + name + "\":" + printed;
      EXPECT_NE (result.out.find (fragment), std::string::npos) << fragment << " in " << result.out;
    }
  }
  // The record covers all ten runs in order. "get optics" alone makes the first five Gets. On the
  // way to the service "on" becomes 1, zoom-stop sends a 1 of its own, and strings are recorded in
  // single quotes.
  EXPECT_EQ (
      service.records (),
      (std::vector<std::string> {
          "Get OpticsMaxMag", "Get OpticsWideHFoV", "Get OpticsWideVFoV", "Get OpticsTeleHFoV",
          "Get OpticsTeleVFoV", "Get FocusState", "Get IsDay", "Get CustomFocusArea0",
          "Set ZoomPosition 4200", "Set ZoomSpeed -5", "Set AutoFocus 1", "Set ZoomStop 1",
          "Set FocusState 'continuous'", "Set CustomFocusArea0 '1,2,3,4'" }));
}

TEST (PtzportCli, OpticsRefusalsAndBadRequests)
{
  ptztest::PrivateBus::system ();
  // 4294967296 is 2 to the power of 32, the first whole number that no longer fits into 32 bits.
  // "Continuous" is refused because the state names are matched with their case.
  struct {
    std::vector<std::string> words;
    const char *message;
  } usage[] = {
    { { "zoom" }, "optics requests are \"get NAME\" and \"set NAME [VALUE]\", not \"zoom\"" },
    { { "get" }, "get needs a name: capabilities, cam-block-error" },
    { { "get", "zoom-position" }, "cannot get \"zoom-position\"; readable: capabilities" },
    { { "set", "is-day", "1" }, "cannot set \"is-day\"; settable: zoom-position" },
    { { "set", "zoom-position" }, "set zoom-position takes one value" },
    { { "set", "zoom-position", "far" }, "set zoom-position: \"far\" is not a 32-bit number" },
    { { "set", "zoom-position", "4294967296" }, "is not a 32-bit number" },
    { { "set", "zoom-stop", "1" }, "set zoom-stop takes no value" },
    { { "get", "optics", "now" }, "get optics takes no value" },
    { { "set", "focus-state", "Continuous" }, "\"Continuous\" is not continuous" },
    { { "get", "optics", "--read", "4" }, "--read does not apply to optics ports" },
    { { "get", "optics", "--baud", "9600" }, "--baud does not apply to optics ports" },
  };
  // No optics service runs in this test, so these refusals cannot depend on an answer from one:
  // the words are checked first, with exit status 2.
  for (const auto &c : usage) {
    std::vector<std::string> argv = { ptzport (), "optics" };
    argv.insert (argv.end (), c.words.begin (), c.words.end ());
    const auto result = ptztest::run_tool (argv);
    EXPECT_EQ (result.exit_code, 2) << c.message;
    EXPECT_NE (result.err.find (c.message), std::string::npos) << result.err;
  }

  // No service on the bus: the Get fails; the library's message and the
  // program's one-line error both reach standard error.
  const auto refused = ptztest::run_tool ({ ptzport (), "optics", "get", "is-day" });
  EXPECT_EQ (refused.exit_code, 1);
  EXPECT_NE (refused.err.find ("ptzport: Failed to get property IsDay ("), std::string::npos)
      << refused.err;
  EXPECT_NE (
      refused.err.find ("ptzport: optics 1 get is-day: the port refused request 27 (result -1)\n"),
      std::string::npos)
      << refused.err;
  // With --quiet the library's message is gone and the program's own line is all that remains,
  // hence the comparison with the whole text instead of a search.
  const auto quiet = ptztest::run_tool ({ ptzport (), "--quiet", "optics", "get", "is-day" });
  EXPECT_EQ (quiet.exit_code, 1);
  EXPECT_EQ (quiet.err, "ptzport: optics 1 get is-day: the port refused request 27 (result -1)\n");
  // Here the leading 2 is taken as the channel and "get is-day" as the request. The failure comes
  // at "create", so it names the channel and no request.
  const auto channel = ptztest::run_tool ({ ptzport (), "optics", "2", "get", "is-day" });
  EXPECT_EQ (channel.exit_code, 1);
  EXPECT_NE (
      channel.err.find ("ptzport: create optics 2: the optics port exists for channel 1 only"),
      std::string::npos)
      << channel.err;
}

TEST (PtzportCli, WindowRequestsReachTheCameraDevice)
{
  ptztest::TempDir dir;
  // A plain file opens like the device but refuses every device request.
  const std::string device = dir.write ("cam0", "");
  // Two lines are expected for each request: the library's, which starts with the name of the
  // device request, and the program's, which names the command and the request number. The sub-box
  // row has 16 values, two groups of eight.
  struct {
    std::vector<std::string> words;
    const char *library_message;
    const char *error;
  } refused[] = {
    { { "set-window", "0", "0", "1920", "1080" },
      "CAM_IOC_SET_WINDOW: ",
      "window 0 set-window: the port refused request 1 (result -1)" },
    { { "set-sub-boxes", "0", "0", "960", "540", "0", "0", "960", "540", "960", "0", "960", "540",
        "960", "0", "960", "540" },
      "CAM_IOC_SET_SCALER_SUB_BOXES: ",
      "window 0 set-sub-boxes: the port refused request 1" },
    { { "get-window" }, "CAM_IOC_GET_WINDOW: ", "window 0 get-window: the port refused request 0" },
    { { "get-default-window" },
      "CAM_IOC_GET_DEFAULT_SETTINGS: ",
      "window 0 get-default-window: the port refused request 2" },
    { { "freeze", "on" },
      "CAM_IOC_SET_IMAGE_FREEZE: ",
      "window 0 freeze: the port refused request 3" },
    { { "flip", "off" }, "CAM_IOC_EFLIP: ", "window 0 flip: the port refused request 4" },
    { { "video", "on" }, "CAM_IOC_SET_NO_VIDEO: ", "window 0 video: the port refused request 5" },
  };
  for (const auto &c : refused) {
    std::vector<std::string> argv = { ptzport (), "--json", "window", "--device", device };
    argv.insert (argv.end (), c.words.begin (), c.words.end ());
    const auto result = ptztest::run_tool (argv);
    EXPECT_EQ (result.exit_code, 1) << c.error;
    EXPECT_NE (result.err.find (std::string ("ptzport: ") + c.library_message), std::string::npos)
        << result.err;
    EXPECT_NE (result.err.find (std::string ("ptzport: ") + c.error), std::string::npos)
        << result.err;
    const auto events = json_lines (result.out);
    // The "error" step follows the request, and "close" still comes after it: a refused request
    // does not skip the closing of the device. Only the two get- commands are reported as "get";
    // set-window, freeze, flip and video count as "set".
    EXPECT_EQ (steps_of (events),
               (std::vector<std::string> {
                   "create", "open",
                   c.words[0] == "get-window" || c.words[0] == "get-default-window" ? "get" : "set",
                   "error", "close", "exit" }));
  }

  // The default device of channel 7 does not exist here.
  const auto missing = ptztest::run_tool ({ ptzport (), "window", "7", "get-window" });
  EXPECT_EQ (missing.exit_code, 1);
  // Without --device the path is made from the index, so 7 gives /dev/cam7, and the message shows
  // both.
  EXPECT_NE (missing.err.find ("ptzport: open window 7 (/dev/cam7): No such file or directory "
                               "(open returned -1"),
             std::string::npos)
      << missing.err;

  // A wrong number of values is caught by count: three where four are needed, or four where a
  // multiple of eight is. The window port is never reached.
  struct {
    std::vector<std::string> words;
    const char *message;
  } usage[] = {
    { { "set-window", "0", "0", "1920" }, "set-window takes four values: X Y W H" },
    { { "set-window", "0", "0", "1920", "wide" }, "set-window: \"wide\" is not a number" },
    { { "set-sub-boxes", "1", "2", "3", "4" }, "set-sub-boxes takes groups of eight values" },
    { { "get-window", "1" }, "get-window takes no values" },
    { { "flip" }, "flip takes on or off" },
    { { "zoom", "in" }, "unknown window request \"zoom\"" },
    { { "--stdin", "get-window" }, "--stdin does not apply to window ports" },
  };
  // No --device is given, so a check made after opening would report the default device instead of
  // the wrong words.
  for (const auto &c : usage) {
    std::vector<std::string> argv = { ptzport (), "window" };
    argv.insert (argv.end (), c.words.begin (), c.words.end ());
    const auto result = ptztest::run_tool (argv);
    EXPECT_EQ (result.exit_code, 2) << c.message;
    EXPECT_NE (result.err.find (c.message), std::string::npos) << result.err;
  }
}

// A head on a pseudo-terminal served by ptz-port-server, with the
// settings, parameter and socket paths of this test.
class ServedHead {
public:
  // SERVER_ARGS are added behind "--index 0". The order inside matters: the bus, then the head,
  // then the server that opens the head.
  explicit ServedHead (const std::vector<std::string> &server_args)
  {
    ptztest::PrivateBus::system ();
    // The server opens the head through a link in this test's directory,
    // which the head removes as it stops, so that no reopen of the path
    // can reach the pseudo-terminal that next gets the head's number.
    head_path = stores.dir ().file ("head");
    head_ = std::make_unique<ptztest::ToolProcess> (std::vector<std::string> {
        ptztest::tool_path ("ptz-head-sim"), "--link", head_path, "--print-path" });
    // Waits for the path that the head prints. Once it is out the head is up, and the server
    // started next finds something to open.
    head_->read_line ();
    // Index 0 is what the tests rely on when they wait for the bus name with P0 and connect with
    // "client 0".
    std::vector<std::string> args = { "--index", "0" };
    args.insert (args.end (), server_args.begin (), server_args.end ());
    server.reset (); // the one before holds the device until it exits
    server = std::make_unique<ptztest::PortServerProcess> (head_path, args);
  }
  // The server stops before the head closes its pseudo-terminal, whose
  // number would otherwise be free for another test while the server
  // still reopens it.
  ~ServedHead () { server.reset (); }

  // Comes first because the two environment settings below take their paths from it, and so it is
  // also destroyed after them.
  ptztest::TempStores stores;
  // A prefix and not a whole path: the index is added to it, so port 0 is reached at "pm0" in this
  // test's directory.
  ptztest::ScopedEnv socket_prefix { "PTZPORT_PORTMANAGER_SOCKET", stores.dir ().file ("pm") };
  // Nothing creates this file, so a remote port has no key unless the command line gives one,
  // whatever is installed on the machine.
  ptztest::ScopedEnv fallback_key { "PTZPORT_AUTH_KEY_FILE", stores.dir ().file ("no-key") };
  std::string head_path;
  std::unique_ptr<ptztest::PortServerProcess> server;

private:
  // Declared after server, so it would be destroyed first if the destructor did not stop the
  // server explicitly.
  std::unique_ptr<ptztest::ToolProcess> head_;
};

// In the form the command line takes. The last byte is the sum of the five before it, leaving out
// the leading ff: 01 + 00 + 51 + 00 + 00 = 52. A changed byte needs a new sum.
const std::string kQueryPan = "ff010051000052";
// In the form the JSON output prints, upper case with spaces, so it can be compared with "bytes"
// directly but not passed on as input in its place. The sum works as above: 01 + 59 = 5A.
const std::string kPanAnswer = "FF 01 00 59 00 00 5A";

TEST (PtzportCli, ClientPortReachesTheHeadThroughThePortServer)
{
  ServedHead head ({});
  // The tool must not start before the server has come this far, or the client could find no port
  // manager yet. The log is printed on failure because it tells how far the server got.
  ASSERT_TRUE (head.server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager"))
      << head.server->log ();
  const auto result
      = ptztest::run_tool ({ ptzport (), "--json", "client", "0", "--baud", "9600", "--lock", "1",
                             kQueryPan, "--read", "7", "--timeout", "5000" });
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto events = json_lines (result.out);
  EXPECT_EQ (steps_of (events),
             (std::vector<std::string> { "create", "config", "open", "lock", "write", "read",
                                         "unlock", "close", "exit" }));
  const JsonValue *open = find_step (events, "open");
  ASSERT_NE (open, nullptr);
  EXPECT_EQ ((*open)["status"].text, "ok");
  // A real descriptor, unlike the dummy port, which reports fd -1 although its open succeeds.
  EXPECT_GE ((*open)["fd"].number, 0);
  const JsonValue *read = find_step (events, "read");
  ASSERT_NE (read, nullptr);
  EXPECT_EQ ((*read)["bytes"].text, kPanAnswer);
  // Waits instead of looking once, since the server may write this line a moment after the tool
  // has exited.
  EXPECT_TRUE (head.server->wait_for_line ("client 1: lock 1 released")) << head.server->log ();
}

TEST (PtzportCli, ClientPortWithoutADaemonIsRefused)
{
  ptztest::PrivateBus::system ();
  ptztest::TempDir dir;
  // The index is added here too, so client 3 looks for "none3", which does not exist in the fresh
  // directory.
  ptztest::ScopedEnv socket_prefix ("PTZPORT_PORTMANAGER_SOCKET", dir.file ("none"));
  const auto result = ptztest::run_tool ({ ptzport (), "--quiet", "client", "3", "ff" });
  EXPECT_EQ (result.exit_code, 1);
  // The message gives the socket path and the system's reason, and this is the wording that the
  // test of a full server below must not produce.
  EXPECT_EQ (result.err, "ptzport: open client 3: port manager " + dir.file ("none")
                            + "3: No such file or directory (status error)\n");
  // --quiet quiets standard error alone: the steps are still printed, including the open that
  // failed.
  EXPECT_NE (result.out.find ("] open: result -1, fd -1, status error"), std::string::npos)
      << result.out;
}

TEST (PtzportCli, AFullPortManagerIsToldApartFromAMissingOne)
{
  ServedHead head ({ "--max-clients", "1" });
  ASSERT_TRUE (head.server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager"))
      << head.server->log ();
  // A watching client takes the one place.
  ptztest::ToolProcess holder ({ ptzport (), "--json", "client", "0", "--watch" });
  // Reads on until the holder reports "watch", which proves that its open is done and the one
  // place is taken. An empty line ends the loop too, so a holder that stays silent cannot hang the
  // test.
  for (std::string line; (line = holder.read_line (5000)) != "";)
    if (line.find ("\"step\":\"watch\"") != std::string::npos)
      break;
  // The socket exists and answers this time, so the text points to a full server and not to a
  // missing file.
  const auto full = ptztest::run_tool ({ ptzport (), "--quiet", "client", "0", "ff" });
  EXPECT_EQ (full.exit_code, 1);
  EXPECT_EQ (full.err, "ptzport: open client 0: port manager " + head.stores.dir ().file ("pm")
                           + "0 answered but refused the connection (status error; the server "
                             "may be full, see its log)\n");
  // Has to come before the next client: stopping the holder frees the single place. An interrupted
  // watch counts as success, hence the 0.
  EXPECT_EQ (holder.stop (SIGINT), 0) << holder.err ();

  // Once open, a port-manager client writes only while locked.
  const auto unlocked = ptztest::run_tool ({ ptzport (), "--quiet", "client", "0", "ff" });
  // The run gets past the open and fails at the write, because no --lock was given. The dummy port
  // in contrast has no such rule in its tests.
  EXPECT_EQ (unlocked.exit_code, 1);
  EXPECT_EQ (unlocked.err,
             "ptzport: write client 0: write failed: the port is not locked (give --lock TYPE)\n");
}

TEST (PtzportCli, WatchPrintsWhatArrivesUntilInterrupted)
{
  ServedHead head ({});
  ASSERT_TRUE (head.server->wait_for_line ("acquired bus name com.korvi.PTZ.Port.P0.Manager"));
  // The query is sent once after the lock is granted, and the head's answer then arrives as
  // watched data, without any --read.
  ptztest::ToolProcess watch (
      { ptzport (), "--json", "client", "0", "--lock", "1", "--watch", kQueryPan });
  std::vector<std::string> lines;
  // Keeps the lines it passes, since the check of the steps at the end needs the output from the
  // beginning.
  for (std::string line; (line = watch.read_line (5000)) != "";) {
    lines.push_back (line);
    if (line.find ("\"step\":\"data\"") != std::string::npos)
      break;
  }
  // Guards the call of back() below, which is undefined on an empty vector.
  ASSERT_FALSE (lines.empty ()) << watch.err ();
  EXPECT_NE (lines.back ().find ("\"bytes\":\"" + kPanAnswer + "\""), std::string::npos)
      << lines.back () << watch.err ();
  EXPECT_EQ (watch.stop (SIGINT), 0) << watch.err ();
  // Collects what the program printed between the signal and its exit; those lines hold the steps
  // that are checked next.
  for (std::string line; (line = watch.read_line (1000)) != "";)
    lines.push_back (line);
  // The lines are joined again because json_lines splits its text itself.
  std::string out;
  for (const auto &line : lines)
    out += line + "\n";
  const auto steps = steps_of (json_lines (out));
  // Without four steps the iterator arithmetic below would reach before the start of the vector.
  ASSERT_GE (steps.size (), 4u);
  // The interrupt goes through the normal ending: the lock is given back and the port closed
  // before the program exits.
  EXPECT_EQ (std::vector<std::string> (steps.end () - 4, steps.end ()),
             (std::vector<std::string> { "interrupted", "unlock", "close", "exit" }));
}

TEST (PtzportCli, RemotePortAuthenticatesWithTheKeyFile)
{
  ServedHead head ({});
  head.stores.dir ().write ("server-key", "s3cret\n", 0600);
  // Assigning a new server would start it before the old one is destroyed, and both would then use
  // the same head. The explicit reset puts the end of the old one first; the head keeps running
  // throughout.
  head.server.reset ();
  head.server = std::make_unique<ptztest::PortServerProcess> (
      head.head_path, std::vector<std::string> { "--tcp", "--port", "0", "--key-file",
                                                 head.stores.dir ().file ("server-key") });
  const int tcp_port = head.server->tcp_port ();
  ASSERT_GT (tcp_port, 0) << head.server->log ();
  const std::string port_text = std::to_string (tcp_port);
  const std::string good = head.stores.dir ().write ("good-key", "s3cret\n", 0600);
  const std::string wrong = head.stores.dir ().write ("wrong-key", "guess", 0600);
  // The right key in a file that others can read, so that its mode is the sole reason for the
  // refusal below.
  const std::string open_key = head.stores.dir ().write ("open-key", "s3cret", 0644);

  const auto result = ptztest::run_tool (
      { ptzport (), "--json", "remote", "0", "--host", "127.0.0.1", "--port", port_text,
        "--key-file", good, "--lock", "1", kQueryPan, "--read", "7", "--timeout", "5000" });
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto events = json_lines (result.out);
  const JsonValue *read = find_step (events, "read");
  ASSERT_NE (read, nullptr) << result.out;
  EXPECT_EQ ((*read)["bytes"].text, kPanAnswer);
  // Both outputs are searched for the key, after a run that used it successfully.
  EXPECT_EQ (result.err.find ("s3cret"), std::string::npos) << "the key never shows";
  EXPECT_EQ (result.out.find ("s3cret"), std::string::npos) << "the key never shows";

  // A key file with a "\r\n" line end holds the same key, as for the server.
  const std::string crlf = head.stores.dir ().write ("crlf-key", "s3cret\r\n", 0600);
  const auto crlf_result = ptztest::run_tool (
      { ptzport (), "--quiet", "remote", "0", "--host", "127.0.0.1", "--port", port_text,
        "--key-file", crlf, "--lock", "1", kQueryPan, "--read", "7", "--timeout", "5000" });
  EXPECT_EQ (crlf_result.exit_code, 0) << crlf_result.err << head.server->log ();

  // The lock and the query are given to show that they are not reached: the wrong key already
  // fails the open, and that is the step the error names.
  const auto refused
      = ptztest::run_tool ({ ptzport (), "--quiet", "remote", "0", "--host", "127.0.0.1", "--port",
                             port_text, "--key-file", wrong, "--lock", "1", kQueryPan });
  EXPECT_EQ (refused.exit_code, 1);
  EXPECT_EQ (refused.err, "ptzport: open remote 0: the server refused the authentication: no "
                         "key, or another key than its own (status auth-failed)\n");

  // This fails one step earlier, at "create", because the key file is read before a connection is
  // made. The server plays no part in it.
  const auto exposed
      = ptztest::run_tool ({ ptzport (), "--quiet", "remote", "0", "--host", "127.0.0.1", "--port",
                             port_text, "--key-file", open_key });
  EXPECT_EQ (exposed.exit_code, 1);
  EXPECT_EQ (exposed.err, "ptzport: create remote 0: key file " + open_key
                              + ": readable by group or others (chmod 600 it)\n");

  // The range of the server port is checked when the port is created, so this exits with 1 and not
  // with the 2 of a usage error.
  const auto low = ptztest::run_tool ({ ptzport (), "remote", "0", "--port", "80" });
  EXPECT_EQ (low.exit_code, 1);
  EXPECT_NE (low.err.find ("--port 80: the server port is 1024 to 65535"), std::string::npos)
      << low.err;
}

// The next line of PROCESS's output holding FRAGMENT, or empty after
// TIMEOUT_MS.
std::string line_with (ptztest::ToolProcess &process, const std::string &fragment,
                       int timeout_ms = 10000)
{
  // One deadline covers the whole search: each read gets just the time that is left, so a stream
  // of other lines cannot stretch the wait. Lines without FRAGMENT are dropped, so callers have to
  // look for events in the order they are printed.
  const auto deadline = ptztest::deadline_after (timeout_ms);
  for (std::string line; ptztest::ms_left (deadline) > 0;)
    if ((line = process.read_line (ptztest::ms_left (deadline))).find (fragment)
        != std::string::npos)
      return line;
  return "";
}

TEST (PtzportCli, RemotePortRunsInsideTlsWithTheCertificateFiles)
{
  ServedHead head ({});
  // The certificate files go into the directory of the test's stores and have to exist before the
  // server that reads them is started.
  ptztest::TestCertificates certs (head.stores.dir ());
  ASSERT_TRUE (certs.ok ()) << certs.error ();
  head.server.reset ();
  // Started without a key file. Here the certificates identify both ends, and the CA given to the
  // server is what it checks clients against.
  head.server = std::make_unique<ptztest::PortServerProcess> (
      head.head_path,
      std::vector<std::string> { "--tcp", "--port", "0", "--tls-cert", certs.server.cert,
                                 "--tls-key", certs.server.key, "--tls-ca", certs.ca });
  const int tcp_port = head.server->tcp_port ();
  ASSERT_GT (tcp_port, 0) << head.server->log ();
  // Holds what both runs share: the address and the CA for checking the server, but no certificate
  // for the client. The second run depends on that gap.
  const std::vector<std::string> remote = { ptzport (), "--json", "remote", "0", "--host",
                                            "127.0.0.1", "--port", std::to_string (tcp_port),
                                            "--tls-ca", certs.ca };
  auto with = [&remote] (std::vector<std::string> more) {
    std::vector<std::string> argv = remote;
    argv.insert (argv.end (), more.begin (), more.end ());
    return ptztest::run_tool (argv);
  };

  // The connection goes to a numeric address, so the name to expect in the server's certificate is
  // given separately.
  const auto result
      = with ({ "--tls-cert", certs.client.cert, "--tls-key", certs.client.key, "--tls-server-name",
                "localhost", "--lock", "1", kQueryPan, "--read", "7", "--timeout", "5000" });
  EXPECT_EQ (result.exit_code, 0) << result.err << head.server->log ();
  const auto events = json_lines (result.out);
  const JsonValue *read = find_step (events, "read");
  ASSERT_NE (read, nullptr) << result.out;
  EXPECT_EQ ((*read)["bytes"].text, kPanAnswer);

  // Without its certificate the server turns the port away, and the
  // library's line says why.
  const auto refused = with ({ "--lock", "1", kQueryPan });
  EXPECT_EQ (refused.exit_code, 1);
  // In TLS 1.3 a client finishes its side of the handshake before the server has judged its
  // certificate. The refusal therefore arrives as an alert on a session that already seemed open,
  // and the message speaks of a session that ended. The wording of the alert comes from the TLS
  // library.
  EXPECT_NE (refused.err.find ("TLS session with the server ended: tlsv13 alert certificate "
                               "required"),
             std::string::npos)
      << refused.err;
}

// A remote server that dies and comes back on the same port: --watch says
// so, tries again with growing waits, and shows the data of the new
// connection.
TEST (PtzportCli, WatchReconnectsAfterTheServerWentAway)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  ptztest::ScopedEnv fallback_key { "PTZPORT_AUTH_KEY_FILE", stores.dir ().file ("no-key") };
  // A bare pseudo-terminal instead of a head simulator, because the test itself has to play the
  // device and choose when data is sent.
  ptztest::PtyPair device;
  auto server = std::make_unique<ptztest::PortServerProcess> (
      device.slave_path (), std::vector<std::string> { "--tcp", "--port", "0" });
  const int tcp_port = server->tcp_port ();
  ASSERT_GT (tcp_port, 0) << server->log ();
  ptztest::ToolProcess watch ({ ptzport (), "--json", "remote", "0", "--host", "127.0.0.1",
                                "--port", std::to_string (tcp_port), "--lock", "1", "--watch" });
  // The server may be killed only after this event. Earlier, the first open could fail, which ends
  // the program instead of starting a reconnect.
  ASSERT_NE (line_with (watch, "\"step\":\"watch\""), "") << watch.err ();

  // SIGKILL gives the server no chance to say goodbye or clean up, so the client has to notice the
  // loss from the connection alone.
  server->stop (SIGKILL);
  server.reset ();
  EXPECT_NE (line_with (watch, "\"step\":\"lost\""), "") << watch.err ();
  // Seeing one failed attempt first is what makes the order certain: the new server starts only
  // after this, so the first attempt cannot succeed by luck.
  const std::string failed = line_with (watch, "\"step\":\"reconnect\"", 20000);
  EXPECT_NE (failed.find ("\"connected\":false"), std::string::npos) << failed << watch.err ();

  server.reset (); // the one before holds the device until it exits
  // The port number is given explicitly this time, because the watching client goes on trying the
  // old one. With 0 the new server would get another port and not be found.
  server = std::make_unique<ptztest::PortServerProcess> (
      device.slave_path (),
      std::vector<std::string> { "--tcp", "--port", std::to_string (tcp_port) });
  ASSERT_EQ (server->tcp_port (), tcp_port) << server->log ();
  // A refused connection costs the remote port's open three seconds.
  const std::string back = line_with (watch, "\"connected\":true", 20000);
  ASSERT_NE (back, "") << watch.err () << server->log ();
  // The client asks for its lock again after reconnecting. It is "client 1" once more because a
  // new server counts from the start. The data is sent only after this line, when the client is
  // known to be listening.
  ASSERT_TRUE (server->wait_for_line ("client 1: lock 1 granted")) << server->log ();
  device.device_send ({ 0x01, 0x02, 0x03 });
  const std::string data = line_with (watch, "\"step\":\"data\"");
  EXPECT_NE (data.find ("\"bytes\":\"01 02 03\""), std::string::npos) << data;
  EXPECT_EQ (watch.stop (SIGINT), 0) << watch.err ();
}

// Ctrl-C ends a long read at once instead of after its time-out.
TEST (PtzportCli, InterruptEndsAPendingReadAtOnce)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  ptztest::ScopedEnv fallback_key { "PTZPORT_AUTH_KEY_FILE", stores.dir ().file ("no-key") };
  ptztest::PtyPair device;
  ptztest::PortServerProcess server (device.slave_path (),
                                     std::vector<std::string> { "--tcp", "--port", "0" });
  const int tcp_port = server.tcp_port ();
  ASSERT_GT (tcp_port, 0) << server.log ();
  ptztest::ToolProcess reader ({ ptzport (), "--json", "remote", "0", "--host", "127.0.0.1",
                                 "--port", std::to_string (tcp_port), "--read", "7",
                                 "--timeout", "10000" });
  // The interrupt is meant to hit the read, so the open has to be over first.
  ASSERT_NE (line_with (reader, "\"step\":\"open\""), "") << reader.err ();
  // The start of a read is not announced by any event, so a short pause lets the program get from
  // its open into the waiting read.
  usleep (300000);
  const auto interrupted = ptztest::Clock::now ();
  // The 9000 ms allowed for stopping stay below the read's own time-out of 10000 ms, so a program
  // that ignores the signal cannot pass by simply timing out.
  reader.stop (SIGINT, 9000);
  // Two seconds leave room for a slow machine and are still far from the time-out of ten.
  EXPECT_LT (ptztest::ms_since (interrupted), 2000);
}

TEST (PtzportCli, KindsWithAnIndexRequireIt)
{
  // "ff" stands where the index belongs and could be read as data. The program has to ask for the
  // index instead of falling back to a default one.
  for (const char *kind : { "client", "remote" }) {
    const auto result = ptztest::run_tool ({ ptzport (), kind, "ff" });
    EXPECT_EQ (result.exit_code, 2) << kind;
    EXPECT_EQ (result.err, std::string ("ptzport: usage: ") + kind + " needs an index: ptzport "
                               + kind + " N\n");
  }
}

// A head simulator alone, for the serial port to open directly, through
// a link in this test's directory (see ServedHead).  PATH stays empty when
// the head did not start.
class LocalHead {
public:
  // OPTIONS go to the simulator behind its link, for example a line speed that differs from its
  // default.
  explicit LocalHead (const std::vector<std::string> &options = {})
  {
    ptztest::PrivateBus::system ();
    std::vector<std::string> argv = { ptztest::tool_path ("ptz-head-sim"), "--link",
                                      stores.dir ().file ("head"), "--print-path" };
    argv.insert (argv.end (), options.begin (), options.end ());
    process = std::make_unique<ptztest::ToolProcess> (argv);
    // The printed line is used just as a sign that the head is up. The path handed to the tests is
    // the link, not the pseudo-terminal that was printed.
    if (!process->read_line ().empty ())
      path = stores.dir ().file ("head");
  }
  // Declared first and so destroyed last: the head's link lies in this directory and the head is
  // stopped before the directory goes.
  ptztest::TempStores stores;
  std::unique_ptr<ptztest::ToolProcess> process;
  std::string path;
};

TEST (PtzportCli, SerialPortQueriesTheHeadAndKeepsItsSettings)
{
  // The speed has to match the --baud of the run below, or the head would not understand the
  // query, as the next test shows.
  LocalHead head ({ "--baud", "4800" });
  ASSERT_FALSE (head.path.empty ()) << head.process->err ();
  const auto result = ptztest::run_tool ({ ptzport (), "--json", "serial", "1", "--device",
                                           head.path, "--baud", "4800", "--stop-bits", "2",
                                           kQueryPan, "--read", "7", "--timeout", "5000" });
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto events = json_lines (result.out);
  // A serial port is configured once open, then shows what the device holds.
  EXPECT_EQ (steps_of (events),
             (std::vector<std::string> { "create", "callback", "open", "config", "show", "write",
                                         "read", "callback", "close", "exit" }));
  const JsonValue *show = find_step (events, "show");
  ASSERT_NE (show, nullptr);
  // "show" tells what the device holds and "config" what was asked for, so both are checked for
  // the same 4800 baud and 2 stop bits.
  EXPECT_EQ ((*show)["baud"].number, 4800);
  EXPECT_EQ ((*show)["stop_bits"].number, 2);
  EXPECT_EQ ((*show)["parity"].text, "None");
  const JsonValue *config = find_step (events, "config");
  ASSERT_NE (config, nullptr);
  // Fields not given come from the port's settings: mode RS485 of port 1.
  EXPECT_EQ ((*config)["mode"].text, "RS485");
  EXPECT_EQ ((*config)["baud"].number, 4800);
  EXPECT_EQ ((*config)["stop_bits"].number, 2);
  const JsonValue *read = find_step (events, "read");
  ASSERT_NE (read, nullptr);
  EXPECT_EQ ((*read)["bytes"].text, kPanAnswer);
  // The configuration thread finished before the program exited.
  EXPECT_EQ (head.stores.parameter ("root.Serial.Ser1.BaudRate"), "4800");
  // Checked along with the speed because both were given on the command line and differ from the
  // port's usual 9600 baud and 1 stop bit.
  EXPECT_EQ (head.stores.parameter ("root.Serial.Ser1.StopBits"), "2");
}

TEST (PtzportCli, SerialReadTimesOutWhenTheHeadDoesNotAnswer)
{
  LocalHead head ({ "--baud", "4800" });
  ASSERT_FALSE (head.path.empty ()) << head.process->err ();
  // At 9600 baud the head does not understand the query.
  const auto result
      = ptztest::run_tool ({ ptzport (), "--quiet", "serial", "1", "--device", head.path, "--baud",
                             "9600", kQueryPan, "--read", "7", "--timeout", "300" });
  EXPECT_EQ (result.exit_code, 1);
  EXPECT_EQ (result.err, "ptzport: read serial 1: timed out after 300 ms with 0 of 7 bytes\n");
  // The lower bound shows that the read waited its full 300 ms. The upper one is generous, as the
  // time includes starting the program.
  EXPECT_GT (result.seconds, 0.3);
  EXPECT_LT (result.seconds, 10.0);
  // The head's own log confirms why no answer came: the query arrived at the wrong speed and was
  // not simply lost.
  EXPECT_NE (head.process->err ().find ("line speed differs from 4800 baud"), std::string::npos);
}

TEST (PtzportCli, SerialFailuresNameTheDeviceOrIndex)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  // A name in a fresh directory that nothing creates, so the open fails with the same system error
  // on any machine.
  const std::string missing = stores.dir ().file ("no-such-tty");
  const auto open
      = ptztest::run_tool ({ ptzport (), "--quiet", "serial", "1", "--device", missing });
  EXPECT_EQ (open.exit_code, 1);
  EXPECT_EQ (open.err, "ptzport: open serial 1 (" + missing
                          + "): No such file or directory (open returned -1, status none)\n");
  // The index is refused at "create", before a device is chosen, so this message names the index
  // and no path.
  const auto index = ptztest::run_tool ({ ptzport (), "--quiet", "serial", "5", "ff" });
  EXPECT_EQ (index.exit_code, 1);
  EXPECT_EQ (index.err, "ptzport: create serial 5: the serial port index is 0 to 2\n");
}

// --quiet drops the copies of the library's log, never the reason for the
// exit status: a device that opens but takes no line settings (a regular
// file) is named with the library's own cause.
TEST (PtzportCli, QuietStillGivesTheLibrarysCause)
{
  ptztest::PrivateBus::system ();
  ptztest::TempStores stores;
  const std::string not_a_tty = stores.dir ().write ("not-a-tty", "", 0600);
  const auto open
      = ptztest::run_tool ({ ptzport (), "--quiet", "serial", "1", "--device", not_a_tty });
  EXPECT_EQ (open.exit_code, 1);
  // Only the start is compared, up to the library function that failed. The system's reason
  // follows it and is left open.
  EXPECT_EQ (
      open.err.rfind ("ptzport: open serial 1 (" + not_a_tty + "): ptz_port_serial_open: ", 0), 0u)
      << open.err;
  // This is the general wording for an open without a known cause; it must not take the place of
  // the library's message.
  EXPECT_EQ (open.err.find ("refused: open returned"), std::string::npos) << open.err;
  // Counting line ends proves that the cause is part of the one error line and not a second line
  // that slipped past --quiet.
  EXPECT_EQ (std::count (open.err.begin (), open.err.end (), '\n'), 1) << open.err;
}

TEST (PtzportCli, ShowReportsTheKernelRs485State)
{
  LocalHead head;
  ASSERT_FALSE (head.path.empty ()) << head.process->err ();
  // A pseudo-terminal has no RS-485 record.
  const auto pty = ptztest::run_tool (
      { ptzport (), "--json", "--quiet", "serial", "1", "--device", head.path, "--show" });
  EXPECT_EQ (pty.exit_code, 0) << pty.err;
  const auto pty_events = json_lines (pty.out);
  const JsonValue *missing = find_step (pty_events, "rs485");
  ASSERT_NE (missing, nullptr) << pty.out;
  EXPECT_EQ ((*missing)["kernel_rs485"].type, JsonValue::Type::Bool);
  EXPECT_FALSE ((*missing)["kernel_rs485"].boolean);
  // The expected reason is obtained for the same path instead of being written down here, so the
  // test does not depend on one fixed error text.
  EXPECT_EQ ((*missing)["reason"].text, ptztest::rs485_answer (head.path));

  // The driver stand-in answers as a UART with RS-485 support: the port
  // wrote its record at open, and --show reads it back.
  head.stores.write_shell ("SERIAL1_RS485_DELAY_BEFORE_SEND=5\nSERIAL1_RS485_DELAY_AFTER_SEND=7\n");
  // Declared outside the block so that the result outlives the preload setting.
  ptztest::ToolResult uart;
  {
    // LD_PRELOAD makes the loader put this library in front of the system's in programs started
    // from now on. The block limits it to the single run below.
    ptztest::ScopedEnv preload ("LD_PRELOAD", PTZ_SERIAL_DRIVER_PRELOAD);
    uart = ptztest::run_tool ({ ptzport (), "--json", "--quiet", "serial", "1", "--device",
                                head.path, "--mode", "RS422", "--termination", "--show" });
  }
  EXPECT_EQ (uart.exit_code, 0) << uart.err;
  const auto events = json_lines (uart.out);
  EXPECT_EQ (steps_of (events),
             (std::vector<std::string> { "create", "callback", "open", "config", "show",
                                         "rs485", "callback", "close", "exit" }));
  const JsonValue *rs485 = find_step (events, "rs485");
  ASSERT_NE (rs485, nullptr) << uart.out;
  EXPECT_TRUE ((*rs485)["kernel_rs485"].boolean) << uart.out;
  EXPECT_TRUE ((*rs485)["enabled"].boolean);
  // The levels differ between sending and idle, so a port that mixed up the two fields would be
  // caught.
  EXPECT_EQ ((*rs485)["rts_on_send"].text, "high");
  EXPECT_EQ ((*rs485)["rts_after_send"].text, "low");
  // RS422 has a separate pair of wires for each direction, so receiving can go on while sending.
  EXPECT_TRUE ((*rs485)["rx_during_tx"].boolean);
  EXPECT_TRUE ((*rs485)["termination"].boolean);
  // The two delays come from the shell settings written above. They are 5 and 7 so that a swap of
  // before and after would show.
  EXPECT_EQ ((*rs485)["delay_before_send_ms"].number, 5);
  EXPECT_EQ ((*rs485)["delay_after_send_ms"].number, 7);

  const auto coax = ptztest::run_tool ({ ptzport (), "coax", "0", "--show" });
  EXPECT_EQ (coax.exit_code, 2);
  EXPECT_EQ (coax.err, "ptzport: usage: --show does not apply to coax ports\n");
}

TEST (PtzportCli, CoaxPortCarriesTheHeadProtocol)
{
  LocalHead head;
  ASSERT_FALSE (head.path.empty ()) << head.process->err ();
  // The coax port is pointed at the same head by --device, so the query and answer of the serial
  // tests can be used unchanged.
  const auto result
      = ptztest::run_tool ({ ptzport (), "--json", "coax", "0", "--device", head.path, "--mode",
                             "coaxctrl", kQueryPan, "--read", "7", "--timeout", "5000" });
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto events = json_lines (result.out);
  const JsonValue *config = find_step (events, "config");
  ASSERT_NE (config, nullptr) << result.out;
  EXPECT_EQ ((*config)["type"].text, "coax");
  EXPECT_EQ ((*config)["mode"].text, "coaxctrl");
  const JsonValue *read = find_step (events, "read");
  ASSERT_NE (read, nullptr) << result.out;
  EXPECT_EQ ((*read)["bytes"].text, kPanAnswer);

  // Line parity is a serial setting; for coax it is a usage error with status 2, found before any
  // device is opened.
  const auto serial_option = ptztest::run_tool ({ ptzport (), "coax", "0", "--parity", "Odd" });
  EXPECT_EQ (serial_option.exit_code, 2);
  EXPECT_EQ (serial_option.err, "ptzport: usage: --parity does not apply to coax ports\n");
}

} // namespace

namespace {

// Serial port 1 on a pseudo-terminal, which keeps parity off and CS8.
struct SerialOnPty {
  SerialOnPty () { ptztest::PrivateBus::system (); }
  // --quiet is part of every run, which leaves just the program's own error line on standard error
  // and lets the tests compare it as a whole.
  ptztest::ToolResult run (std::vector<std::string> options) const
  {
    std::vector<std::string> argv = { ptzport (), "--quiet", "serial", "1", "--device",
                                      pty.slave_path () };
    argv.insert (argv.end (), options.begin (), options.end ());
    return ptztest::run_tool (argv);
  }
  ptztest::TempStores stores;
  ptztest::PtyPair pty;
};

} // namespace

TEST (PtzportCli, ShowPrintsWhatTheDeviceHolds)
{
  SerialOnPty serial;
  // Starts from the current settings and changes speed and stop bits to values that differ from
  // the port's own. If the open did not apply its settings, --show would print 38400 baud and 2
  // stop bits.
  termios attributes = serial.pty.slave_attributes ();
  cfsetispeed (&attributes, B38400);
  cfsetospeed (&attributes, B38400);
  attributes.c_cflag |= CSTOPB;
  const auto set = [&] {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // program.
    const int fd = open (serial.pty.slave_path ().c_str (), O_RDWR | O_NOCTTY);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (tcsetattr (fd, TCSANOW, &attributes), 0);
    close (fd);
  };
  set ();
  // Opening applies the port's own settings (9600 8N1): --show tells them.
  const auto text = serial.run ({ "--show" });
  EXPECT_EQ (text.exit_code, 0) << text.err;
  EXPECT_NE (text.out.find ("show: baud 9600, data_bits 8, parity None, stop_bits 1, rtscts false, "
                            "xonxoff false"),
             std::string::npos)
      << text.out;
  // Without bytes on the command line no write is expected at all, and the run ends after showing
  // the settings.
  EXPECT_EQ (text.out.find ("write"), std::string::npos);
  const auto json = serial.run ({ "--show", "--json", "ff" }); // --show sends nothing
  EXPECT_EQ (json.exit_code, 0) << json.err;
  EXPECT_EQ (steps_of (json_lines (json.out)),
             (std::vector<std::string> { "create", "callback", "open", "show", "rs485", "callback",
                                         "close", "exit" }));
  // Looks from the device's side: the "ff" given together with --show must not have reached the
  // line.
  EXPECT_TRUE (serial.pty.device_receive (1, 100).empty ());
}

TEST (PtzportCli, SettingsThePortOrDeviceRefusesExitOneAndAreNotStored)
{
  SerialOnPty serial;
  // Whole error texts are expected here. Each gives the cause first and then, where the line was
  // left as it was, the values it keeps next to those that were asked for.
  struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
    // The pseudo-terminal keeps parity off: the record is refused whole,
    // so the line keeps its speed as well and nothing is stored.
    { { "--baud", "57600", "--parity", "even" },
      "ptzport: config serial 1: ptz_port_serial_config: the device kept no parity instead of "
      "Even; the line keeps 9600 baud instead of 57600, no parity instead of Even\n" },
    { { "--data-bits", "7" },
      "ptzport: config serial 1: ptz_port_serial_config: the device kept 8 data bits instead of "
      "7; the line keeps 8 data bits instead of 7\n" },
    { { "--rtscts" },
      "ptzport: config serial 1: RTS/CTS flow control not possible (requires a RS232 port), and "
      "the port runs RS485\n" },
  };
  // The cases share one device and one store, so a setting that slipped through in one of them
  // would show up in the next or in the checks after the loop.
  for (const auto &c : cases) {
    SCOPED_TRACE (c.message);
    const auto result = serial.run (c.options);
    EXPECT_EQ (result.exit_code, 1);
    EXPECT_EQ (result.err, c.message);
    // What the device holds is shown all the same.
    EXPECT_NE (result.out.find ("show: baud "), std::string::npos) << result.out;
  }
  EXPECT_FALSE (serial.stores.has_parameter ("root.Serial.Ser1.Parity"));
  EXPECT_FALSE (serial.stores.has_parameter ("root.Serial.Ser1.PortMode"));
  // Still the old speed and not the 57600 of the first case, although that value by itself could
  // have been applied.
  EXPECT_EQ (serial.stores.parameter ("root.Serial.Ser1.BaudRate"), "9600");

  // A transceiver that does not switch refuses the record too, though
  // every line setting of it could be held: the line stays, and the
  // port's own cause leads the error line.
  {
    // /bin/false does nothing and exits with a failure, as a setup command that could not switch
    // the transceiver would. The setting ends with the block, so the last run below uses the
    // normal command again.
    ptztest::ScopedEnv failing_setup ("PTZPORT_SERIAL_SETUP", "/bin/false");
    const auto refused = serial.run ({ "--mode", "rs422", "--baud", "19200" });
    EXPECT_EQ (refused.exit_code, 1);
    EXPECT_EQ (refused.err, "ptzport: config serial 1: ptz_port_serial_config: the serial setup "
                            "command failed; the line keeps 9600 baud instead of 19200\n");
    const termios now = serial.pty.slave_attributes ();
    // Compared as termios speed constants, because B19200 need not equal the number 19200.
    EXPECT_NE (cfgetospeed (&now), static_cast<speed_t> (B19200));
    EXPECT_FALSE (serial.stores.has_parameter ("root.Serial.Ser1.PortMode"));
  }

  // Names are case-insensitive on the command line only.
  const auto taken = serial.run ({ "--mode", "rs422", "--parity", "NONE", "--baud", "19200" });
  // The same mode and speed as in the refused run are accepted now, which shows that the setup
  // command alone caused that refusal.
  EXPECT_EQ (taken.exit_code, 0) << taken.err;
  // Given as "rs422" and stored as "RS422": the command line accepts either case, but what is
  // stored has the settled spelling.
  EXPECT_EQ (serial.stores.parameter ("root.Serial.Ser1.PortMode"), "RS422");
  EXPECT_EQ (serial.stores.parameter ("root.Serial.Ser1.BaudRate"), "19200");
  const termios now = serial.pty.slave_attributes ();
  EXPECT_EQ (cfgetospeed (&now), static_cast<speed_t> (B19200));
}

TEST (PtzportCli, HelpListsTheModesOfEachSerialPort)
{
  const auto result = ptztest::run_tool ({ ptzport (), "--help" });
  EXPECT_EQ (result.exit_code, 0);
  // Compared as one block, so order and indentation count as well. Serial port 1 has no RS232 in
  // its list, which fits the refusal of --rtscts on that port in the test above.
  EXPECT_NE (result.out.find ("Modes of the serial ports:\n  serial 0       none\n"
                              "  serial 1       RS485, RS485_4, RS422\n  serial 2       none\n"),
             std::string::npos)
      << result.out;
}
