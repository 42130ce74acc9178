/*
 * Frames JSON messages onto a stream socket and cuts the incoming byte stream back into messages.
 * Outgoing text gathers in out_, which flush() writes until the socket is full; a write watch then
 * calls flush() again when there is room. Incoming bytes gather in in_, and onReadable() hands
 * over each frame once it is complete. A close by the peer, a receive error or a bad frame leads
 * to end(), which closes the socket and reports the reason once, while a failed send only sets a
 * flag and leaves the ending to the read watch.
 */
#include "platform/channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr size_t kHeader = 4;
constexpr size_t kReadChunk = 64 * 1024;

// Highest byte first, whatever the machine's own order: 258 becomes 00 00 01 02.
void appendLength(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

uint32_t readLength(const char* p) {
  // Goes through unsigned char because plain char may be signed: a byte 0xff would otherwise widen
  // to 0xffffffff and swamp the other three.
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The context takes its own reference when the source is attached; the one returned here belongs
// to the caller, who gives it back through dropSource().
GSource* watch(int fd, GIOCondition cond, GUnixFDSourceFunc fn, void* self, GMainContext* ctx) {
  GSource* s = g_unix_fd_source_new(fd, cond);
  g_source_set_callback(s, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(fn)), self,
                        nullptr);
  g_source_attach(s, ctx);
  return s;
}

// Detaches the source before giving up the reference, so its callback cannot run again with a
// stale self. Nulling the pointer makes a second call harmless and tells send() and flush() that
// no watch is active.
void dropSource(GSource*& s) {
  if (s == nullptr) return;
  g_source_destroy(s);
  g_source_unref(s);
  s = nullptr;
}

}  // namespace

core::Status writeFrame(int fd, const core::Json& message) {
  std::string frame;
  std::string text = core::marshalJson(message);
  appendLength(frame, static_cast<uint32_t>(text.size()));
  frame += text;
  size_t sent = 0;
  // One send may take only part of the frame, so the loop goes on from the first unsent byte.
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::failf("message channel: send: {}", core::errnoText(errno));
    sent += static_cast<size_t>(n);
  }
  return {};
}

MessageChannel::MessageChannel(int fd, size_t maxFrame, OnMessage onMessage, OnClosed onClosed)
    : fd_(fd),
      maxFrame_(maxFrame),
      onMessage_(std::move(onMessage)),
      onClosed_(std::move(onClosed)),
      context_(g_main_context_ref_thread_default()) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  readSource_ =
      watch(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &onReadable, this, context_);
}

MessageChannel::~MessageChannel() {
  *alive_ = false;
  // The watches go before the descriptor they poll is closed. Destroying an open channel does not
  // call onClosed_.
  removeSources();
  if (fd_ >= 0) ::close(fd_);
  g_main_context_unref(context_);
}

void MessageChannel::removeSources() {
  dropSource(readSource_);
  dropSource(writeSource_);
}

// Everything is torn down before the callback runs, so inside it isOpen() is already false, send()
// refuses, and a nested end() returns at once.
void MessageChannel::end(std::optional<core::Error> why) {
  if (fd_ < 0) return;
  removeSources();
  ::close(fd_);
  fd_ = -1;
  in_.clear();
  out_.clear();
  outSent_ = 0;
  if (onClosed_) {
    // Moved to a local so that it runs at most once and outlives the channel if the callback
    // destroys it.
    auto onClosed = std::move(onClosed_);
    onClosed(std::move(why));  // may destroy this
  }
}

bool MessageChannel::send(const core::Json& message) {
  if (fd_ < 0 || sendFailed_) return false;
  std::string text = core::marshalJson(message);
  // Goes behind whatever is still unsent, so frames keep their order and never interleave.
  appendLength(out_, static_cast<uint32_t>(text.size()));
  out_ += text;
  if (writeSource_ != nullptr) return true;  // waiting for room already
  return flush();
}

bool MessageChannel::flush() {
  while (outSent_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // onWritable() also comes through here with its watch still in place; a second one must not
      // be added.
      if (writeSource_ == nullptr)
        writeSource_ =
            watch(fd_, GIOCondition(G_IO_OUT | G_IO_ERR | G_IO_HUP), &onWritable, this, context_);
      return true;
    }
    if (n <= 0) {
      // The peer is gone. Ending here would run the closing callback inside send(); the read
      // watch sees the closed socket on the next turn of the loop and ends the channel then.
      sendFailed_ = true;
      break;
    }
    // After a partial write the sent bytes stay in out_ and only the offset moves: with 60 of 100
    // bytes taken, the next attempt starts at byte 60.
    outSent_ += static_cast<size_t>(n);
  }
  out_.clear();
  outSent_ = 0;
  // Also needed after a failure: a watch with nothing left to write would keep waking the loop.
  dropSource(writeSource_);
  return !sendFailed_;
}

gboolean MessageChannel::onWritable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<MessageChannel*>(data);
  // flush() drops this source itself once everything is out; keep it until then.
  self->flush();
  return G_SOURCE_CONTINUE;
}

gboolean MessageChannel::onReadable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<MessageChannel*>(data);
  // Held weakly on purpose: a shared copy would keep the flag alive and hide that the channel was
  // destroyed.
  std::weak_ptr<bool> alive = self->alive_;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(self->fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      int e = errno;
      self->end(core::Error(fmt::format("message channel: receive: {}", core::errnoText(e))));
      return G_SOURCE_CONTINUE;  // the source is gone already
    }
    if (n == 0) {
      self->end(std::nullopt);
      return G_SOURCE_CONTINUE;
    }
    self->in_.append(buf, static_cast<size_t>(n));
    // Complete frames go out one by one; a callback may end or destroy the channel.
    size_t at = 0;
    while (self->in_.size() - at >= kHeader) {
      // The length is judged from the header alone, so an oversized frame is refused before its
      // body is collected.
      size_t len = readLength(self->in_.data() + at);
      if (len > self->maxFrame_) {
        self->end(core::Error(
            fmt::format("message channel: a message of {} bytes is over the limit of {}", len,
                        self->maxFrame_)));
        return G_SOURCE_CONTINUE;
      }
      // The frame is incomplete and waits for more bytes: with 10 bytes left and a length of 8,
      // only 6 of the body are here. The loop condition keeps the subtraction from going below
      // zero.
      if (self->in_.size() - at - kHeader < len) break;
      auto msg = core::parseJson(std::string_view(self->in_).substr(at + kHeader, len));
      at += kHeader + len;
      if (!msg) {
        self->end(msg.error().wrap("message channel: bad message"));
        return G_SOURCE_CONTINUE;
      }
      // A copy: the callback may destroy the channel, and with it the member.
      if (auto onMessage = self->onMessage_) onMessage(std::move(*msg));
      // The order matters: fd_ may be read only once the channel is known to exist.
      if (alive.expired() || self->fd_ < 0) return G_SOURCE_CONTINUE;
    }
    // Handled frames are removed together after the inner loop; a partial frame moves to the front
    // for the next chunk.
    self->in_.erase(0, at);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace platform
