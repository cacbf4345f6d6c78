#pragma once

// Pins of the three domains (Hp SoC pins 0..79, Ulp pins 0..11, Uulp
// always-on pins 0..4): configuration, level reads, the Ulp-to-SoC routing and
// edge interrupts with a callback. The board's named pins are in
// vorn_hal_resources.h.
//
// The module keeps one static slot table and no lock: configuration and
// attachment run in critical sections, and a slot is written before its
// pin's interrupt is unmasked, so the handlers read it without one.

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

typedef enum {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
} GpioCondition;

/** A pin interrupt's callback; runs in the pin line's handler (level 5), so
 * it may use the runtime's interrupt-safe calls and nothing that blocks. */
typedef void (*GpioExtiCallback)(void* context);

/** Configures a pin (pad, direction, function) inside a critical section; any
 * context. Hp pads get receive enable, pull, slew = speed and drive 0; a Ulp
 * pin's pull and speed are shared by its group of four (0..3, 4..7, 8..11);
 * Uulp pins take no pull and ignore speed. Open drain leaves the pin an input
 * with its output latch at 0.
 * Fatal: null pin, a pull on a Uulp pin; "Fatal Error": unknown type or mode. */
void vorn_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
/** vorn_hal_gpio_init_ex with function 0 (plain GPIO). */
void vorn_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
/** vorn_hal_gpio_init with no pull and low speed. */
void vorn_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);
/** Routes a Ulp pin's function to the SoC side. Fatal: null or not a Ulp pin. */
void vorn_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn);
/** The pin's level (true = high), also while it carries a peripheral function;
 * any context. Fatal: null pin; "Fatal Error": unknown type. */
bool vorn_hal_gpio_read(const GpioPin* pin);

/** Attaches an edge interrupt to a pin for the life of the system (there is
 * no removal); any context, inside a critical section. Hp and Ulp pins take
 * the first free of their domain's eight units; a Uulp pin (0..3) has its own
 * slot, and attaching it again replaces the earlier callback. The line must
 * be enabled (vorn_hal_resources_init) for the callback to run.
 * Fatal: null pin or callback, an Hp pin above 63 (no unit can select it), a
 * Uulp pin above 3; "Maximum HP/ULP interrupt count exceeded": a ninth pin of
 * a domain; "Fatal Error": unknown type or condition. */
void vorn_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition cond, GpioExtiCallback callback,
                                    void* context);

/** Handlers, named as the vector table names them: lines 52..59 (Hp units
 * 0..7), 18 (Ulp units), 21 (Uulp pins); the group lines 19, 50 and 51 are
 * never enabled and crash "Not implemented". */
void IRQ018_Handler(void);
void IRQ019_Handler(void);
void IRQ021_Handler(void);
void IRQ050_Handler(void);
void IRQ051_Handler(void);
void IRQ052_Handler(void);
void IRQ053_Handler(void);
void IRQ054_Handler(void);
void IRQ055_Handler(void);
void IRQ056_Handler(void);
void IRQ057_Handler(void);
void IRQ058_Handler(void);
void IRQ059_Handler(void);

#ifdef __cplusplus
}
#endif
