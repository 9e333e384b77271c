// Named requests of the optics port: "get NAME" and "set NAME [VALUE]",
// one table row per service value.
#include <cstring>

#include "ptz_port_image2d.h"
#include "ptzport_requests.h"

namespace ptzport {
namespace {

// How a read value is laid out in the buffer; the form alone picks the buffer size, the decoder
// and whether a release step follows. None marks rows that cannot be read.
enum class GetForm { None, Int32, Capabilities, Optics, Text, FocusState };
// How the VALUE word becomes the written data. Trigger is the only form that takes no VALUE word,
// and None marks rows that cannot be written.
enum class SetForm { None, Int32, Flag, Trigger, Text, FocusState };

// A name may have a read side, a write side or both; a code of -1 closes that side, and its form
// is then None.
struct OpticsRequest {
  const char *name;
  int get_code; // -1: cannot be read
  GetForm get;
  int set_code; // -1: cannot be written
  SetForm set;
};

// The parser looks names up here and the error messages list them in this order, so a new row is
// accepted without further code as long as its forms already exist.
constexpr OpticsRequest kRequests[] = {
  { "capabilities", PTZ_IMAGE2D_GET_CAPABILITIES, GetForm::Capabilities, -1, SetForm::None },
  { "cam-block-error", PTZ_IMAGE2D_GET_CAM_BLOCK_ERROR, GetForm::Int32, -1, SetForm::None },
  { "zoom-position", -1, GetForm::None, PTZ_IMAGE2D_SET_ZOOM_POSITION, SetForm::Int32 },
  { "zoom-speed", -1, GetForm::None, PTZ_IMAGE2D_SET_ZOOM_SPEED, SetForm::Int32 },
  { "zoom-stop", -1, GetForm::None, PTZ_IMAGE2D_ZOOM_STOP, SetForm::Trigger },
  { "auto-focus", PTZ_IMAGE2D_GET_AUTO_FOCUS, GetForm::Int32, PTZ_IMAGE2D_SET_AUTO_FOCUS,
    SetForm::Flag },
  { "focus-position", -1, GetForm::None, PTZ_IMAGE2D_SET_FOCUS_POSITION, SetForm::Int32 },
  { "focus-stop", -1, GetForm::None, PTZ_IMAGE2D_FOCUS_STOP, SetForm::Trigger },
  { "af-sensitivity", -1, GetForm::None, PTZ_IMAGE2D_SET_AF_SENSITIVITY, SetForm::Int32 },
  { "af-speed", -1, GetForm::None, PTZ_IMAGE2D_SET_AF_SPEED, SetForm::Int32 },
  { "af-near-limit", -1, GetForm::None, PTZ_IMAGE2D_SET_AF_NEAR_LIMIT, SetForm::Int32 },
  { "af-adaptive-near-limit", -1, GetForm::None, PTZ_IMAGE2D_SET_AF_ADAPTIVE_NEAR_LIMIT,
    SetForm::Int32 },
  { "af-far-limit", -1, GetForm::None, PTZ_IMAGE2D_SET_AF_FAR_LIMIT, SetForm::Int32 },
  { "optics", PTZ_IMAGE2D_GET_OPTICS, GetForm::Optics, -1, SetForm::None },
  { "custom-focus-area", PTZ_IMAGE2D_GET_CUSTOM_FOCUS_AREA, GetForm::Text,
    PTZ_IMAGE2D_SET_CUSTOM_FOCUS_AREA, SetForm::Text },
  { "focus-state", PTZ_IMAGE2D_GET_FOCUS_STATE, GetForm::FocusState, PTZ_IMAGE2D_SET_FOCUS_STATE,
    SetForm::FocusState },
  { "reset-optics-motor-pos", -1, GetForm::None, PTZ_IMAGE2D_RESET_OPTICS_MOTOR_POS,
    SetForm::Int32 },
  { "auto-iris", PTZ_IMAGE2D_GET_AUTO_IRIS, GetForm::Int32, PTZ_IMAGE2D_SET_AUTO_IRIS,
    SetForm::Flag },
  { "exposure-value", PTZ_IMAGE2D_GET_EXPOSURE_VALUE, GetForm::Int32,
    PTZ_IMAGE2D_SET_EXPOSURE_VALUE, SetForm::Int32 },
  { "actual-exposure", PTZ_IMAGE2D_GET_ACTUAL_EXPOSURE, GetForm::Int32,
    PTZ_IMAGE2D_SET_ACTUAL_EXPOSURE, SetForm::Int32 },
  { "is-day", PTZ_IMAGE2D_GET_IS_DAY, GetForm::Int32, -1, SetForm::None },
};

// The position in this array is the state code, used for both decoding and setting: 1 is
// custom_focus_area. Reordering the names would change what is sent.
constexpr const char *kFocusStates[] = { "continuous", "custom_focus_area", "installation_focus" };

// Copies the bytes out instead of casting the pointer, since the buffer is a plain byte array; the
// value is in the host's byte order.
Fields decode_int32 (const guint8 *buffer)
{
  gint32 value = 0;
  std::memcpy (&value, buffer, sizeof value);
  return { { "value", static_cast<long long> (value) } };
}

Fields decode_capabilities (const guint8 *buffer)
{
  PTZImage2dCapabilities record;
  std::memcpy (&record, buffer, sizeof record);
  return { { "capabilities", static_cast<long long> (record.capabilities) },
           { "extra_capabilities", static_cast<long long> (record.extra_capabilities) } };
}

Fields decode_optics (const guint8 *buffer)
{
  PTZImage2dOptics record;
  std::memcpy (&record, buffer, sizeof record);
  return { { "max_mag", double (record.max_mag) },
           { "wide_hfov", double (record.wide_hfov) },
           { "wide_vfov", double (record.wide_vfov) },
           { "tele_hfov", double (record.tele_hfov) },
           { "tele_vfov", double (record.tele_vfov) } };
}

// The buffer holds a pointer to the text, not the text itself. The characters are copied into the
// field, so the result stays valid after release_text has freed the original; a null pointer is
// reported as no value.
Fields decode_text (const guint8 *buffer)
{
  gchar *text = nullptr;
  std::memcpy (&text, buffer, sizeof text);
  if (text == nullptr)
    return { { "value", std::monostate {} } };
  return { { "value", std::string (text) } };
}

// Must run after decode_text, which still reads through the pointer. If the read stored nothing,
// the zeroed buffer gives a null pointer, which g_free ignores.
void release_text (guint8 *buffer)
{
  gchar *text = nullptr;
  std::memcpy (&text, buffer, sizeof text);
  g_free (text);
}

// A code outside the name table is reported as its number rather than rejected, so 1 gives
// "custom_focus_area" but 7 gives 7.
Fields decode_focus_state (const guint8 *buffer)
{
  gint32 code = 0;
  std::memcpy (&code, buffer, sizeof code);
  if (code >= 0 && code < static_cast<gint32> (G_N_ELEMENTS (kFocusStates)))
    return { { "value", std::string (kFocusStates[code]) } };
  return { { "value", static_cast<long long> (code) } };
}

void store_int32 (Request &request, gint32 value)
{
  request.buffer.assign (sizeof value, 0);
  std::memcpy (request.buffer.data (), &value, sizeof value);
}

// Joins the names that have a code for the wanted direction, separated by commas, for use in error
// messages.
std::string request_names (bool readable)
{
  std::string names;
  for (const auto &row : kRequests)
    if ((readable ? row.get_code : row.set_code) >= 0)
      names += std::string (names.empty () ? "" : ", ") + row.name;
  return names;
}

// Turns the words into a request by finding the table row, then letting its form choose the buffer
// and the callbacks. WORDS must hold at least the verb, and REQUEST should be freshly made,
// because fields a branch does not need are left as they are. On false REQUEST may be partly
// filled.
bool parse (const std::vector<std::string> &words, Request &request, std::string &error)
{
  const std::string &verb = words[0];
  if (verb != "get" && verb != "set") {
    error = "optics requests are \"get NAME\" and \"set NAME [VALUE]\", not \"" + verb + "\"";
    return false;
  }
  const bool write = verb == "set";
  if (words.size () < 2) {
    error = verb + " needs a name: " + request_names (!write);
    return false;
  }
  const OpticsRequest *row = nullptr;
  for (const auto &candidate : kRequests)
    if (words[1] == candidate.name)
      row = &candidate;
  // A known name used in the wrong direction fails like an unknown one: "set is-day" stops here
  // because its set code is -1. Past this point the chosen code is not negative, so the casts to
  // guint below keep its value.
  if (row == nullptr || (write ? row->set_code : row->get_code) < 0) {
    error = "cannot " + verb + " \"" + words[1] + "\"; " + (write ? "settable" : "readable") + ": "
            + request_names (!write);
    return false;
  }
  request.name = row->name;
  request.label = verb + " " + row->name;
  request.write = write;
  // Cannot wrap below zero, as fewer than two words were refused above.
  const size_t values = words.size () - 2;

  if (!write) {
    if (values != 0) {
      error = "get " + request.name + " takes no value";
      return false;
    }
    request.code = static_cast<guint> (row->get_code);
    // The buffer is sized before the read because the port writes its answer into it, and the
    // decoder must expect that same size.
    switch (row->get) {
    case GetForm::Capabilities:
      request.buffer.assign (sizeof (PTZImage2dCapabilities), 0);
      request.decode = decode_capabilities;
      break;
    case GetForm::Optics:
      request.buffer.assign (sizeof (PTZImage2dOptics), 0);
      request.decode = decode_optics;
      break;
    case GetForm::Text:
      request.buffer.assign (sizeof (gchar *), 0);
      request.decode = decode_text;
      request.release = release_text;
      break;
    case GetForm::FocusState:
      request.buffer.assign (sizeof (gint32), 0);
      request.decode = decode_focus_state;
      break;
    // A readable row in the table has a form other than None; None shares this branch so that the
    // switch covers every form.
    case GetForm::Int32:
    case GetForm::None:
      request.buffer.assign (sizeof (gint32), 0);
      request.decode = decode_int32;
      break;
    }
    return true;
  }

  request.code = static_cast<guint> (row->set_code);
  const bool wants_value = row->set != SetForm::Trigger;
  // "set zoom-stop" must have no further word and "set zoom-speed 3" exactly one. This check also
  // makes the access to words[2] below valid.
  if (values != (wants_value ? 1u : 0u)) {
    error = "set " + request.name + (wants_value ? " takes one value" : " takes no value");
    return false;
  }
  const std::string value = wants_value ? words[2] : "";
  switch (row->set) {
  // A trigger has no value of its own, so a constant 1 is written.
  case SetForm::Trigger:
  case SetForm::None:
    store_int32 (request, 1);
    break;
  case SetForm::Int32:
  case SetForm::Flag: {
    long long number = 0;
    // A flag takes the words on and off as 1 and 0, and also any 32-bit number, which is passed on
    // unchanged.
    if (row->set == SetForm::Flag && (value == "on" || value == "off")) {
      number = value == "on";
    } else if (!parse_int (value, G_MININT32, G_MAXINT32, number)) {
      error = "set " + request.name + ": \"" + value + "\" is not "
              + (row->set == SetForm::Flag ? "on, off or a 32-bit number" : "a 32-bit number");
      return false;
    }
    // The range given to parse_int makes this cast lossless.
    store_int32 (request, static_cast<gint32> (number));
    request.shown = { { "value", number } };
    break;
  }
  case SetForm::Text:
    if (!g_utf8_validate (value.c_str (), -1, nullptr)) {
      error = "set " + request.name + ": the text is not UTF-8";
      return false;
    }
    request.buffer.assign (value.begin (), value.end ());
    // The terminating NUL is part of the buffer, so an empty text still gives a buffer of one
    // byte.
    request.buffer.push_back ('\0');
    request.shown = { { "value", value } };
    break;
  case SetForm::FocusState: {
    // Starts at -1 because 0 is a real code, that of "continuous".
    int code = -1;
    for (int i = 0; i < static_cast<int> (G_N_ELEMENTS (kFocusStates)); i++)
      if (value == kFocusStates[i])
        code = i;
    if (code < 0) {
      error = "set focus-state: \"" + value
              + "\" is not continuous, custom_focus_area or installation_focus";
      return false;
    }
    // The port takes the code as the buffer argument itself.
    request.buffer.assign (sizeof (gint32), 0);
    // The flag is needed because code 0 becomes a null pointer, so the pointer alone could not
    // tell "continuous" from no data.
    request.use_data = true;
    request.data = GINT_TO_POINTER (code);
    request.shown = { { "value", value } };
    break;
  }
  }
  return true;
}

} // namespace

// The help text repeats the names in kRequests by hand, so a new row there needs its name added
// here too.
const RequestSet kOpticsRequests = {
  parse,
  "  get capabilities | cam-block-error | auto-focus | optics | custom-focus-area |\n"
  "      focus-state | auto-iris | exposure-value | actual-exposure | is-day\n"
  "  set zoom-position | zoom-speed | focus-position | af-sensitivity | af-speed |\n"
  "      af-near-limit | af-adaptive-near-limit | af-far-limit | reset-optics-motor-pos |\n"
  "      exposure-value | actual-exposure NUMBER\n"
  "  set auto-focus | auto-iris on|off|NUMBER\n"
  "  set zoom-stop | focus-stop\n"
  "  set custom-focus-area TEXT\n"
  "  set focus-state continuous|custom_focus_area|installation_focus\n",
};

} // namespace ptzport
