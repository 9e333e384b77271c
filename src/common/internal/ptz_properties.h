// Construction-time property writes that stay quiet about values outside
// a property's range: a constructor collects its values here and writes
// only those the property accepts, in the order given, in one call.  A
// refused value is left out (the field keeps its start value) and told to
// the system log instead of the object system's warning, so a port built
// from an empty or odd store prints nothing on standard error.
#pragma once

#include <glib-object.h>

#include <vector>

namespace ptz {

class PropertyBatch {
public:
  explicit PropertyBatch (GObject *object) : object_ (object) {}
  PropertyBatch (const PropertyBatch &) = delete;
  PropertyBatch &operator= (const PropertyBatch &) = delete;
  ~PropertyBatch ();

  void add_string (const char *name, const char *value);
  void add_boolean (const char *name, gboolean value);
  // An integer outside the property's range is left out and logged; with
  // QUIET_WHEN_ZERO a 0 (a table's "no setting") is left out silently.
  void add_int (const char *name, gint value, bool quiet_when_zero = false);

  // Writes every accepted value with one g_object_setv.
  void apply ();

private:
  GValue *push (const char *name, GType type);

  GObject *object_;
  std::vector<const char *> names_;
  std::vector<GValue> values_;
};

} // namespace ptz
