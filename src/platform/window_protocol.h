// What the desktop shell and its window process say to each other, one JSON object per
// MessageChannel frame (platform/channel.h). The window process shows the page and forwards
// what happens in it; the companion answers calls and decides what a close means.
//
// companion → window
//   {"show": true}                        map the window and raise it
//   {"hide": true}                        unmap it (the page stays loaded)
//   {"event": name, "payload": value}     an event for the page
//   {"reply": id, "text": reply}          the answer to call `id` ({"result"} or {"error"})
//   {"pick": id, "folder": bool, "title": text, "filters": [{"name", "patterns": [...]}],
//    "startAt": path}                     open a file dialog on the window
// window → companion
//   {"call": id, "request": text}         the page's call {"name", "args"}
//   {"close": true}                       the window's close button was pressed
//   {"open": url}                         a web link in the page (for the default browser)
//   {"picked": id, "path": path}          the dialog's answer (an empty path: cancelled)
//   {"log": "info"|"warn", "msg": text, "attrs": {key: text}}
//   {"loaded": true}                      the page has finished loading
// Closing the companion's end of the socket ends the window process.
#pragma once

#include <cstddef>

namespace platform::windowproto {

// Replies may carry large results (a calibration preview); calls are small.
inline constexpr size_t kMaxToWindow = size_t{512} << 20;
inline constexpr size_t kMaxFromWindow = size_t{64} << 20;

}  // namespace platform::windowproto
