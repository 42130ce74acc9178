// A stand-in decompressor library with the vendor's entry point and a trivial reversible codec
// (see fakecodec.h). It also insists on the calling convention the loader promises: fuzz-safe,
// no CRC check, silent, no buffers or callbacks, unthreaded.
#include <cstdint>
#include <cstring>

#include "fakecodec.h"

extern "C" __attribute__((visibility("default"))) intptr_t OodleLZ_Decompress(
    const void* comp, intptr_t compLen, void* raw, intptr_t rawLen, int fuzzSafe, int checkCRC,
    int verbosity, void* decBufBase, intptr_t decBufSize, void* callback, void* callbackUserData,
    void* decoderMemory, intptr_t decoderMemorySize, int threadPhase) {
  if (fuzzSafe != 1 || checkCRC != 0 || verbosity != 0 || decBufBase != nullptr ||
      decBufSize != 0 || callback != nullptr || callbackUserData != nullptr ||
      decoderMemory != nullptr || decoderMemorySize != 0 || threadPhase != 3) {
    return 0;
  }
  return fakeoodle::decode(static_cast<const uint8_t*>(comp), compLen, static_cast<uint8_t*>(raw),
                           rawLen);
}
