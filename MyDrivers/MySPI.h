// SPI master on SPI1 or SPI2, one byte at a time by polling, chip select driven by software.
#ifndef MYSPI_H
#define MYSPI_H

#include "stm32f10x.h"

extern SPI_TypeDef *ActiveSPI;  // the peripheral every transfer uses; none before MySPI_Init

void MySPI_Init(SPI_TypeDef *SPI);
void MySPI_Send(char data);
char MySPI_Read(void);
void MySPI_Set_NSS(void);
void MySPI_Clear_NSS(void);

#endif
