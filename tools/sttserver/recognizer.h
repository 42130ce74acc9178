// Speech recognition for the stand-in service: an energy-based voice-activity detector cuts the
// incoming audio into utterances and the recogniser turns each into words with start and end
// times (seconds from the first byte fed) and natural-log probabilities. Everything runs in
// 10 ms frames, so the result depends only on the audio bytes, never on how they were split
// into messages.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sttserver {

struct Word {
  std::string text;
  double start = 0;  // seconds from the first byte fed
  double end = 0;
  double logprob = 0;
};

struct Transcript {
  bool committed = false;   // false: a partial hypothesis of the utterance in progress
  std::string text;         // the words joined by blanks
  std::vector<Word> words;  // committed transcripts only
};

struct RecognizerOptions {
  std::string modelDir = "/usr/share/pocketsphinx/model/en-us";
  double speechDb = -40;        // a frame louder than this (dBFS) counts as speech
  double silenceSeconds = 0.6;  // this much silence after speech commits the utterance
  double maxUtteranceSeconds = 20;
  double partialEverySeconds = 0.5;
};

class Recognizer {
 public:
  static core::Result<std::unique_ptr<Recognizer>> create(const RecognizerOptions& opts);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Feeds 16 kHz mono S16LE bytes (an odd trailing byte waits for the next call) and returns
  // the transcripts that became ready: partials of the utterance in progress and the
  // committed utterances that voice activity ended.
  std::vector<Transcript> feed(std::string_view pcm);
  // Ends the utterance in progress now and returns its committed transcript (no words when
  // nothing was being said).
  Transcript commit();

  int64_t bytesFed() const { return bytesFed_; }

 private:
  explicit Recognizer(const RecognizerOptions& opts);
  void frame(const int16_t* samples, std::vector<Transcript>& out);
  void startUtterance();
  Transcript endUtterance();

  RecognizerOptions opts_;
  struct Decoder;
  std::unique_ptr<Decoder> dec_;
  std::string carry_;  // bytes of an incomplete frame
  int64_t bytesFed_ = 0;
  int64_t framesSeen_ = 0;  // frames of 10 ms so far
  bool inUtterance_ = false;
  int64_t uttStartFrame_ = 0;  // first frame fed to the decoder for this utterance
  int64_t uttFrames_ = 0;
  int64_t decodedFrames_ = 0;              // frames fed to the decoder in earlier utterances
  int speechRun_ = 0;                      // consecutive loud frames
  int silenceRun_ = 0;                     // consecutive quiet frames inside an utterance
  std::deque<std::vector<int16_t>> lead_;  // the quiet frames before speech starts
  std::string lastPartial_;
};

}  // namespace sttserver
