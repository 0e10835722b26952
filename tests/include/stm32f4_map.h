#pragma once
// The chip's map lives beside the board's models, which take their addresses from it; the host unit
// tests and the arm test images, whose include paths name this folder, find it through here.
#include "../../sim/stm32f4_map.h"
