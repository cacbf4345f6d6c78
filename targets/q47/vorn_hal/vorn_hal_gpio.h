#pragma once

// Pins of the three domains (Hp SoC pins, Ulp pins, Uulp always-on pins):
// configuration, level reads and the Ulp-to-SoC routing. The part the serial
// ports need; pin interrupts come with the input pins.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t GpioType;
enum {
    GpioTypeHp = 0,
    GpioTypeUlp = 1,
    GpioTypeUulp = 2,
};

typedef struct {
    GpioType type;
    uint8_t pin;
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedHigh = 1,
} GpioSpeed;

/** The pin's function number 0..15; 0 is plain GPIO. */
typedef uint8_t GpioAltFn;
enum { GpioAltFnUnused = 0 };

/** Configures a pin (pad, direction, function) inside a critical section.
 * Fatal: null pin; "Fatal Error": unknown type or mode. */
void vorn_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
void vorn_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
/** Routes a Ulp pin's function to the SoC side. Fatal: null or not a Ulp pin. */
void vorn_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn);
/** The pin's level (true = high), also while it carries a peripheral function. */
bool vorn_hal_gpio_read(const GpioPin* pin);

/* The board's serial-port pins. */
extern const GpioPin gpio_usart0_rts, gpio_usart0_tx, gpio_usart0_rx, gpio_usart0_cts;
extern const GpioPin gpio_uart1_rx, gpio_uart1_tx, gpio_i_uart1_rx, gpio_i_uart1_tx;
extern const GpioPin gpio_ulp_uart_rx, gpio_ulp_uart_tx, gpio_ulp_2, gpio_ulp_i_3;

#ifdef __cplusplus
}
#endif
