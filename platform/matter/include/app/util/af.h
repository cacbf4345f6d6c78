#pragma once

// The data model's hook into the application: the attribute store calls it on
// the Matter thread after an attribute's value changed (never for a write of
// the value it already held). The application defines it; a quiet default
// stands in where none is linked.

#include <stdint.h>

#include <app/ConcreteAttributePath.h>

/** type: the attribute's data type (ZCL_BOOLEAN_ATTRIBUTE_TYPE, ...); value: size bytes of the new value,
 * little-endian. */
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& attributePath, uint8_t type,
                                       uint16_t size, uint8_t* value);

// Data types the hook reports.
constexpr uint8_t ZCL_BOOLEAN_ATTRIBUTE_TYPE = 0x10;
constexpr uint8_t ZCL_INT16U_ATTRIBUTE_TYPE = 0x21;
constexpr uint8_t ZCL_ENUM8_ATTRIBUTE_TYPE = 0x30;
