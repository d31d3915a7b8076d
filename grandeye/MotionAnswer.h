#pragma once
// One piece of a camera's motion answer ("/io/motiondata.cgi"): the camera keeps
// the answer open and writes "alarm=1" or "alarm=0" on every change of its motion
// state, so a poll may read several states at once.

#include <cstdint>

// The motion states a piece reports, in the order the device applies them to its
// motion alarm. A piece that holds both texts reports motion (1) first, so that a
// short motion is never lost, and then the state the piece ends with, so that the
// alarm ends where the camera is: the camera sends nothing more until its state
// changes again.
struct MotionStates {
  int count = 0;          // 0 (neither text), 1 or 2
  uint8_t states[2] = {};
};

// text: the piece after the answer's header, zero-terminated; null gives none.
MotionStates ReadMotionStates(const char* text);
