/*
 * Fixes the integer width of the data model's identifiers and reserves some values for "none"; the
 * aliases are plain integers, so the compiler does not stop one kind being passed for another.
 */
#pragma once

// Identifiers of the data model and of fabrics and nodes.

#include <stdint.h>

namespace chip {

using ActionId = uint8_t;
using AttributeId = uint32_t;
using ClusterId = uint32_t;
using CommandId = uint32_t;
using DataVersion = uint32_t;
using DeviceTypeId = uint32_t;
using EndpointId = uint16_t;
using EventId = uint32_t;
using FabricId = uint64_t;
using FabricIndex = uint8_t;
using NodeId = uint64_t;
using VendorId = uint16_t;

constexpr EndpointId kInvalidEndpointId = 0xFFFF;
constexpr EndpointId kRootEndpointId = 0;
constexpr ClusterId kInvalidClusterId = 0xFFFFFFFF;
constexpr AttributeId kInvalidAttributeId = 0xFFFFFFFF;
constexpr CommandId kInvalidCommandId = 0xFFFFFFFF;
constexpr FabricIndex kUndefinedFabricIndex = 0;
constexpr FabricIndex kMinValidFabricIndex = 1;
// Valid indexes run from 1 to 254: 0 means undefined, and 0xFF fits the type but lies outside the
// range.
constexpr FabricIndex kMaxValidFabricIndex = 0xFE;
constexpr NodeId kUndefinedNodeId = 0;

}  // namespace chip
