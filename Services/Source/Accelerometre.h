// ADXL345 on SPI1: set-up, one burst read of the three axes, and the heel release of the sail.
#ifndef ACCELEROMETRE_H
#define ACCELEROMETRE_H

#include <cstdint>

void initAccelo(void);
// X, Y and Z as the device sends them; the next call overwrites them.
uint16_t *RecupAccelo(void);
// Lets the sail go while the averaged Z reading is below the threshold of the heel limit.
void LacheVoile(int AngelLim, uint16_t moyennen);

#endif
