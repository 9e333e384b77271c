/*
 * Serves a page at / and the head's state as JSON at /state over HTTP. listen() checks the
 * endpoint, starts a libsoup server and records the URL it really got; from then on on_request()
 * answers from the main loop. For each state request it first calls the update callback and then
 * has state_json() read the engine, which that function does not change. The engine is held by
 * reference and must outlive the view.
 */
#include "http_view.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>

#include "ptz_raii.h"
#include "view_page.h"

namespace headsim {

namespace {

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays intact.
void append_json_string (std::string &out, const std::string &text)
{
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char> (c) < 0x20) {
      char escaped[8];
      std::snprintf (escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char> (c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// JSON needs a point as decimal sign, which g_ascii_formatd() writes in any locale. With three
// decimals the pattern becomes "%.3f".
void append_number (std::string &out, double value, int decimals)
{
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  char pattern[8];
  std::snprintf (pattern, sizeof pattern, "%%.%df", decimals);
  out += g_ascii_formatd (buffer, sizeof buffer, pattern, value);
}

// Tilt and a pan with limits read as signed angles; an endless pan as
// a heading 0 to 360.
double degrees (double hundredths) { return hundredths / 100.0; }

} // namespace

// Positions are reported as they stand, so the caller advances the model first. NOW_US must come
// from the same clock as the frame times, or the ages are meaningless.
std::string state_json (const Engine &engine, gint64 now_us)
{
  const HeadModel &head = engine.head;
  std::string out = "{\"protocol\":";
  append_json_string (out, protocol_name (engine.protocol ()));
  out += ",\"address\":" + std::to_string (engine.address ());
  out += ",\"pan\":";
  append_number (out, degrees (head.pan.position), 3);
  out += ",\"tilt\":";
  append_number (out, degrees (head.tilt.position), 3);
  out += ",\"zoom\":";
  append_number (out, head.zoom.position, 1);
  out += ",\"zoom_max\":";
  append_number (out, head.zoom.maximum, 0);
  out += std::string (",\"moving\":") + (head.moving () ? "true" : "false");
  out += std::string (",\"power\":") + (head.power ? "true" : "false");
  out += ",\"speed_factor\":";
  append_number (out, head.speed_factor, 2);
  out += ",\"presets\":[";
  bool first = true;
  for (const auto &[number, where] : head.presets) {
    // The comma goes before every element but the first, so an empty list stays "[]".
    out += first ? "" : ",";
    first = false;
    out += "{\"number\":" + std::to_string (number) + ",\"pan\":";
    append_number (out, degrees (where.pan), 3);
    out += ",\"tilt\":";
    append_number (out, degrees (where.tilt), 3);
    out += ",\"zoom\":";
    append_number (out, where.zoom, 1);
    out += "}";
  }
  out += "],\"frames\":[";
  first = true;
  for (const auto &frame : engine.recent ()) {
    out += first ? "" : ",";
    first = false;
    out += std::string ("{\"direction\":\"") + (frame.sent ? "sent" : "received") + "\"";
    // Microseconds to milliseconds, cut off: 1999 gives 1.
    out += ",\"age_ms\":" + std::to_string ((now_us - frame.time_us) / 1000);
    out += ",\"bytes\":";
    append_json_string (out, frame.bytes);
    out += ",\"meaning\":";
    append_json_string (out, frame.meaning);
    out += "}";
  }
  out += "]}";
  return out;
}

// Accepts "PORT", ":PORT", "HOST:PORT" and "[IPV6]:PORT"; without a host it is the loopback
// address. Host names are not looked up. PORT is written only on success, while HOST may have
// changed even when the result is false.
bool parse_listen_address (const std::string &endpoint, std::string &host, int &port,
                           std::string &error)
{
  std::string port_text = endpoint;
  host = "127.0.0.1";
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". A bare
  // "::1:8080" leaves "::1" as host, which still has a colon and is refused as ambiguous.
  const size_t colon = endpoint.rfind (':');
  if (colon != std::string::npos) {
    host = endpoint.substr (0, colon);
    port_text = endpoint.substr (colon + 1);
    if (host.size () >= 2 && host.front () == '[' && host.back () == ']')
      host = host.substr (1, host.size () - 2);
    else if (host.find (':') != std::string::npos) {
      error = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
      return false;
    }
    if (host.empty ())
      host = "127.0.0.1";
  }
  guint64 value = 0;
  // Signs, blanks and trailing characters are refused along with values above 65535, so the later
  // casts to int and guint16 lose nothing.
  if (port_text.empty ()
      || !g_ascii_string_to_unsigned (port_text.c_str (), 10, 0, 65535, &value, nullptr)) {
    error = "\"" + port_text + "\" is not a port number 0-65535";
    return false;
  }
  ptz::GObjectPtr<GInetAddress> address (g_inet_address_new_from_string (host.c_str ()));
  if (!address) {
    error = "\"" + host + "\" is not a numeric IPv4 or IPv6 address";
    return false;
  }
  port = static_cast<int> (value);
  return true;
}

namespace {

// Passed to libsoup as a bare pointer, so it must stay at one address while the handler is
// installed.
struct HandlerData {
  Engine *engine;                 /* borrowed */
  std::function<void ()> *update; /* borrowed */
};

void on_request (SoupServer *, SoupServerMessage *message, const char *path, GHashTable *,
                 gpointer data)
{
  auto *view = static_cast<HandlerData *> (data);
  const char *method = soup_server_message_get_method (message);
  // A 405 answer has to name the permitted methods, hence the Allow header.
  if (g_strcmp0 (method, "GET") != 0 && g_strcmp0 (method, "HEAD") != 0) {
    soup_server_message_set_status (message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    soup_message_headers_append (soup_server_message_get_response_headers (message), "Allow",
                                 "GET, HEAD");
    return;
  }
  SoupMessageHeaders *headers = soup_server_message_get_response_headers (message);
  // Set before the paths are told apart, so the page, the state and the 404 all carry it; a cached
  // state would show an old position.
  soup_message_headers_append (headers, "Cache-Control", "no-store");
  if (g_strcmp0 (path, "/") == 0) {
    soup_server_message_set_status (message, SOUP_STATUS_OK, nullptr);
    // The page is constant data, so libsoup may use it in place. The size leaves out the closing
    // null.
    soup_server_message_set_response (message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC,
                                      kViewPage, sizeof kViewPage - 1);
    return;
  }
  if (g_strcmp0 (path, "/state") == 0) {
    (*view->update) ();
    const std::string body = state_json (*view->engine, g_get_monotonic_time ());
    soup_server_message_set_status (message, SOUP_STATUS_OK, nullptr);
    // Must be copied: body is gone when this function returns, before the answer is sent.
    soup_server_message_set_response (message, "application/json", SOUP_MEMORY_COPY, body.data (),
                                      body.size ());
    return;
  }
  soup_server_message_set_status (message, SOUP_STATUS_NOT_FOUND, nullptr);
  static const char kNotFound[] = "not found: the view is at / and the state at /state\n";
  soup_server_message_set_response (message, "text/plain", SOUP_MEMORY_STATIC, kNotFound,
                                    sizeof kNotFound - 1);
}

} // namespace

// Keeps the server and its handler data together, so that the data outlives the last request.
struct HttpView::Server {
  Server () = default;
  Server (const Server &) = delete;
  Server &operator= (const Server &) = delete;
  ~Server ()
  {
    // Disconnecting closes the listening sockets even if someone else still holds a reference to
    // the server.
    if (soup) {
      soup_server_disconnect (soup);
      g_object_unref (soup);
    }
  }
  SoupServer *soup = nullptr; /* owned */
  HandlerData data;           // what the handler reads, as long as the server lives
};

HttpView::HttpView (Engine &engine, std::function<void ()> update)
    : engine_ (engine), update_ (std::move (update))
{}

// Defined here because destroying server_ needs the complete Server type.
HttpView::~HttpView () = default;

// On failure ERROR is set and url_ is left as it was.
bool HttpView::listen (const std::string &endpoint, std::string &error)
{
  std::string host;
  int port = 0;
  if (!parse_listen_address (endpoint, host, port, error))
    return false;
  ptz::GObjectPtr<GInetAddress> inet (g_inet_address_new_from_string (host.c_str ()));
  ptz::GObjectPtr<GSocketAddress> address (
      g_inet_socket_address_new (inet.get (), static_cast<guint16> (port)));
  server_ = std::make_unique<Server> ();
  // The trailing space asks libsoup to append its own name and version.
  server_->soup = soup_server_new ("server-header", "ptz-head-sim ", nullptr);
  server_->data = { &engine_, &update_ };
  // A null path sends every request to on_request(), which therefore answers unknown paths itself.
  soup_server_add_handler (server_->soup, nullptr, on_request, &server_->data, nullptr);
  ptz::ErrorSlot listen_error;
  if (!soup_server_listen (server_->soup, address.get (), static_cast<SoupServerListenOptions> (0),
                           listen_error.out ())) {
    error = listen_error.message ();
    return false;
  }
  // The address as the socket has it, with the port the system chose
  // for 0.  (Not soup_server_get_uris: the libsoup of Debian 12 loses an
  // address object in it.)
  GSList *listeners = soup_server_get_listeners (server_->soup);
  if (listeners) {
    ptz::GObjectPtr<GSocketAddress> local (
        g_socket_get_local_address (static_cast<GSocket *> (listeners->data), nullptr));
    if (local && G_IS_INET_SOCKET_ADDRESS (local.get ())) {
      auto *inet_local = G_INET_SOCKET_ADDRESS (local.get ());
      GInetAddress *host_address = g_inet_socket_address_get_address (inet_local);
      ptz::GCharPtr text (g_inet_address_to_string (host_address));
      const bool six = g_inet_address_get_family (host_address) == G_SOCKET_FAMILY_IPV6;
      url_ = std::string ("http://") + (six ? "[" : "") + text.get () + (six ? "]" : "") + ":"
             + std::to_string (g_inet_socket_address_get_port (inet_local)) + "/";
    }
  }
  // Only the list belongs to the caller; the sockets in it remain the server's.
  g_slist_free (listeners);
  return true;
}

} // namespace headsim
