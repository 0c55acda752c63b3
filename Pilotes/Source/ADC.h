// Battery voltage on ADC2 channel 2 (PA2), reported as one text line on USART1.
#ifndef ADC_H
#define ADC_H

void initADC(void);
int recupADC(void);
void sendinfoADC(void);

#endif
