// JSON messages between two processes over a connected stream socket, driven by the GLib main
// loop of the thread that made the channel: the desktop shell and its window process talk
// through one. Each message is a frame: its length (4 bytes, big-endian) and the JSON text.
// Messages arrive in the order they were sent; sending never blocks (what the socket does not
// take yet waits in memory and goes out when it can).
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace platform {

class MessageChannel {
 public:
  using OnMessage = std::function<void(core::Json message)>;
  // Once, when the channel ends by itself: no error when the peer closed its end, else why the
  // channel gave up (a broken socket, a frame over the limit, a message that is not JSON).
  using OnClosed = std::function<void(std::optional<core::Error> why)>;

  // Takes ownership of `fd` and makes it non-blocking. Incoming frames over `maxFrame` bytes
  // end the channel. The callbacks run on the thread of the current thread-default main
  // context; they may destroy the channel.
  MessageChannel(int fd, size_t maxFrame, OnMessage onMessage, OnClosed onClosed);
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Queues the message; false when the channel has ended or the peer is gone.
  bool send(const core::Json& message);
  bool isOpen() const { return fd_ >= 0; }

 private:
  static gboolean onReadable(gint fd, GIOCondition cond, gpointer self);
  static gboolean onWritable(gint fd, GIOCondition cond, gpointer self);
  // Writes what the socket takes; false when the peer is gone.
  bool flush();
  void end(std::optional<core::Error> why);
  void removeSources();

  int fd_;
  size_t maxFrame_;
  OnMessage onMessage_;
  OnClosed onClosed_;
  GMainContext* context_;
  GSource* readSource_ = nullptr;
  GSource* writeSource_ = nullptr;
  std::string in_;
  std::string out_;
  size_t outSent_ = 0;
  bool sendFailed_ = false;
  // Tells a callback's caller whether the channel still exists afterwards.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Writes one message frame to a blocking socket, without a channel or a main loop: what a window
// process that cannot start says to its companion before it ends.
core::Status writeFrame(int fd, const core::Json& message);

}  // namespace platform
