#include "platform/win32/audio.h"

#include <windows.h>
// After windows.h, which they need.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>
// Defines the property keys of the next header in this file instead of declaring them.
#include <functiondiscoverykeys_devpkey.h>
#include <initguid.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/com.h"
#include "core/winapi.h"
#include "platform/win32/wave_format.h"
#include "scribe/chunker.h"
#include "scribe/pcm.h"

namespace platform::win32 {

using core::win::ComPtr;
namespace {

// PKEY_Device_FriendlyName, whose definition MinGW's import libraries do not carry.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// The capture client's buffer: what may wait while the thread is held up.
constexpr REFERENCE_TIME kBufferDuration = 2 * 10'000'000;  // 2 s in 100 ns
// The longest wait for the next packet: a device that stops signalling (removed, its service
// stopped) is noticed by asking it then.
constexpr DWORD kPacketWaitMs = 200;
// How long without a packet before the endpoint is looked for.
constexpr std::chrono::seconds kSilenceCheck{1};

// The system's text with the code, which is all there is for most audio client errors.
std::string errorText(HRESULT hr) {
  const auto code = static_cast<unsigned long>(hr);
  switch (hr) {
    case AUDCLNT_E_DEVICE_INVALIDATED:
      return fmt::format("the device was removed (0x{:08x})", code);
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      return fmt::format("the audio service is not running (0x{:08x})", code);
    case AUDCLNT_E_DEVICE_IN_USE:
      return fmt::format("the device is in exclusive use (0x{:08x})", code);
    default:
      return fmt::format("{} (0x{:08x})", core::win::win32ErrorText(code), code);
  }
}

bool deviceGone(HRESULT hr) {
  return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) ||
         hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

std::string endpointId(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return {};
  std::string out = core::win::narrow(id);
  CoTaskMemFree(id);
  return out;
}

std::string friendlyName(IMMDevice* device) {
  ComPtr<IPropertyStore> props;
  if (FAILED(device->OpenPropertyStore(STGM_READ, props.put()))) return {};
  PROPVARIANT v;
  PropVariantInit(&v);
  std::string name;
  if (SUCCEEDED(props->GetValue(kFriendlyName, &v)) && v.vt == VT_LPWSTR && v.pwszVal != nullptr)
    name = core::win::narrow(v.pwszVal);
  PropVariantClear(&v);
  return name;
}

core::Result<ComPtr<IMMDeviceEnumerator>> enumerator() {
  ComPtr<IMMDeviceEnumerator> e;
  HRESULT hr =
      CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(e.put()));
  if (FAILED(hr)) return core::fail(errorText(hr));
  return e;
}

core::Result<std::vector<scribe::Device>> listOnThisThread() {
  core::win::ComApartment com(COINIT_MULTITHREADED);
  if (!com.usable())
    return core::failf("list audio devices: set up COM: {}", errorText(com.result()));
  auto e = enumerator();
  if (!e) return core::fail(e.error().wrap("list audio devices"));
  std::string defaultId;
  {
    ComPtr<IMMDevice> def;
    // No default (no microphone at all) is not an error.
    if (SUCCEEDED((*e)->GetDefaultAudioEndpoint(eCapture, eConsole, def.put())))
      defaultId = endpointId(def.get());
  }
  ComPtr<IMMDeviceCollection> all;
  HRESULT hr = (*e)->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, all.put());
  if (FAILED(hr)) return core::failf("list audio devices: {}", errorText(hr));
  UINT n = 0;
  if (hr = all->GetCount(&n); FAILED(hr))
    return core::failf("list audio devices: {}", errorText(hr));
  std::vector<scribe::Device> out;
  for (UINT i = 0; i < n; ++i) {
    ComPtr<IMMDevice> d;
    if (FAILED(all->Item(i, d.put()))) continue;  // gone since the enumeration
    scribe::Device dev;
    dev.ID = endpointId(d.get());
    if (dev.ID.empty()) continue;
    dev.Name = friendlyName(d.get());
    if (dev.Name.empty()) dev.Name = dev.ID;
    dev.Default = dev.ID == defaultId;
    out.push_back(std::move(dev));
  }
  return out;
}

// Performance-counter time in 100 ns units, the unit of the packets' time stamps.
uint64_t qpcNow100ns() {
  LARGE_INTEGER now, freq;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&freq);
  const auto t = static_cast<uint64_t>(now.QuadPart);
  const auto f = static_cast<uint64_t>(freq.QuadPart);
  return t / f * 10'000'000 + t % f * 10'000'000 / f;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
};

struct MixFormat {
  WAVEFORMATEX* f = nullptr;
  ~MixFormat() { CoTaskMemFree(f); }
};

// One capture from start to end, on the thread that calls run().
class Capture {
 public:
  Capture(const std::string& deviceID, const scribe::EmitChunk& emit, HANDLE stop)
      : deviceID_(deviceID), chunks_(emit), stop_(stop) {}

  // Returns nullopt when stopped, else why the capture ended.
  std::optional<core::Error> run() {
    core::win::ComApartment com(COINIT_MULTITHREADED);
    if (!com.usable())
      return core::Error(
          fmt::format("create capture queue: set up COM: {}", errorText(com.result())));
    auto e = enumerator();
    if (!e) return e.error().wrap("create capture queue");
    ComPtr<IMMDevice> device;
    source_ = deviceID_;
    HRESULT hr;
    if (deviceID_.empty()) {
      hr = (*e)->GetDefaultAudioEndpoint(eCapture, eConsole, device.put());
      if (FAILED(hr)) return startError(hr);
      source_ = endpointId(device.get());
    } else if (hr = (*e)->GetDevice(core::win::widen(deviceID_).c_str(), device.put());
               FAILED(hr)) {
      // Whatever the code (Windows says not found, Wine invalid parameter), no such endpoint.
      return gone(hr);
    }
    DWORD state = 0;
    if (SUCCEEDED(device->GetState(&state)) && state != DEVICE_STATE_ACTIVE)
      return gone(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

    // The packet event outlives the client that signals it.
    Handle ready;
    ready.h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (ready.h == nullptr) return startError(HRESULT_FROM_WIN32(GetLastError()));
    ComPtr<IAudioClient> client;
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(client.put()));
    if (FAILED(hr)) return startError(hr);
    MixFormat mix;
    if (hr = client->GetMixFormat(&mix.f); FAILED(hr)) return startError(hr);
    auto format = pcmFormatOf(*mix.f);
    if (!format) return format.error().wrap("start capture");
    auto converter = scribe::PcmConverter::create(*format);
    if (!converter) return converter.error().wrap("start capture");
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
                            kBufferDuration, 0, mix.f, nullptr);
    if (FAILED(hr)) return startError(hr);
    if (hr = client->SetEventHandle(ready.h); FAILED(hr)) return startError(hr);
    ComPtr<IAudioCaptureClient> capture;
    hr = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.put()));
    if (FAILED(hr)) return startError(hr);

    // The wall clock and the packets' counter read together: later times come from the
    // counter, so that a change of the wall clock does not move them.
    anchorWall_ = std::chrono::system_clock::now();
    anchorQpc_ = qpcNow100ns();
    if (hr = client->Start(); FAILED(hr)) return startError(hr);
    struct Stopper {
      IAudioClient* c;
      ~Stopper() { c->Stop(); }
    } stopper{client.get()};

    const HANDLE waits[] = {stop_, ready.h};
    std::vector<uint8_t> converted;
    auto lastPacket = std::chrono::steady_clock::now();
    for (;;) {
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, kPacketWaitMs);
      if (w == WAIT_OBJECT_0) return std::nullopt;
      if (w == WAIT_FAILED)
        return core::Error(
            fmt::format("read capture: {}", errorText(HRESULT_FROM_WIN32(GetLastError()))));
      // A capture client normally fails with AUDCLNT_E_DEVICE_INVALIDATED once its endpoint is
      // gone; one that just falls silent is asked about its endpoint after a while.
      if (std::chrono::steady_clock::now() - lastPacket > kSilenceCheck) {
        if (!endpointActive()) return gone(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
        lastPacket = std::chrono::steady_clock::now();
      }
      for (;;) {
        UINT32 packet = 0;
        if (hr = capture->GetNextPacketSize(&packet); FAILED(hr)) return readError(hr);
        if (packet == 0) break;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 qpc = 0;
        hr = capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
        if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
        if (FAILED(hr)) return readError(hr);
        lastPacket = std::chrono::steady_clock::now();
        observe(frames, (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) ? 0 : qpc, format->rate);
        converted.clear();
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr)
          converter->silence(frames, converted);
        else
          converter->convert({data, frames * format->frameBytes()}, converted);
        framesIn_ += frames;
        if (hr = capture->ReleaseBuffer(frames); FAILED(hr)) return readError(hr);
        chunks_.append(converted);
      }
    }
  }

 private:
  // Whether a fresh enumeration still lists the endpoint as active.
  bool endpointActive() const {
    auto e = enumerator();
    if (!e) return true;  // no answer is no evidence
    ComPtr<IMMDeviceCollection> all;
    UINT n = 0;
    if (FAILED((*e)->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, all.put())) ||
        FAILED(all->GetCount(&n)))
      return true;
    for (UINT i = 0; i < n; ++i) {
      ComPtr<IMMDevice> d;
      if (SUCCEEDED(all->Item(i, d.put())) && endpointId(d.get()) == source_) return true;
    }
    return false;
  }

  // Tells the clock when the packet's first frame was recorded: its time stamp when the device
  // gave one, else (for the first packet only) its length before now.
  void observe(UINT32 frames, UINT64 qpc, int rate) {
    const int64_t position = framesIn_ * scribe::kSttSampleRate / rate * 2;
    core::TimePoint when;
    if (qpc != 0) {
      const auto since = std::chrono::nanoseconds(
          (static_cast<int64_t>(qpc) - static_cast<int64_t>(anchorQpc_)) * 100);
      when = anchorWall_ + std::chrono::duration_cast<core::TimePoint::duration>(since);
    } else {
      if (chunks_.clock().started()) return;
      when = std::chrono::system_clock::now() -
             std::chrono::duration_cast<core::TimePoint::duration>(
                 std::chrono::microseconds(int64_t{frames} * 1'000'000 / rate));
    }
    chunks_.clock().observe(position, when);
  }

  core::Error gone(HRESULT hr) const {
    return core::Error(fmt::format("microphone {} not found (unplugged?): {}", core::quote(source_),
                                   errorText(hr)));
  }
  core::Error startError(HRESULT hr) const {
    if (!deviceID_.empty() && deviceGone(hr)) return gone(hr);
    return core::Error(fmt::format("start capture (microphone permission?): {}", errorText(hr)));
  }
  core::Error readError(HRESULT hr) const {
    if (deviceGone(hr)) return gone(hr);
    if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING)
      return core::Error(fmt::format("capture ended: {}", errorText(hr)));
    return core::Error(fmt::format("read capture: {}", errorText(hr)));
  }

  const std::string& deviceID_;
  scribe::ChunkAssembler chunks_;
  HANDLE stop_;
  std::string source_;  // the endpoint recorded from (the default one when none was asked for)
  core::TimePoint anchorWall_;
  uint64_t anchorQpc_ = 0;
  int64_t framesIn_ = 0;
};

core::Status captureDevice(const core::Context& ctx, const std::string& deviceID,
                           const scribe::EmitChunk& emit) {
  Handle stop;
  stop.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop.h == nullptr)
    return core::failf("create capture queue: {}", errorText(HRESULT_FROM_WIN32(GetLastError())));
  // Registered before the capture starts: it runs at once when the context has ended already.
  auto reg = ctx.onDone([h = stop.h] { SetEvent(h); });
  std::optional<core::Error> ended;
  // A thread of its own, so that the capture's COM apartment is its own whatever the caller's.
  std::thread([&] { ended = Capture(deviceID, emit, stop.h).run(); }).join();
  if (auto e = ctx.err()) return core::fail(*e);
  if (ended) return core::fail(*ended);
  return core::fail(std::string("capture ended"));
}

}  // namespace

scribe::AudioInput audioInput() {
  return {
      .listDevices = []() -> core::Result<std::vector<scribe::Device>> {
        // A thread of its own for the same reason as the capture.
        core::Result<std::vector<scribe::Device>> out = std::vector<scribe::Device>();
        std::thread([&] { out = listOnThisThread(); }).join();
        return out;
      },
      .captureDevice = captureDevice,
  };
}

}  // namespace platform::win32
