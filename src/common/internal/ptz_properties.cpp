/*
 * Collects property names and values in two parallel vectors and hands both to GObject in one
 * call. Each add goes through push, which extends both, so equal indexes belong together. Values
 * stay owned here and are unset on destruction, applied or not.
 */
#include "ptz_properties.h"

#include "ptz_log.h"

namespace ptz {

PropertyBatch::~PropertyBatch ()
{
  for (GValue &value : values_)
    g_value_unset (&value);
}

GValue *PropertyBatch::push (const char *name, GType type)
{
  if (values_.capacity () == values_.size ())
    values_.reserve (values_.size () + 16); // a GValue moves as plain bytes
  // Only the pointer is stored, so the name must live until apply.
  names_.push_back (name);
  values_.push_back (G_VALUE_INIT);
  // Good only until the next push, which may move the vector's storage.
  GValue *value = &values_.back ();
  g_value_init (value, type);
  return value;
}

void PropertyBatch::add_string (const char *name, const char *value)
{
  g_value_set_string (push (name, G_TYPE_STRING), value);
}

void PropertyBatch::add_boolean (const char *name, gboolean value)
{
  g_value_set_boolean (push (name, G_TYPE_BOOLEAN), value);
}

void PropertyBatch::add_int (const char *name, gint value, bool quiet_when_zero)
{
  // The value is tried in a GValue of its own before push, so a refused one leaves no entry
  // behind.
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object_), name);
  GValue candidate = G_VALUE_INIT;
  g_value_init (&candidate, G_TYPE_INT);
  g_value_set_int (&candidate, value);
  const bool valid = pspec && G_IS_PARAM_SPEC_INT (pspec) && g_param_value_is_valid (pspec, &candidate);
  g_value_unset (&candidate);
  if (valid) {
    g_value_set_int (push (name, G_TYPE_INT), value);
    return;
  }
  if (quiet_when_zero && value == 0)
    return;
  if (pspec && G_IS_PARAM_SPEC_INT (pspec))
    ptz::log (LOG_WARNING, "%s: %s %d is outside %d to %d and is not used",
              G_OBJECT_TYPE_NAME (object_), name, value, G_PARAM_SPEC_INT (pspec)->minimum,
              G_PARAM_SPEC_INT (pspec)->maximum);
  else
    ptz::log (LOG_WARNING, "%s: no integer property %s", G_OBJECT_TYPE_NAME (object_), name);
}

void PropertyBatch::apply ()
{
  if (!names_.empty ())
    g_object_setv (object_, static_cast<guint> (names_.size ()), names_.data (), values_.data ());
}

} // namespace ptz
