/*
 * Cuts a byte stream into utterances by loudness and reads the words of each from a pocketsphinx
 * decoder. feed joins bytes into samples and passes each one to idleSample or utteranceSample,
 * depending on inUtterance_. A loud sample leads to startUtterance, which gives the decoder the
 * remembered lead-in; silence, the length limit or commit() leads to endUtterance, which collects
 * the words. The sample and frame counters shared by these methods turn decoder frames into
 * seconds of the stream, so audio given to the decoder must be counted too. Nothing is locked:
 * calls on one Recognizer must not overlap.
 */
#include "sttserver/recognizer.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sttserver {
namespace {

constexpr int kFrameSamples = 160;  // 10 ms at 16 kHz
constexpr int kFramesPerSecond = 100;
constexpr int kSttSampleRate = 16000;

// Mean power of one full frame against full scale. A steady amplitude of 328 gives about -40 dB.
// Digital silence has no logarithm, so it gets -120, below the quietest non-zero frame (a single
// sample of 1, about -112).
double frameDb(const int16_t* s) {
  double sum = 0;
  for (int i = 0; i < kFrameSamples; ++i) sum += double(s[i]) * double(s[i]);
  double ms = sum / kFrameSamples;
  if (ms <= 0) return -120;
  return 10 * std::log10(ms / (32768.0 * 32768.0));
}

// Recogniser tokens that are not words: sentence marks, silence and fillers.
bool isWordToken(std::string_view w) {
  return !w.empty() && w.front() != '<' && w.front() != '[';
}

// "read(2)" is the dictionary's second pronunciation of "read".
std::string baseWord(std::string_view w) {
  if (auto p = w.find('('); p != std::string_view::npos && w.back() == ')') w = w.substr(0, p);
  return std::string(w);
}

}  // namespace

// Owns the C handles. Either may still be null when create gives up halfway.
struct Recognizer::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  ~Decoder() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

// The model files are checked first because the decoder's log goes to /dev/null and could not tell
// which one is missing. Dither is off so that equal audio gives equal results, and the frame rate
// must match kFramesPerSecond.
core::Result<std::unique_ptr<Recognizer>> Recognizer::create(const RecognizerOptions& opts) {
  namespace fs = std::filesystem;
  const std::string hmm = opts.modelDir + "/en-us";
  const std::string lm = opts.modelDir + "/en-us.lm.bin";
  const std::string dict = opts.modelDir + "/cmudict-en-us.dict";
  for (const auto& p : {hmm, lm, dict})
    if (!fs::exists(p)) return core::failf("recognizer: model file {} is missing", core::quote(p));
  std::unique_ptr<Recognizer> r(new Recognizer(opts));
  r->dec_ = std::make_unique<Decoder>();
  // Silence is cut by our own detector: the decoder sees whole utterances and counts frames
  // from each utterance's first frame.
  r->dec_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                "-dict", dict.c_str(), "-logfn", "/dev/null", "-remove_silence",
                                "no", "-dither", "no", "-frate", "100", nullptr);
  if (!r->dec_->config) return core::fail("recognizer: bad decoder configuration");
  r->dec_->ps = ps_init(r->dec_->config);
  if (!r->dec_->ps) return core::fail("recognizer: the decoder did not start");
  return r;
}

// The lead-in is a whole number of frames and at least one, so the ring is never empty and the
// modulo by its size is defined. 0.2 s gives 20 frames, 3200 samples.
Recognizer::Recognizer(const RecognizerOptions& opts)
    : opts_(opts),
      history_(
          static_cast<size_t>(std::max(opts.leadSeconds, 0.01) * kFramesPerSecond) * kFrameSamples,
          0) {}
// Defined here because Decoder is an incomplete type in the header.
Recognizer::~Recognizer() = default;

std::vector<Transcript> Recognizer::feed(std::string_view pcm) {
  std::vector<Transcript> out;
  bytesFed_ += static_cast<int64_t>(pcm.size());
  for (char ch : pcm) {
    auto b = static_cast<uint8_t>(ch);
    if (!oddByte_) {
      lowByte_ = b;
      oddByte_ = true;
      continue;
    }
    oddByte_ = false;
    // Low byte first: 0x2C then 0x01 is 300, and 0xFF twice is -1.
    auto sample = static_cast<int16_t>(static_cast<uint16_t>(lowByte_ | (b << 8)));
    if (inUtterance_)
      utteranceSample(sample, out);
    else
      idleSample(sample, out);
    // Counted after the sample is handled, so startUtterance sees the index of the onset sample
    // itself.
    ++samplesSeen_;
  }
  return out;
}

void Recognizer::idleSample(int16_t sample, std::vector<Transcript>& out) {
  if (std::abs(int(sample)) < opts_.onsetAmplitude) {
    // historyPos_ is the next slot to write, which is also the oldest sample once the ring is
    // full.
    history_[historyPos_] = sample;
    historyPos_ = (historyPos_ + 1) % history_.size();
    historyLen_ = std::min(historyLen_ + 1, history_.size());
    return;
  }
  startUtterance();
  utteranceSample(sample, out);
}

void Recognizer::startUtterance() {
  inUtterance_ = true;
  silenceRun_ = 0;
  uttFrames_ = 0;
  lastPartial_.clear();
  frame_.clear();
  const auto lead = static_cast<int64_t>(history_.size());
  // Negative for speech early in the stream: an onset at sample 1000 with a lead-in of 3200 starts
  // at -2200.
  uttStartSample_ = samplesSeen_ - lead;
  ps_start_utt(dec_->ps);
  // What was heard before the onset, zeros where nothing was.
  std::vector<int16_t> lead_in(history_.size() - historyLen_, 0);
  for (size_t i = 0; i < historyLen_; ++i)
    lead_in.push_back(
        history_[(historyPos_ + history_.size() - historyLen_ + i) % history_.size()]);
  ps_process_raw(dec_->ps, lead_in.data(), lead_in.size(), FALSE, FALSE);
  // The lead-in counts towards the utterance's length limit and its partial interval.
  uttFrames_ += lead / kFrameSamples;
  historyLen_ = 0;
  historyPos_ = 0;
}

void Recognizer::utteranceSample(int16_t sample, std::vector<Transcript>& out) {
  frame_.push_back(sample);
  if (frame_.size() < kFrameSamples) return;
  ps_process_raw(dec_->ps, frame_.data(), frame_.size(), FALSE, FALSE);
  const bool loud = frameDb(frame_.data()) > opts_.speechDb;
  frame_.clear();
  ++uttFrames_;
  silenceRun_ = loud ? 0 : silenceRun_ + 1;
  // With the defaults, 60 quiet frames in a row or 2000 frames altogether end the utterance. The
  // length limit holds even when silence does not commit.
  if ((opts_.commitOnSilence && silenceRun_ >= opts_.silenceSeconds * kFramesPerSecond) ||
      uttFrames_ >= opts_.maxUtteranceSeconds * kFramesPerSecond) {
    Transcript t = endUtterance();
    // Voice activity that held no words (a click, a breath) is not worth a transcript.
    if (!t.words.empty()) out.push_back(std::move(t));
    return;
  }
  if (uttFrames_ % static_cast<int64_t>(opts_.partialEverySeconds * kFramesPerSecond) == 0) {
    int32 score = 0;
    const char* hyp = ps_get_hyp(dec_->ps, &score);
    if (hyp && *hyp && lastPartial_ != hyp) {
      lastPartial_ = hyp;
      Transcript t;
      t.text = hyp;
      out.push_back(std::move(t));
    }
  }
}

Transcript Recognizer::endUtterance() {
  Transcript t;
  t.committed = true;
  inUtterance_ = false;
  silenceRun_ = 0;
  // A commit can come in the middle of a frame. These samples are not in uttFrames_, which is why
  // the end limit below allows one frame more.
  if (!frame_.empty()) {
    ps_process_raw(dec_->ps, frame_.data(), frame_.size(), FALSE, FALSE);
    frame_.clear();
  }
  ps_end_utt(dec_->ps);
  logmath_t* lmath = ps_get_logmath(dec_->ps);
  // The decoder numbers frames across utterances: this one's frames follow those before.
  const int64_t base = decodedFrames_;
  decodedFrames_ += ps_get_n_frames(dec_->ps);
  const double origin = double(uttStartSample_) / kSttSampleRate;
  const double last =
      double(uttStartSample_) / kSttSampleRate + double(uttFrames_ + 1) / kFramesPerSecond;
  for (ps_seg_t* it = ps_seg_iter(dec_->ps); it; it = ps_seg_next(it)) {
    const char* w = ps_seg_word(it);
    if (!w || !isWordToken(w)) continue;
    int sf = 0, ef = 0;
    ps_seg_frames(it, &sf, &ef);
    int32 ascr = 0, lscr = 0, lback = 0;
    int32 prob = ps_seg_prob(it, &ascr, &lscr, &lback);
    Word word;
    word.text = baseWord(w);
    // With 150 frames in earlier utterances, frame 170 is 0.2 s after this one's origin. The lower
    // bound keeps a word from starting before the stream when the lead-in does.
    word.start =
        std::clamp(origin + double(sf - base) / kFramesPerSecond, std::max(origin, 0.0), last);
    // The decoder's end frame belongs to the word, hence the + 1.
    word.end = std::clamp(origin + double(ef + 1 - base) / kFramesPerSecond, word.start, last);
    // The recogniser's fixed-point log table can round a certain word just above 0; a
    // probability is never above 1.
    word.logprob = std::min(0.0, logmath_log_to_ln(lmath, prob));
    if (!t.text.empty()) t.text += ' ';
    t.text += word.text;
    t.words.push_back(std::move(word));
  }
  return t;
}

Transcript Recognizer::commit() {
  if (!inUtterance_) {
    Transcript t;
    t.committed = true;
    return t;
  }
  return endUtterance();
}

}  // namespace sttserver
