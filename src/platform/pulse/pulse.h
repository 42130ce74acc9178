// The microphone layer on the PulseAudio client library (also served by PipeWire's pulse
// server): the sources that are microphones, and a record stream of 16 kHz mono S16LE cut into
// 250 ms chunks stamped with the wall-clock time of their first sample.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "scribe/audio.h"

namespace pulse {

struct Options {
  // The server to talk to; empty: the client library's default (PULSE_SERVER, client.conf).
  std::string server;
  std::string appName = "qorv-companion";
  // How long connecting may take: a server that accepts and never answers is given up then.
  std::chrono::milliseconds connectTimeout{5000};
};

// The server's sources that are not monitors of a sink. ID = the source name, Name = its
// description (the name when it has none), Default = the server's default source. No source is
// an empty list, not an error. The context ends the wait for the server at once.
core::Result<std::vector<scribe::Device>> listDevices(
    const Options& opts = {}, const core::Context& ctx = core::Context::background());

// Records from the source deviceID (empty: the server's default source) until the context
// ends, handing `emit` chunks of exactly scribe::kCaptureChunkBytes on the client library's
// thread; returns the context's error then. A source that disappears ends the capture with
// the "not found (unplugged?)" error; the stream is never moved to another source.
core::Status captureDevice(const core::Context& ctx, const std::string& deviceID,
                           const scribe::EmitChunk& emit, const Options& opts = {});

scribe::AudioInput audioInput(Options opts = {});

}  // namespace pulse
