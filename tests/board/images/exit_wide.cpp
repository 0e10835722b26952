// Exits through semihosting with status 256, which no process exit status can hold.

#include "image.h"

int main() { return 256; }
