/*
 * Brings up one SPI block as master and remembers it in ActiveSPI, which later transfers and
 * chip-select calls consult instead of taking a peripheral. MySPI_Init has to run first: until
 * then a send does nothing and a read returns 0. Sending and reading share one full-duplex
 * exchange and leave chip select alone, so the caller lowers it before a transaction and raises it
 * afterwards.
 */
#include "MySPI.h"

#include "Portak.h"

SPI_TypeDef *ActiveSPI = nullptr;

namespace {
constexpr uint16_t kRxne = 0x0001;
constexpr uint16_t kTxe = 0x0002;
constexpr uint16_t kBsy = 0x0080;

// Chip select, SCK, MISO, MOSI: four consecutive pins of one port.
void configure_pins(GPIO_TypeDef *port, unsigned first_pin) {
    Pinor_WriteField(port, first_pin, PINOR_OUT_PP_50MHZ);
    Pinor_WriteField(port, first_pin + 1, PINOR_AF_PP_50MHZ);
    Pinor_WriteField(port, first_pin + 2, PINOR_IN_FLOATING);
    Pinor_WriteField(port, first_pin + 3, PINOR_AF_PP_50MHZ);
}

bool active() {
    return ActiveSPI == SPI1 || ActiveSPI == SPI2;
}

// Every byte sent also shifts one in, so waiting for RXNE marks the end of the transfer, and
// reading DR clears the flag for the next call.
uint8_t exchange(uint8_t out) {
    while ((ActiveSPI->SR & kTxe) == 0) {
    }
    ActiveSPI->DR = out;
    while ((ActiveSPI->SR & kRxne) == 0) {
    }
    return static_cast<uint8_t>(ActiveSPI->DR);
}
}  // namespace

void MySPI_Init(SPI_TypeDef *SPI) {
    if (SPI == SPI1) {
        RCC->APB2ENR |= 0x1000;
    } else if (SPI == SPI2) {
        RCC->APB1ENR |= 0x4000;
    } else {
        return;
    }
    ActiveSPI = SPI;
    if (SPI == SPI1) {
        // The port needs its clock before configure_pins, as Pinor_WriteField does not turn it on.
        RCC->APB2ENR |= 0x4;
        configure_pins(GPIOA, 4);
    } else {
        RCC->APB2ENR |= 0x8;
        configure_pins(GPIOB, 12);
    }
    SPI->CR1 &= static_cast<uint16_t>(~0x8000);  // two-line unidirectional
    SPI->CR1 &= static_cast<uint16_t>(~0x0038);
    SPI->CR1 |= (SPI == SPI1) ? 0x0038 : 0x0030;  // 72 MHz / 256 or 36 MHz / 128: 281.25 kHz
    SPI->CR1 |= 0x0001;                           // CPHA
    SPI->CR1 |= 0x0002;                           // CPOL: mode 3
    SPI->CR1 &= static_cast<uint16_t>(~0x0800);   // 8-bit frames
    SPI->CR1 &= static_cast<uint16_t>(~0x0080);   // MSB first
    SPI->CR1 |= 0x0200;                           // SSM
    SPI->CR1 |= 0x0100;                           // SSI: never a mode fault
    SPI->CR1 |= 0x0004;                           // master
    SPI->CR1 |= 0x0040;                           // on
    // Chip select idles high, so no slave is selected when set-up returns.
    MySPI_Set_NSS();
    while ((SPI->SR & kBsy) != 0) {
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
