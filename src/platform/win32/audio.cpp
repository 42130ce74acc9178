#include "platform/win32/audio.h"

namespace platform::win32 {

namespace {
constexpr char kUnavailable[] = "microphones are not available on this platform yet";
}

scribe::AudioInput audioInput() {
  return {
      .listDevices = []() -> core::Result<std::vector<scribe::Device>> {
        return core::fail(kUnavailable);
      },
      .captureDevice = [](const core::Context&, const std::string&, const scribe::EmitChunk&)
          -> core::Status { return core::fail(kUnavailable); },
  };
}

}  // namespace platform::win32
