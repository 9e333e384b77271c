#include "ptzport_kinds.h"

#include "ptzport.h"

namespace ptzport {
namespace {

PTZPort *create_dummy (const Settings &, std::string &) { return ptz_port_dummy_new (); }

// The dummy open returns 1.
bool open_returned_positive (gint result) { return result > 0; }

constexpr Kind kKinds[] = {
  { "dummy", "dummy", "accepts every operation and moves no data", kSerialConfig, 0, create_dummy,
    open_returned_positive, nullptr },
};

} // namespace

std::span<const Kind> all_kinds () { return kKinds; }

const Kind *find_kind (const std::string &name)
{
  for (const Kind &kind : kKinds)
    if (name == kind.name)
      return &kind;
  return nullptr;
}

} // namespace ptzport
