// Fixed-pin LED and push-button routines: the internal pair (LED PA5, button PA13) and the
// external pair (LED PB8, button PB9). Built with the firmware, called by none of it.
#ifndef PINOR_H
#define PINOR_H

void initGPIO_Interne(void);
int boutonAppuye_Interne(void);
void allumerDEL_Interne(void);
void eteindreDEL_Interne(void);
void commuterDEL_Interne(void);

// PB8 is the sail servo's output in the firmware: this turns it into a plain output.
void initGPIO_Externe(void);
int boutonAppuye_Externe(void);
void allumerDEL_Externe(void);
void eteindreDEL_Externe(void);
void commuterDEL_Externe(void);

#endif
