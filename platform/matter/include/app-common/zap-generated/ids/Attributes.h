/*
 * Gives each attribute a compile-time Id, nested by cluster, then Attributes, then attribute name,
 * so that callers write OnOff::Attributes::StartUpOnOff::Id. An id is unique only inside its
 * cluster: 0x0000 is IdentifyTime under Identify but DeviceTypeList under Descriptor, so it has to
 * travel with a cluster id. The numbers are the ones Matter peers use on the wire; changing one
 * still compiles but makes the two sides disagree.
 */
#pragma once

// Attribute identifiers the device's clusters answer.

#include <lib/core/DataModelTypes.h>

namespace chip {
namespace app {
namespace Clusters {

namespace Globals {
namespace Attributes {
namespace GeneratedCommandList {
// Global attributes carry the same id in every Matter cluster, hence one shared set. They start at
// 0xFFF8, clear of the cluster-specific ids below, which go no higher than 0x4003.
constexpr AttributeId Id = 0xFFF8;
}
namespace AcceptedCommandList {
constexpr AttributeId Id = 0xFFF9;
}
namespace AttributeList {
constexpr AttributeId Id = 0xFFFB;
}
namespace FeatureMap {
constexpr AttributeId Id = 0xFFFC;
}
namespace ClusterRevision {
constexpr AttributeId Id = 0xFFFD;
}
}  // namespace Attributes
}  // namespace Globals

namespace Identify {
namespace Attributes {
namespace IdentifyTime {
constexpr AttributeId Id = 0x0000;
}
namespace IdentifyType {
constexpr AttributeId Id = 0x0001;
}
}  // namespace Attributes
}  // namespace Identify

namespace OnOff {
namespace Attributes {
namespace OnOff {
// This namespace hides the cluster's own: inside OnOff::Attributes, OnOff::Id means this attribute
// (0x0000), and the cluster id 0x0006 has to be written Clusters::OnOff::Id.
constexpr AttributeId Id = 0x0000;
}
namespace GlobalSceneControl {
constexpr AttributeId Id = 0x4000;
}
namespace OnTime {
constexpr AttributeId Id = 0x4001;
}
namespace OffWaitTime {
constexpr AttributeId Id = 0x4002;
}
namespace StartUpOnOff {
constexpr AttributeId Id = 0x4003;
}
}  // namespace Attributes
}  // namespace OnOff

namespace Descriptor {
namespace Attributes {
namespace DeviceTypeList {
constexpr AttributeId Id = 0x0000;
}
namespace ServerList {
constexpr AttributeId Id = 0x0001;
}
namespace ClientList {
constexpr AttributeId Id = 0x0002;
}
namespace PartsList {
constexpr AttributeId Id = 0x0003;
}
}  // namespace Attributes
}  // namespace Descriptor

namespace BasicInformation {
namespace Attributes {
namespace DataModelRevision {
constexpr AttributeId Id = 0x0000;
}
namespace VendorName {
constexpr AttributeId Id = 0x0001;
}
namespace VendorID {
constexpr AttributeId Id = 0x0002;
}
namespace ProductName {
constexpr AttributeId Id = 0x0003;
}
namespace ProductID {
constexpr AttributeId Id = 0x0004;
}
namespace NodeLabel {
constexpr AttributeId Id = 0x0005;
}
namespace Location {
constexpr AttributeId Id = 0x0006;
}
namespace HardwareVersion {
constexpr AttributeId Id = 0x0007;
}
namespace HardwareVersionString {
constexpr AttributeId Id = 0x0008;
}
namespace SoftwareVersion {
constexpr AttributeId Id = 0x0009;
}
namespace SoftwareVersionString {
constexpr AttributeId Id = 0x000A;
}
namespace ManufacturingDate {
constexpr AttributeId Id = 0x000B;
}
namespace PartNumber {
constexpr AttributeId Id = 0x000C;
}
namespace ProductURL {
constexpr AttributeId Id = 0x000D;
}
namespace ProductLabel {
constexpr AttributeId Id = 0x000E;
}
namespace SerialNumber {
constexpr AttributeId Id = 0x000F;
}
namespace LocalConfigDisabled {
constexpr AttributeId Id = 0x0010;
}
namespace UniqueID {
// Ids are not positions: 0x0011 has no entry before this one, and 0x0014 none after
// CapabilityMinima, so a loop that counts upwards would hit undeclared ids.
constexpr AttributeId Id = 0x0012;
}
namespace CapabilityMinima {
constexpr AttributeId Id = 0x0013;
}
namespace SpecificationVersion {
constexpr AttributeId Id = 0x0015;
}
namespace MaxPathsPerInvoke {
constexpr AttributeId Id = 0x0016;
}
}  // namespace Attributes
}  // namespace BasicInformation

namespace GeneralDiagnostics {
namespace Attributes {
namespace NetworkInterfaces {
constexpr AttributeId Id = 0x0000;
}
namespace RebootCount {
constexpr AttributeId Id = 0x0001;
}
namespace UpTime {
constexpr AttributeId Id = 0x0002;
}
namespace TestEventTriggersEnabled {
constexpr AttributeId Id = 0x0008;
}
}  // namespace Attributes
}  // namespace GeneralDiagnostics

namespace AdministratorCommissioning {
namespace Attributes {
namespace WindowStatus {
constexpr AttributeId Id = 0x0000;
}
}  // namespace Attributes
}  // namespace AdministratorCommissioning

namespace OperationalCredentials {
namespace Attributes {
namespace SupportedFabrics {
// Starts at 0x0002 and later skips 0x0004; keep such gaps, since renumbering would point peers at
// different attributes.
constexpr AttributeId Id = 0x0002;
}
namespace CommissionedFabrics {
constexpr AttributeId Id = 0x0003;
}
namespace CurrentFabricIndex {
constexpr AttributeId Id = 0x0005;
}
}  // namespace Attributes
}  // namespace OperationalCredentials

}  // namespace Clusters
}  // namespace app
}  // namespace chip
