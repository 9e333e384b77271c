// The ptzport command-line driver, run as a real program.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "json_check.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

using ptztest::JsonValue;

std::string ptzport () { return ptztest::tool_path ("ptzport"); }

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
  std::vector<JsonValue> events;
  for (const std::string &line : lines_of (out)) {
    auto value = ptztest::parse_json (line);
    EXPECT_TRUE (value && value->type == JsonValue::Type::Object) << "not a JSON object: " << line;
    if (value)
      events.push_back (std::move (*value));
  }
  return events;
}

std::vector<std::string> steps_of (const std::vector<JsonValue> &events)
{
  std::vector<std::string> steps;
  for (const auto &event : events)
    steps.push_back (event["step"].text);
  return steps;
}

const JsonValue *find_step (const std::vector<JsonValue> &events, const std::string &step)
{
  for (const auto &event : events)
    if (event["step"].text == step)
      return &event;
  return nullptr;
}

TEST (JsonCheck, AcceptsJsonAndRejectsTheRest)
{
  for (const char *good : { "{}", "[]", "{\"a\":[1,-2.5e3,true,false,null,\"x\\u0041\\n\"]}",
                            " 0 ", "\"\"" })
    EXPECT_TRUE (ptztest::parse_json (good)) << good;
  for (const char *bad : { "", "{", "{\"a\"}", "{\"a\":1,}", "[1 2]", "01", "1.", "\"\x01\"",
                           "{\"a\":1} x", "'a'", "nul", "{a:1}" })
    EXPECT_FALSE (ptztest::parse_json (bad)) << bad;
  const auto value = ptztest::parse_json ("{\"n\":7,\"s\":\"t\\\"\"}");
  ASSERT_TRUE (value);
  EXPECT_EQ ((*value)["n"].number, 7);
  EXPECT_EQ ((*value)["s"].text, "t\"");
}

TEST (PtzportCli, BadUsageExitsTwoWithOneLineNamingTheProblem)
{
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
    { { "dummy", "--stop-bits", "3" }, "--stop-bits 3: expected a whole number from 1 to 2" },
    { { "dummy", "--bias=maybe" }, "--bias=maybe: expected on or off" },
    { { "dummy", "--stdin", "ff" }, "--stdin and hex bytes on the command line exclude" },
    { { "dummy", "--frobnicate" }, "Unknown option --frobnicate" },
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = { ptzport () };
    argv.insert (argv.end (), c.args.begin (), c.args.end ());
    const auto result = ptztest::run_tool (argv);
    EXPECT_EQ (result.exit_code, 2) << c.message;
    EXPECT_EQ (result.out, "") << c.message;
    const auto err = lines_of (result.err);
    ASSERT_EQ (err.size (), 1u) << result.err;
    EXPECT_EQ (err[0].rfind ("ptzport: usage: ", 0), 0u) << err[0];
    EXPECT_NE (err[0].find (c.message), std::string::npos) << err[0];
  }
}

TEST (PtzportCli, DrivesTheDummyPortThroughEveryStep)
{
  const auto result = ptztest::run_tool (
      { ptzport (), "dummy", "--lock", "2", "ff", "01", "0051", "00:00:52", "--read", "4" });
  EXPECT_EQ (result.exit_code, 0) << result.err;
  const auto out = lines_of (result.out);
  ASSERT_EQ (out.size (), 9u) << result.out;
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
  for (size_t i = 0; i < out.size (); i++) {
    EXPECT_NE (out[i].find (expected[i][0]), std::string::npos) << out[i];
    EXPECT_NE (out[i].find (expected[i][1]), std::string::npos) << out[i];
  }
  EXPECT_EQ (out[0].rfind ("[", 0), 0u);
  EXPECT_NE (out[4].find ("...Q..R"), std::string::npos) << out[4];
}

TEST (PtzportCli, PrintsOneJsonObjectPerStep)
{
  const auto result = ptztest::run_tool ({ ptzport (), "--json", "dummy", "--baud", "4800",
                                           "--parity", "Even", "--bias", "--lock", "1",
                                           "ff010051000052", "--read", "7" });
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
  EXPECT_EQ ((*config)["mode"].type, JsonValue::Type::Null);
  EXPECT_EQ ((*config)["baud"].number, 4800);
  EXPECT_EQ ((*config)["data_bits"].number, 8);
  EXPECT_EQ ((*config)["stop_bits"].number, 1);
  EXPECT_EQ ((*config)["parity"].text, "Even");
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
  EXPECT_EQ ((*read)["bytes"].text, "00 00 00 00 00 00 00");
  EXPECT_EQ (events.back ()["status"].number, 0);
}

TEST (PtzportCli, SendsTheBytesOfStandardInput)
{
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
  for (const char *text :
       { "--lock=TYPE", "--read=N", "--timeout=MS", "--watch", "--stdin", "--json", "--quiet",
         "--device=PATH", "--host=HOST", "--port=PORT", "--key-file=FILE", "--auto-conf",
         "--mode=MODE", "--baud=BAUD", "--data-bits=N", "--stop-bits=N", "--parity=PARITY",
         "--rtscts", "--xonxoff", "--bias", "--termination", "Examples:", "Exit status:",
         "dummy " })
    EXPECT_NE (result.out.find (text), std::string::npos) << text;
}

} // namespace
