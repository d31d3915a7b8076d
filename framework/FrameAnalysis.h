#pragma once
// Key-frame test and picture-size readers for the frames that protocol modules deliver.

#include <cstdint>

#include "framework/FrameInfo.h"

// The key-frame test by info->codec; may fill the size and aspect in info.
// Answers 1 for a key frame, 0 otherwise. Reads only data[0..length-1].
int KeyFrameTest(const uint8_t* data, int length, FrameInfo* info);
