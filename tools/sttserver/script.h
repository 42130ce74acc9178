// What the stand-in service says and does, step by step: canned transcripts, raw messages,
// error messages, oversized answers, closes and drops, each once a number of audio bytes has
// arrived or when the client asks for a commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "sttserver/recognizer.h"

namespace sttserver {

struct Step {
  enum class Kind { Partial, Commit, Send, Raw, Error, Huge, Close, Drop };
  Kind kind = Kind::Commit;
  int64_t afterBytes = 0;  // runs once this many audio bytes have arrived in the session
  bool onCommit = false;   // runs when the client asks for a commit instead
  std::chrono::milliseconds delay{0};  // waits this long first (a slow answer)
  std::string text;         // Partial: its text; Commit: the text when it is not the words';
                            // Raw: the frame; Error: the error text; Close: the reason
  bool textSet = false;     // Commit: `text` replaces the words' text
  std::vector<Word> words;  // Commit: the words (times in seconds of session audio)
  std::vector<std::string> wordTypes;  // Commit: each word's token type ("word" by default)
  core::Json message;                  // Send: sent as it is
  std::string errorType;               // Error: its message type
  size_t size = 0;                     // Huge: bytes of transcript text
  int closeCode = 1000;                // Close
};

using SessionScript = std::vector<Step>;

// Session n (from 1) follows sessions[min(n, size) - 1]; no sessions: every session is empty.
struct Script {
  std::vector<SessionScript> sessions;
  const SessionScript& forSession(int n) const;
};

// {"steps":[...]} for every session, or {"sessions":[{"steps":[...]}, ...]}; see README.md.
core::Result<Script> parseScript(std::string_view json);
core::Result<Step> parseStep(const core::Json& j);

// The message types the service uses for errors.
const std::vector<std::string>& errorMessageTypes();

}  // namespace sttserver
