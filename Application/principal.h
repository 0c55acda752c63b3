// Start-up and control loop of the boat.
#ifndef PRINCIPAL_H
#define PRINCIPAL_H

#include <cstdint>

// The latest values of the loop, refreshed every pass, for whoever inspects memory.
extern int angleVentVar;
extern int angleVoileVar;
extern volatile uint32_t moy;

void pilotage(signed char commande);

#endif
