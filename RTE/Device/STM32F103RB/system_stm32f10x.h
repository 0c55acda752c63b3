// Clock set-up run by the reset handler before the C run-time start-up.
#ifndef SYSTEM_STM32F10X_H
#define SYSTEM_STM32F10X_H

extern "C" void SystemInit(void);

#endif
