#include "framework/FrameAnalysis.h"

// Placeholder until the codec rules land.
int KeyFrameTest(const uint8_t*, int, FrameInfo*) { return 0; }
