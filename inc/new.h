#pragma once
// The free store: the one heap behind the global new, new[], delete and delete[], over the first
// 32 KB of core-coupled RAM (0x10000000-0x10007FFF). It is built before SystemInit, so it serves new
// from the first static constructor on. new and new[] give null when the heap is exhausted.

#include "heap.h"

extern Heap FreeStore;
