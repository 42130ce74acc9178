#include "sttserver/recognizer.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace sttserver {
namespace {

constexpr int kFrameSamples = 160;  // 10 ms at 16 kHz
constexpr int kFrameBytes = kFrameSamples * 2;
constexpr int kFramesPerSecond = 100;
constexpr int kSpeechStartFrames = 3;  // 30 ms of sound starts an utterance
constexpr size_t kLeadFrames = 20;     // 200 ms before the onset go with it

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

struct Recognizer::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  ~Decoder() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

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

Recognizer::Recognizer(const RecognizerOptions& opts) : opts_(opts) {}
Recognizer::~Recognizer() = default;

std::vector<Transcript> Recognizer::feed(std::string_view pcm) {
  std::vector<Transcript> out;
  bytesFed_ += static_cast<int64_t>(pcm.size());
  carry_.append(pcm);
  size_t off = 0;
  int16_t samples[kFrameSamples];
  while (carry_.size() - off >= kFrameBytes) {
    // Little-endian on the wire and in memory here.
    std::memcpy(samples, carry_.data() + off, kFrameBytes);
    frame(samples, out);
    off += kFrameBytes;
  }
  carry_.erase(0, off);
  return out;
}

void Recognizer::frame(const int16_t* samples, std::vector<Transcript>& out) {
  const bool loud = frameDb(samples) > opts_.speechDb;
  ++framesSeen_;
  if (!inUtterance_) {
    lead_.emplace_back(samples, samples + kFrameSamples);
    speechRun_ = loud ? speechRun_ + 1 : 0;
    if (speechRun_ < kSpeechStartFrames) {
      while (lead_.size() > kLeadFrames + kSpeechStartFrames) lead_.pop_front();
      return;
    }
    startUtterance();
    return;
  }
  ps_process_raw(dec_->ps, samples, kFrameSamples, FALSE, FALSE);
  ++uttFrames_;
  silenceRun_ = loud ? 0 : silenceRun_ + 1;
  if (silenceRun_ >= opts_.silenceSeconds * kFramesPerSecond ||
      uttFrames_ >= opts_.maxUtteranceSeconds * kFramesPerSecond) {
    out.push_back(endUtterance());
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

void Recognizer::startUtterance() {
  inUtterance_ = true;
  silenceRun_ = 0;
  speechRun_ = 0;
  lastPartial_.clear();
  uttStartFrame_ = framesSeen_ - static_cast<int64_t>(lead_.size());
  uttFrames_ = 0;
  ps_start_utt(dec_->ps);
  for (const auto& f : lead_) {
    ps_process_raw(dec_->ps, f.data(), f.size(), FALSE, FALSE);
    ++uttFrames_;
  }
  lead_.clear();
}

Transcript Recognizer::endUtterance() {
  Transcript t;
  t.committed = true;
  inUtterance_ = false;
  silenceRun_ = 0;
  ps_end_utt(dec_->ps);
  logmath_t* lmath = ps_get_logmath(dec_->ps);
  // The decoder numbers frames across utterances: this one's frames follow those fed before.
  const int64_t base = decodedFrames_;
  decodedFrames_ += uttFrames_;
  const double origin = double(uttStartFrame_) / kFramesPerSecond;
  const double last = double(uttStartFrame_ + uttFrames_) / kFramesPerSecond;
  for (ps_seg_t* it = ps_seg_iter(dec_->ps); it; it = ps_seg_next(it)) {
    const char* w = ps_seg_word(it);
    if (!w || !isWordToken(w)) continue;
    int sf = 0, ef = 0;
    ps_seg_frames(it, &sf, &ef);
    int32 ascr = 0, lscr = 0, lback = 0;
    int32 prob = ps_seg_prob(it, &ascr, &lscr, &lback);
    Word word;
    word.text = baseWord(w);
    word.start = std::clamp(origin + double(sf - base) / kFramesPerSecond, origin, last);
    word.end = std::clamp(origin + double(ef + 1 - base) / kFramesPerSecond, word.start, last);
    word.logprob = logmath_log_to_ln(lmath, prob);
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
