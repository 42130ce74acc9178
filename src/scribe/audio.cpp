/*
 * Turns a microphone into the JSON object the UI receives.
 */
#include "scribe/audio.h"

namespace scribe {

core::Json Device::toJson() const {
  return core::Json{{"id", ID}, {"name", Name}, {"default", Default}};
}

}  // namespace scribe
