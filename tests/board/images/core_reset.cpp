// Reset as the core takes it: the initial stack pointer (IMAGE_INITIAL_SP) drops its low two bits, and a vector
// without the Thumb bit (IMAGE_RESET_VECTOR, IMAGE_HARD_FAULT_VECTOR name `arm_state_entry`) makes
// the core fault on the first instruction of the code it points at. `arm_state_entry` itself would
// just start the image.

#include "image.h"

asm(".text\n"
    ".thumb\n"
    ".global arm_state_entry\n"
    ".type arm_state_entry, %object\n"
    "arm_state_entry:\n"
    "  b Reset_Handler\n");

int main() { return 0; }
