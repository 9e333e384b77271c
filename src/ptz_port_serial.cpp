// PTZPortSerial: a serial device of the camera.  Its line settings are
// object properties, started from the settings store, mirrored on the
// system bus and applied to the device on open and on every change; a
// configuration record is applied at once and recorded in the parameter
// store by a short-lived thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ptz_device_claim.h"
#include "ptz_log.h"
#include "ptz_paths.h"
#include "ptz_port_dbus_server.h"
#include "ptz_port_failure.h"
#include "ptz_port_guard.h"
#include "ptz_port_protocol.h"
#include "ptz_port_protocol_private.h"
#include "ptz_port_serial.h"
#include "ptz_port_serial_private.h"
#include "ptz_properties.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

#include "ptz_port_failure.h"

// These tables are indexed by the serial port index, which ptz_port_serial_new limits to
// 0..SERIAL_PORTS, hence the extra element. Index 1 is the entry with a real device; 0 and 2 hold
// placeholders. Each table lists three values, so a higher SERIAL_PORTS would leave null strings
// and zeroes in the added slots until they are filled in.
const gchar *SERIAL_DEVICE[SERIAL_PORTS + 1] = { "", "/dev/ttyS1", "None" };
const gchar *SERIAL_DEFAULT_PORT_MODE[SERIAL_PORTS + 1] = { "None", "RS485", "None" };
const gchar *SERIAL_DEFAULT_PARITY[SERIAL_PORTS + 1] = { "None", "None", "None" };
gint SERIAL_DEFAULT_BAUDRATE[SERIAL_PORTS + 1] = { 0, 9600, 0 };
gint SERIAL_DEFAULT_DATA_BITS[SERIAL_PORTS + 1] = { 0, 8, 0 };
gint SERIAL_DEFAULT_STOP_BITS[SERIAL_PORTS + 1] = { 0, 1, 0 };
gint SERIAL_DEFAULT_FLOW_CONTROL_RTSCTS[SERIAL_PORTS + 1] = { 0, 0, 0 };
gint SERIAL_DEFAULT_FLOW_CONTROL_XONXOFF[SERIAL_PORTS + 1] = { 0, 0, 0 };
gint SERIAL_DEFAULT_TERMINATION[SERIAL_PORTS + 1] = { 0, 0, 0 };
gint SERIAL_DEFAULT_BIAS[SERIAL_PORTS + 1] = { 0, 0, 0 };
gint SERIAL_MODE_RS232[SERIAL_PORTS + 1] = { 0, 0, 0 };
gint SERIAL_MODE_RS422[SERIAL_PORTS + 1] = { 0, 1, 0 };
gint SERIAL_MODE_RS485_2W[SERIAL_PORTS + 1] = { 0, 1, 0 };
gint SERIAL_MODE_RS485_4W[SERIAL_PORTS + 1] = { 0, 1, 0 };
// set_resistor reads this entry: the 1 for port 1 makes a change of its termination go to the
// kernel's record as well as to the setup command.
gint SERIAL_RS485_TERMINATION[SERIAL_PORTS + 1] = { 0, 1, 0 };
gint SERIAL_RS485_BIAS[SERIAL_PORTS + 1] = { 0, 1, 0 };
gint SERIAL_RTS_CTS[SERIAL_PORTS + 1] = { 0, 0, 0 };
gint SERIAL_XON_XOFF[SERIAL_PORTS + 1] = { 0, 0, 0 };

G_DEFINE_TYPE_WITH_PRIVATE (PTZPortSerial, ptz_port_serial, PTZ_TYPE_PORT)

PTZPortSerialPrivate *ptz::serial::private_of (PTZPortSerial *self)
{
  // The accessor generated by G_DEFINE_TYPE_WITH_PRIVATE is static to this source, so other
  // sources of the serial port reach the private data through this function.
  return static_cast<PTZPortSerialPrivate *> (ptz_port_serial_get_instance_private (self));
}

namespace {

using ptz::text_or_null;
using ptz::serial::yes_no;

using ptz::serial::queue_parameter_write;
using ptz::serial::run_setup;
using ptz::serial::send_mode_to_driver;
using ptz::serial::send_mode_to_kernel;
using ptz::serial::wait_for_own_writes;

using ptz::serial::ConfigPtr;

// GObject reserves property id 0, so the real ids start at 1. They index the properties array and
// select the cases of the property functions and the entries of kLineSettings.
enum {
  PROP_0,
  PROP_DEVICE,
  PROP_PORT_MODE,
  PROP_BAUD_RATE,
  PROP_DATA_BITS,
  PROP_STOP_BITS,
  PROP_PARITY,
  PROP_FLOW_CONTROL_RTSCTS,
  PROP_FLOW_CONTROL_XONXOFF,
  PROP_TERMINATION,
  PROP_TERMINATION_DEPR,
  PROP_BIAS,
  PROP_BIAS_DEPR,
  N_PROPERTIES
};

// Filled in ptz_port_serial_class_init; slot 0 stays null, as g_object_class_install_properties
// expects.
GParamSpec *properties[N_PROPERTIES];

constexpr const char *kReconfiguredSignal = "serial-port-reconfigured";

// The D-Bus types follow the object properties: s for strings, i for integers, b for booleans. The
// device name is not listed, so this interface offers no way to point the port at another device.
constexpr const char *kIntrospection
    = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><node>"
      "  <interface name=\"com.korvi.PTZ.Port.Serial\">"
      "    <property name=\"PortMode\" type=\"s\" access=\"write\"/>"
      "    <property name=\"BaudRate\" type=\"i\" access=\"write\"/>"
      "    <property name=\"DataBits\" type=\"i\" access=\"write\"/>"
      "    <property name=\"StopBits\" type=\"i\" access=\"write\"/>"
      "    <property name=\"Parity\" type=\"s\" access=\"write\"/>"
      "    <property name=\"FlowControlRTSCTS\" type=\"b\" access=\"write\"/>"
      "    <property name=\"FlowControlXONXOFF\" type=\"b\" access=\"write\"/>"
      "    <property name=\"Termination\" type=\"b\" access=\"write\"/>"
      "    <property name=\"TerminationDepr\" type=\"b\" access=\"write\"/>"
      "    <property name=\"Bias\" type=\"b\" access=\"write\"/>"
      "    <property name=\"BiasDepr\" type=\"b\" access=\"write\"/>"
      "  </interface></node>";

// The legacy port number of the old parameter names: only serial port 1
// had one.
gint legacy_port_number (gint serial_port_index)
{
  return serial_port_index == 1 ? 2 : -1;
}

// The settings a serial port holds, as one value: those in force, or
// those a write asks for.
struct Settings {
  // The field order matters: settings_of and ptz_port_serial_config fill this struct by position.
  // Bias comes before termination, and as both are gboolean, swapping them would still compile.
  gint port_mode;
  gint baud_rate;
  gint data_bits;
  gint stop_bits;
  gint parity;
  gboolean rtscts;
  gboolean xonxoff;
  gboolean bias;
  gboolean termination;
};

// The result is a copy, so it stays a snapshot of the old settings after store_settings has
// overwritten the port's fields.
Settings settings_of (const PTZPortSerial *self)
{
  return { self->port_mode,
           self->baud_rate,
           self->data_bits,
           self->stop_bits,
           self->parity,
           self->flow_control_rtscts,
           self->flow_control_xonxoff,
           self->bias,
           self->termination };
}

// Touches the fields only, with no hardware access and no announcement. take_settings uses it both
// to put new settings in force and to roll them back.
void store_settings (PTZPortSerial *self, const Settings &settings)
{
  self->port_mode = settings.port_mode;
  self->baud_rate = settings.baud_rate;
  self->data_bits = settings.data_bits;
  self->stop_bits = settings.stop_bits;
  self->parity = settings.parity;
  self->flow_control_rtscts = settings.rtscts;
  self->flow_control_xonxoff = settings.xonxoff;
  self->bias = settings.bias;
  self->termination = settings.termination;
}

// Looks the port's baud rate up and writes every line setting in one
// write; the device is left as it was when it does not keep them all, and
// KEPT_OTHERWISE (if given) says why.
gint apply_line_settings (PTZPortSerial *self, std::string *kept_otherwise = nullptr)
{
  speed_t speed = 0;
  // The outcome of the lookup is passed on with the speed instead of being judged here, so the
  // callee decides about a rate without a match. All values come from the port's fields, so new
  // settings must be stored there before this is called.
  const gboolean found = ptz_port_serial_get_baudrate (self, &speed);
  return ptz::serial::set_line_settings (PTZ_PORT (self)->fd, speed, found, self->data_bits,
                                         self->stop_bits, self->parity,
                                         self->flow_control_rtscts, self->flow_control_xonxoff,
                                         self->port_mode, kept_otherwise);
}

// Tells a bus caller whose Set is being applied why the port refused it
// (nothing happens for any other writer).
void refuse_write (PTZPortSerial *self, const std::string &reason)
{
  ptz_port_dbus_server_refuse_write (self->dbus_server, reason.c_str ());
}

void log_current_settings (PTZPortSerial *self, const char *prefix)
{
  ptz_port_serial_log_settings (self->port_mode, self->device, self->baud_rate, self->data_bits,
                                self->stop_bits, self->parity, prefix);
}

// A new serial record describing the port now; the caller frees it.
PTZPortConfig *current_record (PTZPortSerial *self)
{
  // The allocation is zeroed, so fields not set below read as 0 or null. Both names are
  // duplicated, which gives the record strings of its own that can be freed with it.
  auto *record = g_new0 (PTZPortConfig, 1);
  record->type = PTZ_PORT_CONFIG_SERIAL;
  record->port_mode = g_strdup (ptz::serial::port_mode_name (self->port_mode));
  record->baud_rate = self->baud_rate;
  record->data_bits = self->data_bits;
  record->stop_bits = self->stop_bits;
  record->parity = g_strdup (ptz::serial::parity_name (self->parity));
  record->flow_control_rtscts = self->flow_control_rtscts;
  record->flow_control_xonxoff = self->flow_control_xonxoff;
  record->bias = self->bias;
  record->termination = self->termination;
  return record;
}

void announce (PTZPortSerial *self)
{
  // The signal carries a bare pointer and the record is freed as soon as the emission returns, so
  // a handler that wants to keep anything must copy it.
  PTZPortConfig *record = current_record (self);
  g_signal_emit_by_name (self, kReconfiguredSignal, record);
  ptz_port_config_deallocate (record);
}

// What a change brings to the hardware, in this order: the setup command
// (transceiver and resistors), the line settings, the driver's requests
// for the mode with the kernel's record, or the kernel's record alone
// (the termination resistor of a mainline driver).
struct Steps {
  // All steps are off by default, and a caller turns on those its change needs. When both driver
  // and kernel are set, take_settings sends the driver request only.
  bool setup = false;
  bool line = false;
  bool driver = false;
  bool kernel = false;
};

// Brings the hardware from the settings in force to NEXT, step by step.
// When a step is refused, the steps already done are undone with the
// settings in force, the fields keep them, and REASON says why: a
// refusal changes nothing.  On success the fields hold NEXT.
bool take_settings (PTZPortSerial *self, const Settings &next, const Steps &steps,
                    bool record_words, std::string &reason)
{
  // The snapshot must be taken before the next line overwrites the fields; it is what undo
  // restores.
  const Settings before = settings_of (self);
  // The hardware helpers take the port and not a Settings value, so NEXT has to be in the fields
  // before the first step runs.
  store_settings (self, next);
  // These three flags record how far the change got, so that undo repeats only the steps that may
  // have altered something.
  bool setup_ran = false;
  bool line_written = false;
  bool driver_asked = false;
  // The old settings go back into the fields first, because the calls after that read them from
  // there. The results of these calls are not looked at, and REASON keeps the words of the refusal
  // that started the undo. The false it returns is the result of take_settings.
  const auto undo = [&] {
    store_settings (self, before);
    if (line_written)
      apply_line_settings (self);
    if (driver_asked && steps.driver)
      send_mode_to_driver (self);
    else if (driver_asked)
      send_mode_to_kernel (self);
    if (setup_ran)
      run_setup (self, record_words);
    return false;
  };
  // A port without the setup command skips this step and goes on, so a bias change then ends up in
  // the fields alone.
  if (steps.setup && self->has_serial_setup) {
    if (!run_setup (self, record_words)) {
      reason = "the serial setup command failed";
      // A command that failed switched nothing that could be switched back.
      store_settings (self, before);
      return false;
    }
    setup_ran = true;
  }
  if (steps.line) {
    // A refused write leaves the line as it was.
    if (apply_line_settings (self, &reason) != 0) {
      // The callee may refuse without giving words; callers pass REASON on to logs and bus
      // callers, so it must not stay empty.
      if (reason.empty ())
        reason = "the line settings could not be applied";
      return undo ();
    }
    line_written = true;
  }
  // Set before the request is sent, unlike the two flags above, so that a refused request is also
  // followed by one for the old mode.
  driver_asked = steps.driver || steps.kernel;
  if (steps.driver && !send_mode_to_driver (self)) {
    reason = "the kernel refused the RS-485 mode";
    return undo ();
  }
  if (!steps.driver && steps.kernel && !send_mode_to_kernel (self)) {
    reason = "the kernel refused the RS-485 termination";
    return undo ();
  }
  return true;
}

// ---- PTZPort slots -------------------------------------------------------

// Records why a read or write on the device failed: ERROR is the errno of
// the failed call, 0 at the end of the stream (the device hung up).
void fail_transfer (PTZPort *base, const char *function, int error)
{
  if (error == 0)
    ptz::port_fail (base, PTZ_PORT_ERROR_CLOSED, "%s: the device hung up", function);
  else
    ptz::port_fail (base, PTZ_PORT_ERROR_IO, "%s: %s", function, g_strerror (error));
}

// Returns a non-blocking descriptor that the caller owns, or -1 after logging the cause.
gint ptz_port_serial_open_device (const char *device)
{
  if (device == nullptr) {
    ptz::log (LOG_ERR, "%s: Open device \"%s\" failed.", __func__, text_or_null (device));
    return -1;
  }
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the process. The wrapper
  // closes the descriptor on each early return below.
  ptz::UniqueFd fd (open (device, O_RDWR | O_NOCTTY));
  if (!fd.valid ()) {
    // Saved at once, since the log call that follows may change errno.
    const int error = errno;
    ptz::log (LOG_ERR, "%s: Open device \"%s\" failed.", __func__, device);
    ptz::log_cause (LOG_ERR, __func__, "open", error);
    return -1;
  }
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and
  // O_NONBLOCK is added to them.
  const int flags = fcntl (fd.get (), F_GETFL);
  if (flags < 0) {
    const int error = errno;
    ptz::log (LOG_ERR, "%s: Get file status flags for device \"%s\" failed.", __func__, device);
    ptz::log_cause (LOG_ERR, __func__, "fcntl", error);
    return -1;
  }
  if (fcntl (fd.get (), F_SETFL, flags | O_NONBLOCK) < 0) {
    const int error = errno;
    ptz::log (LOG_ERR, "%s: Set file status flags for device \"%s\" failed.", __func__, device);
    ptz::log_cause (LOG_ERR, __func__, "fcntl", error);
    return -1;
  }
  // Ownership passes to the caller here; returning get () instead would hand out a descriptor that
  // the wrapper closes on the way out.
  return fd.release ();
}

gint ptz_port_serial_open (PTZPort *base)
{
  // The guard lives until the function returns, so the whole open runs under it. When it is not
  // entered, the call ends before the port is touched.
  const ptz::PortCall one_thread (base);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_SERIAL (base), -1);
  PTZPortSerial *self = PTZ_PORT_SERIAL (base);
  // What the line settings record below describes this open only.
  ptz::port_clear_failure (base);

  // Opening again replaces the old descriptor instead of leaking it.
  if (base->fd >= 0) {
    // The claim is given up by way of the descriptor, so this has to come before the close.
    ptz::release_device (base->fd);
    close_fd (&base->fd);
  }

  base->fd = ptz_port_serial_open_device (self->device);
  if (base->fd < 0) {
    const int error = errno;
    if (self->device == nullptr)
      ptz::port_fail (base, PTZ_PORT_ERROR_FAILED, "%s: no device set", __func__);
    else
      ptz::port_fail (base, PTZ_PORT_ERROR_IO, "%s: cannot open \"%s\": %s", __func__, self->device,
                      g_strerror (error));
    return -1;
  }
  // One owner per line, unless the settings group allows sharing it.
  gboolean exclusive = TRUE;
  // Exclusive use is the default: a failed read sets TRUE again, whatever the call may have left
  // in the variable. Only a value that was really read can turn it off.
  if (!ptz_settings_get_boolean ("Serial.Ser", self->serial_port_index, "ExclusiveAccess",
                                 &exclusive))
    exclusive = TRUE;
  std::string holder;
  // With sharing allowed the claim is not even attempted, so this port then does not reserve the
  // line for itself.
  if (exclusive && !ptz::claim_device (base->fd, holder)) {
    ptz::log (LOG_ERR,
              "%s: Device \"%s\" is in use by %s (ExclusiveAccess=false in [Serial.Ser%d] "
              "shares it)",
              __func__, self->device, holder.c_str (), self->serial_port_index);
    ptz::port_fail (base, PTZ_PORT_ERROR_IO, "%s: device \"%s\" is in use by %s", __func__,
                    self->device, holder.c_str ());
    // The claim was not obtained, so there is nothing to release and the descriptor is just
    // closed.
    close_fd (&base->fd);
    return -1;
  }

  self->opened = TRUE;
  std::string refusal;
  // The fields may have been changed while the port was closed, so the full set is written at each
  // open. The mode request is sent even when the line settings were refused; both results are
  // judged after the log line.
  const gint result = apply_line_settings (self, &refusal);
  const bool mode_sent = send_mode_to_driver (self);
  log_current_settings (self, "Open");
  if (result < 0 || !mode_sent) {
    ptz::log (LOG_ERR, "%s: Set serial port configuration for device \"%s\" failed.", __func__,
              text_or_null (self->device));
    // A result of 0 or more here means that only the mode request failed. When both failed, the
    // line settings are the cause that is recorded.
    if (result >= 0)
      ptz::port_fail (base, PTZ_PORT_ERROR_REFUSED,
                      "%s: the driver of \"%s\" refused the port mode", __func__,
                      text_or_null (self->device));
    else
      ptz::port_fail (base, PTZ_PORT_ERROR_REFUSED, "%s: the line settings of \"%s\" were not "
                      "applied: %s", __func__, text_or_null (self->device),
                      refusal.empty () ? "no cause given" : refusal.c_str ());
    // A port whose settings were not taken does not stay open: the claim and the descriptor are
    // given back in the same order as on close.
    ptz::release_device (base->fd);
    close_fd (&base->fd);
    return -1;
  }
  // Reached only with the settings applied, so whoever is notified can use the line at once. The
  // call goes through the class, so a subclass can replace it.
  PTZ_PORT_GET_CLASS (base)->notify_opened (base);
  return base->fd;
}

// Returns 0 when closed, 1 when closing the descriptor failed and -1 when the guard was not
// entered. After a failed close, opened stays as it was and no notification is sent.
gint ptz_port_serial_close (PTZPort *base)
{
  const ptz::PortCall one_thread (base);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_SERIAL (base), 1);
  PTZPortSerial *self = PTZ_PORT_SERIAL (base);
  ptz::release_device (base->fd);
  if (close_fd (&base->fd) != 0)
    return 1;
  self->opened = FALSE;
  PTZ_PORT_GET_CLASS (base)->notify_closed (base);
  return 0;
}

gint ptz_port_serial_read (PTZPort *base, guint8 *buffer, guint size, guint, gint timeout_ms)
{
  const ptz::PortCall one_thread (base);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_SERIAL (base), -1);
  if (base->fd < 0) {
    ptz::log (LOG_WARNING, "%s: The port is not open", __func__);
    ptz::port_fail (base, PTZ_PORT_ERROR_NOT_OPEN, "%s: the port is not open", __func__);
    return -1;
  }
  // The count is handed on as it is. Only a negative result records a failure, and errno tells the
  // two kinds apart: 0 stands for a device that hung up, any other value for an I/O error.
  const gint got = ptz::device_read (base->fd, buffer, size, timeout_ms);
  if (got < 0)
    fail_transfer (base, __func__, errno);
  return got;
}

gint ptz_port_serial_write (PTZPort *base, const guint8 *buffer, guint size, guint,
                            gint timeout_ms)
{
  const ptz::PortCall one_thread (base);
  if (!one_thread.entered ())
    return -1;
  g_return_val_if_fail (PTZ_IS_PORT_SERIAL (base), -1);
  if (base->fd < 0) {
    ptz::log (LOG_ERR, "%s: The port is not open", __func__);
    ptz::port_fail (base, PTZ_PORT_ERROR_NOT_OPEN, "%s: the port is not open", __func__);
    return -1;
  }
  // Failures are reported as for reading: a negative count is recorded through fail_transfer with
  // the errno of the call, any other count goes back to the caller unchanged.
  const gint sent = ptz::device_write (base->fd, buffer, size, timeout_ms);
  if (sent < 0)
    fail_transfer (base, __func__, errno);
  return sent;
}

// Logs why a configuration record is refused before anything is touched,
// with the port's own words for each field.
void log_config_refusal (const PTZPortConfig &config, const ptz::serial::RecordJudgement &verdict)
{
  // Made a std::string so that the comparisons below compare text and not pointers. The words must
  // match those judge_record puts in the field; one that is not listed falls to the last branch,
  // which logs the refusal itself.
  const std::string field = verdict.field;
  if (field == "port mode")
    ptz::log (LOG_ERR, "Unknown port mode <%s>", text_or_null (config.port_mode));
  else if (field == "parity")
    ptz::log (LOG_ERR, "Unknown parity <%s>", text_or_null (config.parity));
  else if (field == "baud rate")
    ptz::log (LOG_ERR, "Unsupported baud rate <%d>", config.baud_rate);
  else if (field == "data bits")
    ptz::log (LOG_ERR, "Unsupported data bits <%d>", config.data_bits);
  else if (field == "stop bits")
    ptz::log (LOG_ERR, "Unsupported stop bits <%d>", config.stop_bits);
  else
    ptz::log (LOG_ERR, "%s: %s", "ptz_port_serial_config", verdict.refusal.c_str ());
}

void ptz_port_serial_config (PTZPort *base, const PTZPortConfig *config)
{
  const ptz::PortCall one_thread (base);
  if (!one_thread.entered ())
    return;
  g_assert (PTZ_IS_PORT_SERIAL (base));
  PTZPortSerial *self = PTZ_PORT_SERIAL (base);
  // A missing record or one for another kind of port is ignored without a log line and without a
  // recorded failure.
  if (config == nullptr || config->type != PTZ_PORT_CONFIG_SERIAL)
    return;

  // Judged whole before anything is touched: a value no device can hold
  // would otherwise be stored as applied.
  const gint index = self->serial_port_index;
  // The shared domain is copied so that the port index can be filled in; judge_record then judges
  // the record for this port.
  ptz::serial::RecordDomain domain = ptz::serial::kConfigDomain;
  domain.port_index = index;
  const ptz::serial::RecordJudgement verdict = ptz::serial::judge_record (*config, domain);
  if (!verdict.taken ()) {
    log_config_refusal (*config, verdict);
    ptz::port_fail (base, PTZ_PORT_ERROR_REFUSED, "%s: %s", __func__, verdict.refusal.c_str ());
    return;
  }

  // Needed only to find out what changes; take_settings makes its own snapshot for the undo.
  const Settings before = settings_of (self);
  // Filled by position in the order of Settings. The flags are reduced to 0 or 1, so a record with
  // bias 2 equals a bias of TRUE in force and does not count as a change.
  const Settings next { verdict.mode_value,
                        config->baud_rate,
                        config->data_bits,
                        config->stop_bits,
                        verdict.parity,
                        config->flow_control_rtscts != 0,
                        config->flow_control_xonxoff != 0,
                        config->bias != 0,
                        config->termination != 0 };
  Steps steps;
  // The setup command switches the transceiver and the resistors, so it runs only when one of
  // these three differs. A record that just goes from 9600 to 19200 baud leaves setup false, while
  // the line and driver steps run for any accepted record.
  steps.setup = next.bias != before.bias || next.termination != before.termination
                || next.port_mode != before.port_mode;
  steps.line = true;
  steps.driver = true;
  std::string reason;
  // Of the callers of take_settings, this is the one that passes true for record_words.
  if (!take_settings (self, next, steps, true, reason)) {
    // This text must stay identical to the one take_settings assigns when the setup command fails,
    // or the extra warning is lost.
    if (reason == "the serial setup command failed")
      ptz::log (LOG_WARNING, "%s Failure setting mode bits", __func__);
    ptz::log (LOG_ERR, "%s failed", __func__);
    ptz::port_fail (base, PTZ_PORT_ERROR_REFUSED, "%s: %s", __func__, reason.c_str ());
    return;
  }
  // While the port is closed nothing is logged here; the settings are logged at the next open.
  if (self->opened)
    log_current_settings (self, "Port config");

  const auto words = ptz::serial::resistor_words (index, next.bias, next.termination);
  // The job runs later on another thread, so it gets its own copy of the record, as the caller may
  // free the original once this call returns. It holds the port by pointer, which is why
  // ptz_port_serial_dispose waits for pending writes.
  auto job = std::make_unique<PTZPortSerialSyncJob> ();
  job->port = self;
  job->config.reset (ptz_port_config_copy (config));
  job->serial_port_index = index;
  job->mode = verdict.mode;
  job->bias = words.bias;
  job->termination = words.termination;
  queue_parameter_write (std::move (job));
}

// ---- Properties ------------------------------------------------------------

struct LineSetting {
  guint id;
  const char *what;      // in the failure message
  const char *parameter; // last part of both parameter names
};

// ptz_port_serial_set_property treats an id found in this table as a line setting. A new entry
// also needs its own case in set_line_setting, because the default there takes any id other than
// RTSCTS as XONXOFF.
constexpr LineSetting kLineSettings[] = {
  { PROP_BAUD_RATE, "baud rate", "BaudRate" },
  { PROP_DATA_BITS, "data bits", "DataBits" },
  { PROP_STOP_BITS, "stop bits", "StopBits" },
  { PROP_PARITY, "parity", "Parity" },
  { PROP_FLOW_CONTROL_RTSCTS, "flow control rtscts", "FlowControlRTSCTS" },
  { PROP_FLOW_CONTROL_XONXOFF, "flow control xonxoff", "FlowControlXONXOFF" },
};

// Returns a pointer into the constant table, or null for an id that is not a line setting.
// ptz_port_serial_reconfigure dereferences the result directly, so it may pass only ids the table
// holds.
const LineSetting *line_setting (guint id)
{
  for (const auto &setting : kLineSettings)
    if (setting.id == id)
      return &setting;
  return nullptr;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format is put together at run time, which the compiler warns about. Keeping that call in
// this one function leaves the check on for the other calls.
void push_parameter (const char *value, const char *format, gint number)
{
  ptz_parhand_async_push_set_param (value, format, number);
}
#pragma GCC diagnostic pop

// Records a line setting that took effect under its current and its
// legacy parameter name.
void push_line_setting (PTZPortSerial *self, const LineSetting &setting, const char *value)
{
  // The %d stays in the text and is filled in when the value is pushed. For the baud rate of port
  // 1 the two names become root.Serial.Ser1.BaudRate and root.Sersrvd.COM2.BaudRate.
  const std::string current = std::string ("root.Serial.Ser%d.") + setting.parameter;
  const std::string legacy = std::string ("root.Sersrvd.COM%d.") + setting.parameter;
  push_parameter (value, current.c_str (), self->serial_port_index);
  push_parameter (value, legacy.c_str (), legacy_port_number (self->serial_port_index));
}

// Records a resistor flag that took effect under its two parameter names.
void push_resistor (PTZPortSerial *self, const char *parameter, gboolean value)
{
  const std::string current = std::string ("root.Serial.Ser%d.") + parameter;
  push_parameter (yes_no (value), current.c_str (), self->serial_port_index);
  // The second name carries no port number: a termination change is also recorded as
  // root.Serial.RS485.Termination.
  ptz_parhand_async_push_set_param (yes_no (value), "root.Serial.RS485.%s", parameter);
}

// The property writers below return whether the port now holds what was
// written: a refused write changes nothing, tells a bus caller why, and
// is not announced.

bool set_resistor (PTZPortSerial *self, bool termination, gboolean flag, const char *caller)
{
  gboolean *field = termination ? &self->termination : &self->bias;
  // An unchanged flag counts as held: no command runs and nothing is recorded, but the true result
  // still lets the property setter announce the port.
  if (flag == *field)
    return true;
  Settings next = settings_of (self);
  (termination ? next.termination : next.bias) = flag;
  // The kernel's record switches the termination resistor of a mainline
  // driver; bias has no such switch.
  Steps steps;
  // Neither the line settings nor the driver's mode request depend on the resistors, so those
  // steps stay off. For port 1 a termination write runs setup and kernel, a bias write setup
  // alone.
  steps.setup = true;
  steps.kernel = termination && SERIAL_RS485_TERMINATION[self->serial_port_index];
  std::string reason;
  if (!take_settings (self, next, steps, false, reason)) {
    ptz::log (LOG_ERR, "%s failed setting %s property", caller,
              termination ? "termination" : "bias");
    refuse_write (self, reason);
    return false;
  }
  // Recorded only after the hardware took the change, so a refusal leaves the stored parameters as
  // they were.
  push_resistor (self, termination ? "Termination" : "Bias", flag);
  return true;
}

bool set_port_mode (PTZPortSerial *self, const char *text, const char *caller)
{
  // "None" means no change of mode: a port in RS485 stays in RS485 and the write succeeds. A null
  // text is not caught here and goes to the lookup below.
  if (text && std::strcmp (text, "None") == 0)
    return true;
  gint mode = 0;
  if (!ptz::serial::port_mode_value (text, &mode)) {
    ptz::log (LOG_ERR, "Unknown port mode <%s>", text_or_null (text));
    refuse_write (self, std::string ("unknown port mode \"") + text_or_null (text)
                            + "\" (RS485, RS485_4, RS422, RS232 or None)");
    return false;
  }
  if (mode == self->port_mode)
    return true;
  // The line keeps its flow control across a mode change, so a mode that
  // cannot give the flow control in force is refused.
  if (const char *refusal = ptz::serial::flow_control_refusal (mode, self->flow_control_rtscts,
                                                               self->flow_control_xonxoff)) {
    ptz::log (LOG_ERR, "%s: Failed setting port mode property", caller);
    refuse_write (self, std::string (refusal) + ", and the port has it on");
    return false;
  }
  Settings next = settings_of (self);
  next.port_mode = mode;
  Steps steps;
  // The line settings stay as they are across a mode change, so only the setup command and then
  // the driver request are needed.
  steps.setup = true;
  steps.driver = true;
  std::string reason;
  if (!take_settings (self, next, steps, false, reason)) {
    ptz::log (LOG_ERR, "%s: Failed setting port mode property", caller);
    refuse_write (self, reason);
    return false;
  }
  if (self->opened)
    log_current_settings (self, "Changed settings");
  return true;
}

bool set_line_setting (PTZPortSerial *self, const LineSetting &setting, const GValue *value,
                       const char *caller)
{
  // The cases below edit this copy, so a refusal on the way out leaves the port untouched. The
  // text to record is kept beside it until the hardware has accepted the change.
  Settings next = settings_of (self);
  std::string pushed;
  switch (setting.id) {
  case PROP_BAUD_RATE:
  case PROP_DATA_BITS:
  case PROP_STOP_BITS: {
    // Picks the field of NEXT that the id stands for, so the three integer settings share one
    // comparison and one assignment.
    gint *field = setting.id == PROP_BAUD_RATE   ? &next.baud_rate
                  : setting.id == PROP_DATA_BITS ? &next.data_bits
                                                 : &next.stop_bits;
    const gint number = g_value_get_int (value);
    if (number == *field)
      return true;
    // Data bits and stop bits are already limited by their param specs, to 7..8 and 1..2. The baud
    // rate's spec allows any number from 300 to 460800, so a value such as 1000 passes it and has
    // to be judged here.
    if (setting.id == PROP_BAUD_RATE) {
      // Only the rate is under judgement: the other numbers stay 0, the mode stays null and the
      // parity gets a valid word. The cast is there because the field is not const; the record is
      // local and its string must not be freed.
      PTZPortConfig record {};
      record.parity = const_cast<gchar *> ("None");
      record.baud_rate = number;
      const auto verdict = ptz::serial::judge_record (record, ptz::serial::kPropertyDomain);
      if (!verdict.taken ()) {
        ptz::log (LOG_WARNING, "%s: No matching baudrate found for \"%d\".",
                  "ptz_port_serial_get_baudrate", number);
        ptz::log (LOG_ERR, "%s failed setting %s property", caller, setting.what);
        refuse_write (self, verdict.refusal);
        return false;
      }
    }
    *field = number;
    pushed = std::to_string (number);
    break;
  }
  case PROP_PARITY: {
    const char *text = g_value_get_string (value);
    gint parity = 0;
    if (!ptz::serial::parity_value (text, &parity)) {
      ptz::log (LOG_ERR, "Unknown parity <%s>", text_or_null (text));
      refuse_write (self, std::string ("unknown parity \"") + text_or_null (text)
                              + "\" (None, Even, Odd, Mark or Space)");
      return false;
    }
    // Compared as a number after the lookup, so an unchanged parity ends here without touching the
    // line.
    if (parity == next.parity)
      return true;
    next.parity = parity;
    pushed = text;
    break;
  }
  default: {
    gboolean *field = setting.id == PROP_FLOW_CONTROL_RTSCTS ? &next.rtscts : &next.xonxoff;
    const gboolean flag = g_value_get_boolean (value) != FALSE;
    if (flag == *field)
      return true;
    const bool rtscts = setting.id == PROP_FLOW_CONTROL_RTSCTS;
    // Only switching a flow control on can be refused. The question names just the one being
    // switched: RTSCTS asks with (mode, true, false), XONXOFF with (mode, false, true).
    if (const char *refusal
        = flag ? ptz::serial::flow_control_refusal (self->port_mode, rtscts, !rtscts) : nullptr) {
      ptz::log (LOG_WARNING, "%s: %s", caller, refusal);
      ptz::log (LOG_ERR, "%s failed setting %s property", caller, setting.what);
      refuse_write (self, std::string (refusal) + ", and the port runs "
                              + text_or_null (ptz::serial::port_mode_name (self->port_mode)));
      return false;
    }
    *field = flag;
    pushed = yes_no (flag);
    break;
  }
  }
  // Transceiver and resistors are not affected, so the setup command is left out. The driver's
  // mode request follows the line write, in the same order as on open.
  Steps steps;
  steps.line = true;
  steps.driver = true;
  std::string reason;
  if (!take_settings (self, next, steps, false, reason)) {
    ptz::log (LOG_ERR, "%s failed setting %s property", caller, setting.what);
    refuse_write (self, reason);
    return false;
  }
  if (self->opened)
    log_current_settings (self, "Changed settings");
  // Comes after take_settings has succeeded, so the parameter store does not show a value the line
  // refused.
  push_line_setting (self, setting, pushed.c_str ());
  return true;
}

} // namespace

static void ptz_port_serial_set_property (GObject *object, guint property_id,
                                          const GValue *value, GParamSpec *pspec)
{
  PTZPortSerial *self = PTZ_PORT_SERIAL (object);
  const char *caller = "ptz_port_serial_set_property";
  // Stays true for the device name, which cannot be refused; the other writers replace it with
  // their own result.
  bool taken = true;
  switch (property_id) {
  case PROP_DEVICE: {
    const char *device = g_value_get_string (value);
    // Only the name is replaced. An open descriptor stays on the old device, and the new name is
    // used at the next open. g_strcmp0 accepts null on either side, so a name can also be set from
    // or back to null.
    if (g_strcmp0 (device, self->device) != 0) {
      g_free (self->device);
      self->device = g_strdup (device);
    }
    break;
  }
  case PROP_PORT_MODE:
    taken = set_port_mode (self, g_value_get_string (value), caller);
    break;
  // The current and the deprecated property of a resistor write the same field, so the last write
  // through either one counts.
  case PROP_TERMINATION:
  case PROP_TERMINATION_DEPR:
  case PROP_BIAS:
  case PROP_BIAS_DEPR: {
    const bool termination = property_id == PROP_TERMINATION || property_id == PROP_TERMINATION_DEPR;
    taken = set_resistor (self, termination, g_value_get_boolean (value) != FALSE, caller);
    break;
  }
  default:
    if (const LineSetting *setting = line_setting (property_id)) {
      taken = set_line_setting (self, *setting, value, caller);
      break;
    }
    // An unknown id returns from here, past the announcement below.
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
    return;
  }
  // Only what the port holds is announced.
  if (taken)
    announce (self);
}

static void ptz_port_serial_get_property (GObject *object, guint property_id, GValue *value,
                                          GParamSpec *pspec)
{
  PTZPortSerial *self = PTZ_PORT_SERIAL (object);
  switch (property_id) {
  case PROP_DEVICE:
    g_value_set_string (value, self->device);
    break;
  case PROP_PORT_MODE:
    // Mode and parity are held as numbers and translated back to the words that the setters
    // accept.
    g_value_set_string (value, ptz::serial::port_mode_name (self->port_mode));
    break;
  case PROP_BAUD_RATE:
    g_value_set_int (value, self->baud_rate);
    break;
  case PROP_DATA_BITS:
    g_value_set_int (value, self->data_bits);
    break;
  case PROP_STOP_BITS:
    g_value_set_int (value, self->stop_bits);
    break;
  case PROP_PARITY:
    g_value_set_string (value, ptz::serial::parity_name (self->parity));
    break;
  case PROP_FLOW_CONTROL_RTSCTS:
    g_value_set_boolean (value, self->flow_control_rtscts);
    break;
  case PROP_FLOW_CONTROL_XONXOFF:
    g_value_set_boolean (value, self->flow_control_xonxoff);
    break;
  case PROP_TERMINATION:
    g_value_set_boolean (value, self->termination);
    break;
  case PROP_BIAS:
    g_value_set_boolean (value, self->bias);
    break;
  default: // the two deprecated properties are write-only in effect
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, property_id, pspec);
    break;
  }
}

void ptz_port_serial_dispose (GObject *object)
{
  PTZPortSerial *self = PTZ_PORT_SERIAL (object);
  // Queued parameter writes point at this port, so they have to finish before its parts are
  // released and before the parent's dispose runs.
  wait_for_own_writes (self);
  // Dispose may run more than once; this clears the pointer as well, so a second run finds nothing
  // to release.
  g_clear_object (&self->dbus_server);
  G_OBJECT_CLASS (ptz_port_serial_parent_class)->dispose (object);
}

void ptz_port_serial_finalize (GObject *object)
{
  PTZPortSerial *self = PTZ_PORT_SERIAL (object);
  // An owner that drops an open port would otherwise leak the device.
  close_fd (&PTZ_PORT (self)->fd);
  g_clear_pointer (&self->device, g_free);
  G_OBJECT_CLASS (ptz_port_serial_parent_class)->finalize (object);
}

static void ptz_port_serial_class_init (PTZPortSerialClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  PTZPortClass *port_class = PTZ_PORT_CLASS (klass);

  object_class->set_property = ptz_port_serial_set_property;
  object_class->get_property = ptz_port_serial_get_property;
  object_class->dispose = ptz_port_serial_dispose;
  object_class->finalize = ptz_port_serial_finalize;

  // notify_opened and notify_closed are not set here, so open and close reach the versions
  // inherited from the parent class.
  port_class->open = ptz_port_serial_open;
  port_class->close = ptz_port_serial_close;
  port_class->read = ptz_port_serial_read;
  port_class->write = ptz_port_serial_write;
  port_class->config = ptz_port_serial_config;

  // The names carry underscores, which GLib stores in canonical form: only
  // nick and blurb can be static.
  constexpr auto flags
      = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  // The defaults in these specs are not written into a new object, as the flags do not include
  // construct. A port starts with zeroed fields and gets its values from ptz_port_serial_new, so
  // port 1 without settings runs at 9600 baud and not at the 2400 given below.
  properties[PROP_DEVICE]
      = g_param_spec_string ("device", "Device name", "PTZ Port Device name", "/dev/ttyS1", flags);
  properties[PROP_PORT_MODE]
      = g_param_spec_string ("port_mode", "Port mode", "PTZ Port mode", "RS485", flags);
  properties[PROP_BAUD_RATE]
      = g_param_spec_int ("baud_rate", "Baud rate", "PTZ Baud rate", 300, 460800, 2400, flags);
  properties[PROP_DATA_BITS]
      = g_param_spec_int ("data_bits", "Data bits", "PTZ Data bits", 7, 8, 8, flags);
  properties[PROP_STOP_BITS]
      = g_param_spec_int ("stop_bits", "Stop bits", "PTZ Stop bits", 1, 2, 1, flags);
  properties[PROP_PARITY] = g_param_spec_string ("parity", "Parity", "PTZ Parity", "None", flags);
  properties[PROP_FLOW_CONTROL_RTSCTS]
      = g_param_spec_boolean ("flow_control_rtscts", "Flow Control RTSCTS",
                              "PTZ Flow Control RTSCTS", FALSE, flags);
  properties[PROP_FLOW_CONTROL_XONXOFF]
      = g_param_spec_boolean ("flow_control_xonxoff", "Flow Control XONXOFF",
                              "PTZ Flow Control XONXOFF", FALSE, flags);
  properties[PROP_TERMINATION]
      = g_param_spec_boolean ("termination", "Termination", "PTZ Termination", FALSE, flags);
  properties[PROP_TERMINATION_DEPR] = g_param_spec_boolean (
      "termination_depr", "Termination Deprecated",
      "PTZ Termination - property for deprecated parameter", FALSE, flags);
  properties[PROP_BIAS] = g_param_spec_boolean ("bias", "Bias", "PTZ Bias", FALSE, flags);
  properties[PROP_BIAS_DEPR]
      = g_param_spec_boolean ("bias_depr", "Bias Deprecated",
                              "PTZ Bias - property for deprecated parameter", FALSE, flags);
  // Installs ids 1 up to N_PROPERTIES - 1 in one call, so each slot between them must have been
  // filled above.
  g_object_class_install_properties (object_class, N_PROPERTIES, properties);

  // One untyped pointer is the only argument, the record built by announce (). The class offset of
  // 0 means there is no default handler.
  klass->serial_port_reconfigured_signal = g_signal_new (
      kReconfiguredSignal, G_TYPE_FROM_CLASS (klass),
      static_cast<GSignalFlags> (G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED), 0, nullptr, nullptr,
      nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
}

// Nothing to do: GObject hands out zeroed instances, and the values need the port index, which is
// known only in ptz_port_serial_new.
static void ptz_port_serial_init (PTZPortSerial *) {}

PTZPort *ptz_port_serial_new (gint serial_port_index)
{
  // This check also guards the lookups in the SERIAL_ tables, which use the index without testing
  // it again.
  g_return_val_if_fail (serial_port_index <= SERIAL_PORTS && serial_port_index >= 0, NULL);
  const gint index = serial_port_index;

  // The mode comes from the shell settings, as termination and bias do further down, while parity
  // and the numbers come from the Serial.Ser group. For ports 0 and 2 the default is "None", which
  // set_port_mode takes as no change.
  ptz::GCharPtr mode (ptz_settings_shell_get_string ("SERIAL%d_MODE", index));
  if (!mode)
    mode.reset (g_strdup (SERIAL_DEFAULT_PORT_MODE[index]));
  ptz::GCharPtr parity (ptz_settings_get_string ("Serial.Ser", index, "Parity"));
  if (!parity)
    parity.reset (g_strdup (SERIAL_DEFAULT_PARITY[index]));

  auto *self = PTZ_PORT_SERIAL (g_object_new (PTZ_TYPE_PORT_SERIAL, nullptr));
  // Must be set before the batch is applied, because the property writers use it to index the
  // tables and to build parameter names.
  self->serial_port_index = index;
  struct stat st;
  const std::string setup = ptz::fixed_path (ptz::FixedPath::SerialSetup);
  // Only ENOENT counts as a missing setup command. After any other error, such as a denied search
  // permission, the command is taken to exist, so a change that needs it tries to run it instead
  // of skipping the step. errno is read only when stat failed.
  self->has_serial_setup = stat (setup.c_str (), &st) == 0 || errno != ENOENT;
  auto *priv = static_cast<PTZPortSerialPrivate *> (ptz_port_serial_get_instance_private (self));
  priv->rs485 = ptz::serial::ptz_port_serial_rs485_settings (index);

  const auto read_int = [index] (const char *key, gint fallback) {
    gint value = -1;
    // The start value is returned only if the call reports success, so the -1 does not stand for a
    // missing key; the fallback does.
    return ptz_settings_get_int ("Serial.Ser", index, key, &value) ? value : fallback;
  };
  const auto read_boolean = [index] (const char *key, gint fallback) {
    gboolean value = FALSE;
    return ptz_settings_get_boolean ("Serial.Ser", index, key, &value) ? value : fallback;
  };
  const auto read_shell_boolean = [index] (const char *format, gint fallback) {
    gboolean value = FALSE;
    return ptz_settings_shell_get_boolean (&value, format, index) ? value : fallback;
  };
  const gint baud_rate = read_int ("BaudRate", SERIAL_DEFAULT_BAUDRATE[index]);
  const gint data_bits = read_int ("DataBits", SERIAL_DEFAULT_DATA_BITS[index]);
  const gint stop_bits = read_int ("StopBits", SERIAL_DEFAULT_STOP_BITS[index]);
  const gboolean rtscts
      = read_boolean ("FlowControlRTSCTS", SERIAL_DEFAULT_FLOW_CONTROL_RTSCTS[index]);
  const gboolean xonxoff
      = read_boolean ("FlowControlXONXOFF", SERIAL_DEFAULT_FLOW_CONTROL_XONXOFF[index]);
  const gboolean termination
      = read_shell_boolean ("SERIAL%d_TERMINATION", SERIAL_DEFAULT_TERMINATION[index]);
  const gboolean bias = read_shell_boolean ("SERIAL%d_BIAS", SERIAL_DEFAULT_BIAS[index]);

  // The zeroes of ports without defaults stay in the fields unannounced.
  ptz::PropertyBatch batch (G_OBJECT (self));
  batch.add_string ("device", SERIAL_DEVICE[index]);
  // The mode is added ahead of the flow control flags, which set_line_setting checks against the
  // mode in force.
  batch.add_string ("port_mode", mode.get ());
  batch.add_int ("baud_rate", baud_rate, true);
  batch.add_int ("data_bits", data_bits, true);
  batch.add_int ("stop_bits", stop_bits, true);
  batch.add_string ("parity", parity.get ());
  batch.add_boolean ("flow_control_rtscts", rtscts);
  batch.add_boolean ("flow_control_xonxoff", xonxoff);
  batch.add_boolean ("termination", termination);
  batch.add_boolean ("bias", bias);
  batch.apply ();

  ptz::GCharPtr name (g_strdup_printf ("Port.Serial.Ser%d", index));
  // Created after the batch, so the first values are set before the port appears on the bus; until
  // then dbus_server is null.
  self->dbus_server = ptz_port_dbus_server_new (G_OBJECT (self), kIntrospection, name.get ());
  PTZ_PORT (self)->settings_group = g_strdup_printf ("Serial.Ser%d", index);
  return PTZ_PORT (self);
}

// DATA is a serialized record, and as LENGTH is a guint8 it can be at most 255 bytes long.
void ptz_port_serial_reconfigure (GObject *object, const guint8 *data, guint8 length)
{
  g_return_if_fail (PTZ_IS_PORT_SERIAL (object));
  PTZPortSerial *self = PTZ_PORT_SERIAL (object);
  ptz::GArrayPtr array (ptz_serialize_create_array ());
  // Without data the array stays empty and is still handed to the deserializer; a null result is
  // refused just like a record of another type.
  if (data && length)
    g_array_append_vals (array.get (), data, length);
  ConfigPtr config (ptz_port_config_deserialize (array.get ()));
  if (!config || config->type != PTZ_PORT_CONFIG_SERIAL) {
    ptz::log (LOG_ERR, "%s: Incorrect port config received", __func__);
    return;
  }

  // The record is taken whole, in the domain of the properties it stands
  // for; an absent mode, or "None", keeps the mode in force, and a zero
  // number keeps its setting.
  PTZPortConfig asked = *config;
  // The name put in here is borrowed and only read by the judgement, which turns it back into the
  // mode in force.
  if (asked.port_mode == nullptr || std::strcmp (asked.port_mode, "None") == 0)
    asked.port_mode = const_cast<gchar *> (ptz::serial::port_mode_name (self->port_mode));
  const ptz::serial::RecordJudgement verdict
      = ptz::serial::judge_record (asked, ptz::serial::kPropertyDomain);
  if (!verdict.taken ()) {
    ptz::log (LOG_ERR, "%s: configuration refused: %s", __func__, verdict.refusal.c_str ());
    return;
  }
  const Settings before = settings_of (self);
  // Starting from the settings in force is what lets a zero number keep its setting. On a port at
  // 9600 baud with 8 data bits and 1 stop bit, a record with 19200, 0 and 0 gives 19200, 8 and 1.
  Settings next = before;
  next.port_mode = verdict.mode_value;
  if (config->baud_rate != 0)
    next.baud_rate = config->baud_rate;
  if (config->data_bits != 0)
    next.data_bits = config->data_bits;
  if (config->stop_bits != 0)
    next.stop_bits = config->stop_bits;
  // Parity and the four flags have no value that means "keep", so they are taken from the record
  // each time: a flag left at 0 switches its setting off.
  next.parity = verdict.parity;
  next.rtscts = config->flow_control_rtscts != 0;
  next.xonxoff = config->flow_control_xonxoff != 0;
  next.bias = config->bias != 0;
  next.termination = config->termination != 0;

  Steps steps;
  // The same rule as in ptz_port_serial_config: the setup command runs only if the mode or a
  // resistor differs.
  steps.setup = next.port_mode != before.port_mode || next.bias != before.bias
                || next.termination != before.termination;
  steps.line = true;
  steps.driver = true;
  std::string reason;
  if (!take_settings (self, next, steps, false, reason)) {
    ptz::log (LOG_ERR, "%s: configuration refused: %s", __func__, reason.c_str ());
    return;
  }
  if (self->opened)
    log_current_settings (self, "Changed settings");
  // Each setting that changed is recorded as its property write records it.
  const auto push_number = [self] (guint id, gint was, gint now) {
    // Compares with the snapshot, because the port's own fields already hold the new values. Going
    // from 9600 to 19200 records the baud rate under its two names and nothing for settings that
    // stayed.
    if (was != now)
      push_line_setting (self, *line_setting (id), std::to_string (now).c_str ());
  };
  const auto push_flag = [self] (guint id, gboolean was, gboolean now) {
    if (was != now)
      push_line_setting (self, *line_setting (id), yes_no (now));
  };
  push_number (PROP_BAUD_RATE, before.baud_rate, next.baud_rate);
  push_number (PROP_DATA_BITS, before.data_bits, next.data_bits);
  push_number (PROP_STOP_BITS, before.stop_bits, next.stop_bits);
  if (before.parity != next.parity)
    push_line_setting (self, *line_setting (PROP_PARITY), ptz::serial::parity_name (next.parity));
  push_flag (PROP_FLOW_CONTROL_RTSCTS, before.rtscts, next.rtscts);
  push_flag (PROP_FLOW_CONTROL_XONXOFF, before.xonxoff, next.xonxoff);
  if (before.bias != next.bias)
    push_resistor (self, "Bias", next.bias);
  if (before.termination != next.termination)
    push_resistor (self, "Termination", next.termination);
  // One signal stands for the whole record, however many settings changed, and it also goes out
  // when none did.
  announce (self);
}

void ptz_port_serial_log_settings (gint port_mode, const gchar *device, gint baud_rate,
                                   gint data_bits, gint stop_bits, gint parity,
                                   const gchar *prefix)
{
  // Both tables are indexed by the numbers the port stores, so their order must follow those
  // numbers: parity 0 prints N, port mode 1 prints RS485. A new parity or mode needs an entry at
  // its own position.
  static constexpr char kLetters[] = { 'N', 'E', 'O', 'M', 'S' };
  static constexpr const char *kModes[] = { "OFF", "RS485", "RS485_4", "RS422", "RS232" };
  char letter = '?';
  // A number outside the table prints as ? with a warning instead of reading past the end; the
  // mode below is treated the same way.
  if (parity >= 0 && parity < static_cast<gint> (G_N_ELEMENTS (kLetters)))
    letter = kLetters[parity];
  else
    ptz::log (LOG_WARNING, "%s: No matching \"parity\" found for \"(enum)%d\"", __func__, parity);
  const char *mode = "?";
  if (port_mode >= 0 && port_mode < static_cast<gint> (G_N_ELEMENTS (kModes)))
    mode = kModes[port_mode];
  else
    ptz::log (LOG_WARNING, "%s: No matching \"port mode\" found for \"(enum)%d\"", __func__,
              port_mode);
  // With prefix Open, 9600 baud, 8 data bits, parity 0, 1 stop bit and mode 1, the line reads:
  // Open "/dev/ttyS1", 9600 baud, 8N1 in "RS485" mode.
  ptz::log (LOG_INFO, "%s \"%s\", %d baud, %d%c%d in \"%s\" mode.", text_or_null (prefix),
            text_or_null (device), baud_rate, data_bits, letter, stop_bits, mode);
}
