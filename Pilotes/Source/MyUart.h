// Serial port on USART1: polled transmission, and every received byte handed, from the
// receive interrupt, to one installed callback as a signed value.
#ifndef MYUART_H
#define MYUART_H

#include "stm32f10x.h"

void My_USART_Config(USART_TypeDef *USARTx, uint32_t baudrate);
void USART_Send_Char(USART_TypeDef *USARTx, char car);
void USART_Send_String(USART_TypeDef *USARTx, const char *pString);
void USART_IT_Receive_Enable(USART_TypeDef *USARTx);
void Init_IT_Receive(void (*Receive_IT_function)(signed char));

extern "C" void USART1_IRQHandler(void);

#endif
