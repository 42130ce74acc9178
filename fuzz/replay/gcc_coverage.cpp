// Coverage for fuzz builds made with GCC, whose C++23 library the available clang cannot compile:
// GCC's -fsanitize-coverage=trace-pc calls this hook at every edge, and each call site is hashed
// into libFuzzer's extra counters. Comparisons reach libFuzzer directly through trace-cmp.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounters = size_t{1} << 18;
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t counters[kCounters];
}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& c = counters[(pc ^ (pc >> 18)) & (kCounters - 1)];
  c = static_cast<uint8_t>(c + 1);
}

// GCC also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
