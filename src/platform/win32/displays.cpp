/*
 * Builds the display list through a callback that the system runs once per monitor before
 * EnumDisplayMonitors returns, so it can append to the caller's local vector through the LPARAM.
 * The primary display is then moved to the front, the others keeping their order.
 */
#include "platform/win32/displays.h"

#include <windows.h>

#include <algorithm>

#include "core/winapi.h"

namespace platform::win32 {

namespace {

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& out = *reinterpret_cast<std::vector<companion::Display>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // TRUE continues the enumeration, so only this monitor is skipped.
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  std::wstring device = info.szDevice;
  companion::Display d;
  d.id = core::win::narrow(device.starts_with(L"\\\\.\\") ? device.substr(4) : device);
  DISPLAY_DEVICEW dev{};
  dev.cb = sizeof dev;
  d.name = EnumDisplayDevicesW(device.c_str(), 0, &dev, 0) && dev.DeviceString[0] != L'\0'
               ? core::win::narrow(dev.DeviceString)
               : d.id;
  d.x = info.rcMonitor.left;
  d.y = info.rcMonitor.top;
  // The right and bottom edges are exclusive: left -1920 and right 0 give a width of 1920.
  d.width = info.rcMonitor.right - info.rcMonitor.left;
  d.height = info.rcMonitor.bottom - info.rcMonitor.top;
  d.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  out.push_back(std::move(d));
  return TRUE;
}

}  // namespace

std::vector<companion::Display> listDisplays() {
  std::vector<companion::Display> out;
  EnumDisplayMonitors(nullptr, nullptr, &addMonitor, reinterpret_cast<LPARAM>(&out));
  std::ranges::stable_partition(out, [](const companion::Display& d) { return d.primary; });
  return out;
}

}  // namespace platform::win32
