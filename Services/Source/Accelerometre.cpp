#include "Accelerometre.h"

#include "MySPI.h"
#include "Servo.h"
#include "systick_timeout.h"

namespace {
constexpr char kDataFormat = 0x31;
constexpr char kFullResLeftJustified4g = 0x0D;
constexpr char kPowerCtl = 0x2D;
constexpr char kMeasure = 0x08;
constexpr char kRead = static_cast<char>(0x80);
constexpr char kIntSource = 0x30;
constexpr uint8_t kDataReady = 0x80;
constexpr char kReadAxesBurst = static_cast<char>(0x80 | 0x40 | 0x32);  // read, multi-byte, DATAX0
constexpr uint32_t kCoreHz = 72000000;
// The first sample comes 1.1 ms + 1 / ODR after Measure: 11.1 ms at the power-on 100 Hz. Twice
// that, so that a device slow to start is still waited for, and an absent one delays the start by
// this much at most (a MISO left floating reads all zeros or all ones, by how the board pulls it).
constexpr uint32_t kFirstSampleTimeoutMs = 25;

void write_register(char address, char value) {
    MySPI_Clear_NSS();
    MySPI_Send(address);
    MySPI_Send(value);
    MySPI_Set_NSS();
}

uint8_t read_register(char address) {
    MySPI_Clear_NSS();
    MySPI_Send(static_cast<char>(kRead | address));
    const auto value = static_cast<uint8_t>(MySPI_Read());
    MySPI_Set_NSS();
    return value;
}

bool sample_ready() {
    return (read_register(kIntSource) & kDataReady) != 0;
}
}  // namespace

void initAccelo(void) {
    MySPI_Init(SPI1);
    write_register(kDataFormat, kFullResLeftJustified4g);
    write_register(kPowerCtl, kMeasure);
    // Until the device has its first sample, its data registers read 0: a heel of 90 degrees.
    SysTick_Wait_Until(sample_ready, kCoreHz, kFirstSampleTimeoutMs);
}

uint16_t *RecupAccelo(void) {
    static uint16_t Messie[3];
    uint8_t buf[6];
    MySPI_Clear_NSS();
    MySPI_Send(kReadAxesBurst);
    for (uint8_t &byte : buf) {
        byte = static_cast<uint8_t>(MySPI_Read());
    }
    MySPI_Set_NSS();
    // Low byte first.
    Messie[0] = static_cast<uint16_t>(buf[0] | (buf[1] << 8));
    Messie[1] = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
    Messie[2] = static_cast<uint16_t>(buf[4] | (buf[5] << 8));
    return Messie;
}

// Its own function in every build: a debugger stops where the heel lets the sail go.
__attribute__((noinline)) void LacheVoile(int AngelLim, uint16_t moyennen) {
    // 60 counts per degree of the limit, taken modulo 65536 as the 16-bit register would.
    volatile uint16_t Val_lim = static_cast<uint16_t>(7712 - 60 * AngelLim);
    if (moyennen < Val_lim) {
        Servo_Moteur(0, TIM4, 3);
    }
}
