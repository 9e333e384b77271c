// Named requests of the camera-window port: read the current or default
// window, set one window or a split output of sub boxes, and the freeze,
// flip and video flags.
#include <cstring>
#include <memory>

#include "ptz_port_tessel.h"
#include "ptzport_requests.h"

namespace ptzport {
namespace {

// Copies the status into a local record so that its fields are not read through a byte pointer.
Fields decode_window (const guint8 *buffer)
{
  PTZCamWindowStatus status;
  std::memcpy (&status, buffer, sizeof status);
  return { { "x", static_cast<long long> (status.window[0]) },
           { "y", static_cast<long long> (status.window[1]) },
           { "width", static_cast<long long> (status.window[2]) },
           { "height", static_cast<long long> (status.window[3]) } };
}

// Converts the words from FIRST on, so the caller can skip the verb, which is used only in the
// message. On failure OUT keeps the values converted before the bad word.
bool parse_values (const std::vector<std::string> &words, size_t first, std::vector<guint32> &out,
                   std::string &error)
{
  for (size_t i = first; i < words.size (); i++) {
    long long value = 0;
    if (!parse_int (words[i], 0, G_MAXUINT32, value)) {
      error = words[0] + ": \"" + words[i] + "\" is not a number from 0 to 4294967295";
      return false;
    }
    out.push_back (static_cast<guint32> (value));
  }
  return true;
}

struct Flag {
  const char *word;
  guint code;
};

constexpr Flag kFlags[] = {
  { "freeze", PTZ_CAM_SET_IMAGE_FREEZE },
  { "flip", PTZ_CAM_SET_EFLIP },
  { "video", PTZ_CAM_SET_VIDEO },
};

// The verb alone picks the branch, and each branch checks its word count before it reads further
// words. WORDS must not be empty, and REQUEST should be fresh, since the read branch relies on the
// defaults for write and use_data.
bool parse (const std::vector<std::string> &words, Request &request, std::string &error)
{
  const std::string &verb = words[0];
  request.name = verb;
  request.label = verb;
  if (verb == "get-window" || verb == "get-default-window") {
    if (words.size () != 1) {
      error = verb + " takes no values";
      return false;
    }
    request.code = verb == "get-window" ? PTZ_CAM_GET_WINDOW : PTZ_CAM_GET_DEFAULT_WINDOW;
    request.buffer.assign (sizeof (PTZCamWindowStatus), 0);
    request.decode = decode_window;
    return true;
  }
  if (verb == "set-window" || verb == "set-sub-boxes") {
    const bool split = verb == "set-sub-boxes";
    // A plain window is four values; a split one adds four more for the sub box in the same group.
    const size_t group = split ? 8 : 4;
    const size_t count = words.size () - 1;
    // Zero needs its own test because 0 is a multiple of any group size. Only the split form may
    // repeat its group: 16 values make two records, while set-window with 8 is refused.
    if (count == 0 || count % group != 0 || (!split && count != group)) {
      error = split ? "set-sub-boxes takes groups of eight values: X Y W H SX SY SW SH ..."
                    : "set-window takes four values: X Y W H";
      return false;
    }
    std::vector<guint32> values;
    if (!parse_values (words, 1, values, error))
      return false;
    // The records form a list linked by `next`; they live as long as the
    // request does.
    const size_t records = count / group;
    // The trailing parentheses zero the records, so sub_box_flag stays 0 for a plain window.
    auto list = std::shared_ptr<PTZCamWindow[]> (new PTZCamWindow[records]());
    for (size_t i = 0; i < records; i++) {
      PTZCamWindow &record = list[i];
      // With groups of eight, record 1 starts at value 8: values 8 to 11 are its window and 12 to
      // 15 its sub box.
      const guint32 *v = values.data () + i * group;
      std::memcpy (record.window, v, sizeof record.window);
      if (split) {
        record.sub_box_flag = 1;
        std::memcpy (record.sub_box, v + 4, sizeof record.sub_box);
      }
      // Links to the next array element and ends the list with null; the array is never resized,
      // so these addresses stay valid.
      record.next = i + 1 < records ? &list[i + 1] : nullptr;
    }
    request.write = true;
    request.code = PTZ_CAM_SET_WINDOW;
    // The buffer stays zeroed and only has the size of one record; the port is given the list head
    // through data instead.
    request.buffer.assign (sizeof (PTZCamWindow), 0);
    request.use_data = true;
    request.data = list.get ();
    // The raw pointer in data does not own the list. This shared owner keeps it alive after the
    // function returns and also across copies of the request.
    request.keep = list;
    std::string shown;
    for (guint32 v : values)
      shown.append (shown.empty () ? "" : " ").append (std::to_string (v));
    request.shown = { { "windows", static_cast<long long> (records) }, { "values", shown } };
    return true;
  }
  for (const Flag &flag : kFlags) {
    if (verb != flag.word)
      continue;
    if (words.size () != 2 || (words[1] != "on" && words[1] != "off")) {
      error = verb + " takes on or off";
      return false;
    }
    request.write = true;
    request.code = flag.code;
    // These flags are written as a single byte, 1 for on and 0 for off.
    request.buffer.assign (1, words[1] == "on" ? 1 : 0);
    request.shown = { { "value", words[1] == "on" } };
    return true;
  }
  error = "unknown window request \"" + verb
          + "\" (get-window, get-default-window, set-window, set-sub-boxes, freeze, flip, video)";
  return false;
}

} // namespace

const RequestSet kWindowRequests = {
  parse,
  "  get-window | get-default-window\n"
  "  set-window X Y W H                       one window\n"
  "  set-sub-boxes X Y W H SX SY SW SH ...    1, 2 or 4 sub boxes of a split output\n"
  "  freeze | flip | video on|off\n",
};

} // namespace ptzport
