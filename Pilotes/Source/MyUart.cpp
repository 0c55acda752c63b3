#include "MyUart.h"

#include "Portak.h"

namespace {
// Shared with the interrupt: written once, by one aligned store, after reception is on.
void (*volatile pFnc_Receive)(signed char) = nullptr;
}  // namespace

// The pins, the interrupt line and the clock are USART1's whatever block is passed.
void My_USART_Config(USART_TypeDef *USARTx, uint32_t baudrate) {
    Pinor_Init(GPIOA, 9, PINOR_AF_PP_50MHZ);
    Pinor_Init(GPIOA, 10, PINOR_IN_FLOATING);
    NVIC_EnableIRQ(USART1_IRQn);
    NVIC_SetPriority(USART1_IRQn, 0);
    RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
    USARTx->CR1 |= USART_CR1_UE;
    USARTx->BRR = static_cast<uint16_t>(baudrate);  // the clock over the rate: 7500 gives 9600
    USARTx->CR1 |= USART_CR1_TE;
    USARTx->CR1 |= USART_CR1_RE;
}

void USART_Send_Char(USART_TypeDef *USARTx, char car) {
    while ((USARTx->SR & USART_SR_TXE) == 0) {
    }
    USARTx->DR = static_cast<uint8_t>(car);
}

void USART_Send_String(USART_TypeDef *USARTx, const char *pString) {
    for (; *pString != '\0'; ++pString) {
        USART_Send_Char(USARTx, *pString);
    }
}

void USART_IT_Receive_Enable(USART_TypeDef *USARTx) {
    USARTx->CR1 |= USART_CR1_RXNEIE;
}

void Init_IT_Receive(void (*Receive_IT_function)(signed char)) {
    pFnc_Receive = Receive_IT_function;
}

// Status first, then data: that pair clears an overrun, which would otherwise hold the request
// up for ever. A character with a framing or noise error is consumed and dropped.
extern "C" void USART1_IRQHandler(void) {
    const uint16_t status = USART1->SR;
    const uint16_t data = USART1->DR;
    void (*const callback)(signed char) = pFnc_Receive;
    if ((status & USART_SR_RXNE) != 0 && (status & (USART_SR_FE | USART_SR_NE)) == 0 &&
        callback != nullptr) {
        callback(static_cast<signed char>(data & 0xFF));
    }
}
