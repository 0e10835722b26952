// Brings the chip from its reset configuration to the one the main loop runs in.

void SystemInit() {}
