// Includes one header (LAYER_PROBE_HEADER) with the include path of one layer of sim/:
// tests/layering/check.cmake builds it and reads whether the compiler found the header.
#include LAYER_PROBE_HEADER
