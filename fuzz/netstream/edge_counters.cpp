// Edge coverage for GCC-built fuzz targets: GCC's -fsanitize-coverage=trace-pc calls
// __sanitizer_cov_trace_pc at every edge; the caller's address is folded into a table that
// libFuzzer reads as extra counters. Comparison tracing reaches libFuzzer directly.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t tableSize = size_t(1) << 18;
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t edgeTable[tableSize];
}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& slot = edgeTable[(pc ^ (pc >> 17)) & (tableSize - 1)];
  slot = uint8_t(slot + 1);
}

// GCC also traces floating-point comparisons, which libFuzzer has no hooks for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
