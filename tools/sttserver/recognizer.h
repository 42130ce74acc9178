// Speech recognition for the stand-in service: a voice-activity detector cuts the incoming audio
// into utterances and the recogniser turns each into words with start and end times (seconds
// from the first byte fed) and natural-log probabilities.
//
// The result depends only on the audio, not on how it was split into messages nor on where it
// sits in the stream: an utterance starts a fixed lead-in before the first sample loud enough
// (silence before the stream's start counts as zeros) and is cut into 10 ms frames from there.
// So speech recognised from its file (followed by silence) gives the same words as the same
// speech anywhere in a recording of it.
#pragma once

#include <cstdint>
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
  int onsetAmplitude = 300;     // the first sample this loud (about -40 dBFS) starts speech
  double speechDb = -40;        // a frame louder than this (dBFS) counts as speech
  double leadSeconds = 0.2;     // audio before the onset that goes with the utterance
  double silenceSeconds = 0.6;  // this much silence after speech commits the utterance
  bool commitOnSilence = true;  // false: only commit() (or the length limit) ends one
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
  void idleSample(int16_t sample, std::vector<Transcript>& out);
  void utteranceSample(int16_t sample, std::vector<Transcript>& out);
  void startUtterance();
  Transcript endUtterance();

  RecognizerOptions opts_;
  struct Decoder;
  std::unique_ptr<Decoder> dec_;
  int64_t bytesFed_ = 0;
  bool oddByte_ = false;  // the first byte of a sample split between two calls
  uint8_t lowByte_ = 0;
  int64_t samplesSeen_ = 0;
  // Before speech: the last samples heard, which go with the utterance as its lead-in.
  std::vector<int16_t> history_;
  size_t historyPos_ = 0;
  size_t historyLen_ = 0;
  // During an utterance.
  bool inUtterance_ = false;
  int64_t uttStartSample_ = 0;  // position of the utterance's first sample (may be before 0)
  std::vector<int16_t> frame_;  // the frame being filled
  int64_t uttFrames_ = 0;
  int silenceRun_ = 0;         // consecutive quiet frames
  int64_t decodedFrames_ = 0;  // frames the decoder counted in earlier utterances
  std::string lastPartial_;
};

}  // namespace sttserver
