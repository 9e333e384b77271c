// Arbitrary bytes as a serialised configuration record.
#include "fuzz_support.h"
#include "ptz_port_config.h"
#include "ptzmirel_common.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  GArray *array = ptz_serialize_create_array ();
  g_array_append_vals (array, data, static_cast<guint> (size));
  PTZPortConfig *config = ptz_port_config_deserialize (array);
  if (config) {
    // What was read back must serialise again.
    GArray *again = ptz_port_config_serialize (config);
    if (again == nullptr)
      __builtin_trap ();
    g_array_unref (again);
    ptz_port_config_deallocate (config);
  }
  g_array_unref (array);
  return 0;
}
