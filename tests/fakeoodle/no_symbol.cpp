// A shared library that is not a decompressor: it lacks OodleLZ_Decompress.
extern "C" __attribute__((visibility("default"))) int qorv_not_a_decompressor() {
  return 1;
}
