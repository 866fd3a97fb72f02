// One header, compiled as a part of one layer of sim/ sees it (tests/layering/check.cmake
// builds it and says whether the compiler found the header).
#include LAYER_PROBE_HEADER
