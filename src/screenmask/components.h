// 4-connected component labelling over one flag that lives in a cell array, by an iterative
// flood fill that works on runs of a row and keeps its stack on the heap.
#pragma once

#include <cstdint>
#include <vector>

namespace screenmask {

// A horizontal run of one component: pixels x0..x1 (inclusive) of row y.
struct Span {
  int32_t y, x0, x1;
  uint32_t label;  // component number, from 1 in the order of discovery
};

// Labels the components of the set pixels of a w x h grid of cells (row-major, index
// x + y * w). take(cell) tells whether a cell is set and not yet labelled, and when it is, marks
// it labelled (so the cells are used up by the labelling); set(cell) is the same test without
// the marking, used to skip blocks of cells quickly. Components are numbered from 1 in the
// order in which the scan in index order meets their first pixel; left and right neighbours are
// never taken across a row end.
//
// The labelling is a flood fill over runs: a run found in a row is labelled at once and pushed;
// popping it scans the rows above and below over its extent for further runs. Every pixel is
// labelled exactly once, so the work is linear in the pixel count and the stack never holds more
// entries than there are runs.
class Labeller {
 public:
  // keepSpans: record every run with its label (spans()); otherwise only the sizes are kept.
  template <class Cell, class Take, class Set>
  void label(Cell* cells, int w, int h, Take take, Set set, bool keepSpans);

  // sizes()[k] is the pixel count of component k + 1.
  const std::vector<uint32_t>& sizes() const { return sizes_; }
  const std::vector<Span>& spans() const { return spans_; }
  uint32_t largest() const { return largest_; }

 private:
  template <class Cell, class Take>
  void flood(Cell* cells, int w, int h, Take& take, Span seed, bool keepSpans);

  std::vector<Span> stack_;
  std::vector<Span> spans_;
  std::vector<uint32_t> sizes_;
  uint32_t largest_ = 0;
};

template <class Cell, class Take, class Set>
void Labeller::label(Cell* cells, int w, int h, Take take, Set set, bool keepSpans) {
  sizes_.clear();
  spans_.clear();
  stack_.clear();
  largest_ = 0;
  if (w <= 0 || h <= 0) return;
  if (stack_.capacity() == 0) stack_.reserve(static_cast<size_t>(h) * 4 + 64);
  for (int y = 0; y < h; ++y) {
    Cell* row = cells + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      // Most cells are not set: test a block at once (the compiler makes it a vector test).
      constexpr int block = 16;
      if ((x & (block - 1)) == 0 && x + block <= w) {
        unsigned any = 0;
        for (int k = 0; k < block; ++k) any += set(row[x + k]) ? 1u : 0u;
        if (any == 0) {
          x += block - 1;
          continue;
        }
      }
      if (!take(row[x])) continue;
      // Everything left of x in this row is already labelled or unset.
      int x1 = x;
      while (x1 + 1 < w && take(row[x1 + 1])) ++x1;
      flood(cells, w, h, take, Span{y, x, x1, static_cast<uint32_t>(sizes_.size() + 1)}, keepSpans);
      x = x1 + 1;  // x1 + 1 is unset or labelled
    }
  }
}

template <class Cell, class Take>
void Labeller::flood(Cell* cells, int w, int h, Take& take, Span seed, bool keepSpans) {
  const uint32_t label = seed.label;
  uint64_t size = 0;
  stack_.push_back(seed);
  while (!stack_.empty()) {
    Span s = stack_.back();
    stack_.pop_back();
    size += static_cast<uint64_t>(s.x1 - s.x0 + 1);
    if (keepSpans) spans_.push_back(s);
    for (int ny = s.y - 1; ny <= s.y + 1; ny += 2) {
      if (ny < 0 || ny >= h) continue;
      Cell* row = cells + static_cast<size_t>(ny) * static_cast<size_t>(w);
      for (int x = s.x0; x <= s.x1; ++x) {
        if (!take(row[x])) continue;
        int a = x, b = x;
        while (a > 0 && take(row[a - 1])) --a;
        while (b + 1 < w && take(row[b + 1])) ++b;
        stack_.push_back(Span{ny, a, b, label});
        x = b + 1;  // b + 1 is unset or labelled; the loop steps past it
      }
    }
  }
  // A component has at most w * h pixels, which the caller keeps below 2^32.
  uint32_t n = static_cast<uint32_t>(size);
  sizes_.push_back(n);
  if (n > largest_) largest_ = n;
}

}  // namespace screenmask
