#include "platform/instance/instance.h"

namespace platform {

const core::Error& ErrOtherInstance() {
  static const core::Error e = core::sentinel("another companion uses this configuration");
  return e;
}

}  // namespace platform
