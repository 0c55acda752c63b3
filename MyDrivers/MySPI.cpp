/*
 * Runs one SPI block as a polled master. MySPI_Init picks the block, sets up its pins and leaves
 * chip select high; it has to come before any transfer, since the other functions find the block
 * and its select pin through ActiveSPI. Transfers never move the select line, so the caller frames
 * them with MySPI_Clear_NSS before and MySPI_Set_NSS after.
 */
#include "MySPI.h"

#include "Portak.h"

SPI_TypeDef *ActiveSPI = nullptr;

namespace {
// Chip select, SCK, MISO, MOSI: four consecutive pins of one port.
void configure_pins(GPIO_TypeDef *port, unsigned first_pin) {
    Pinor_WriteField(port, first_pin, PINOR_OUT_PP_50MHZ);
    Pinor_WriteField(port, first_pin + 1, PINOR_AF_PP_50MHZ);
    Pinor_WriteField(port, first_pin + 2, PINOR_IN_FLOATING);
    Pinor_WriteField(port, first_pin + 3, PINOR_AF_PP_50MHZ);
}

// False until MySPI_Init has accepted a block, which keeps exchange from following a null pointer.
bool active() {
    return ActiveSPI == SPI1 || ActiveSPI == SPI2;
}

uint8_t exchange(uint8_t out) {
    while ((ActiveSPI->SR & SPI_SR_TXE) == 0) {
    }
    ActiveSPI->DR = out;
    // A byte comes in for each one sent. Waiting for it and reading DR clears RXNE, so the next
    // exchange cannot take this byte for its own.
    while ((ActiveSPI->SR & SPI_SR_RXNE) == 0) {
    }
    return static_cast<uint8_t>(ActiveSPI->DR);
}
}  // namespace

void MySPI_Init(SPI_TypeDef *SPI) {
    if (SPI == SPI1) {
        RCC->APB2ENR |= RCC_APB2ENR_SPI1EN;
    } else if (SPI == SPI2) {
        RCC->APB1ENR |= RCC_APB1ENR_SPI2EN;
    } else {
        // Any other block leaves the earlier choice in ActiveSPI standing.
        return;
    }
    ActiveSPI = SPI;
    if (SPI == SPI1) {
        RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
        configure_pins(GPIOA, 4);
    } else {
        RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
        configure_pins(GPIOB, 12);
    }
    SPI->CR1 &= static_cast<uint16_t>(~SPI_CR1_BIDIMODE);  // two-line unidirectional
    SPI->CR1 &= static_cast<uint16_t>(~SPI_CR1_BR);
    // 72 MHz / 256 or 36 MHz / 128: 281.25 kHz
    SPI->CR1 |= (SPI == SPI1) ? SPI_CR1_BR_DIV256 : SPI_CR1_BR_DIV128;
    SPI->CR1 |= SPI_CR1_CPHA;
    SPI->CR1 |= SPI_CR1_CPOL;                              // with CPHA: mode 3
    SPI->CR1 &= static_cast<uint16_t>(~SPI_CR1_DFF);       // 8-bit frames
    SPI->CR1 &= static_cast<uint16_t>(~SPI_CR1_LSBFIRST);  // MSB first
    SPI->CR1 |= SPI_CR1_SSM;
    SPI->CR1 |= SPI_CR1_SSI;  // never a mode fault
    SPI->CR1 |= SPI_CR1_MSTR;
    SPI->CR1 |= SPI_CR1_SPE;
    MySPI_Set_NSS();
    while ((SPI->SR & SPI_SR_BSY) != 0) {
    }
}

void MySPI_Send(char data) {
    if (active()) {
        exchange(static_cast<uint8_t>(data));  // the byte clocked in is dropped
    }
}

char MySPI_Read(void) {
    if (!active()) {
        return 0;
    }
    // The master clocks the bus only while it sends, so a zero goes out to bring a byte in.
    return static_cast<char>(exchange(0x00));
}

void MySPI_Set_NSS(void) {
    if (ActiveSPI == SPI1) {
        Pinor_Set(GPIOA, 4);
    } else {
        Pinor_Set(GPIOB, 12);
    }
}

void MySPI_Clear_NSS(void) {
    if (ActiveSPI == SPI1) {
        Pinor_Reset(GPIOA, 4);
    } else {
        Pinor_Reset(GPIOB, 12);
    }
}
