// Start-up and control loop of the boat.
#ifndef PRINCIPAL_H
#define PRINCIPAL_H

#include <cstdint>

// The latest values of the loop, refreshed every pass, for whoever inspects memory. Volatile: they
// are the firmware's published state, which no optimisation may drop or leave unwritten, since no
// code of the firmware reads them back.
extern volatile int angleVentVar;
extern volatile int angleVoileVar;
extern volatile uint32_t moy;

void pilotage(signed char commande);

#endif
