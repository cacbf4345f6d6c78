#pragma once

// The onboarding payload and its two texts (Matter Core 1.3,
// section 5.1): the QR code's "MT:" + base-38 of the 88-bit packed payload,
// and the 11-digit manual pairing code with its Verhoeff check digit.

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>
#include <lib/support/BitFlags.h>
#include <lib/support/Span.h>

namespace chip {

enum class RendezvousInformationFlag : uint8_t {
    kNone = 0,
    kSoftAP = 1 << 0,
    kBLE = 1 << 1,
    kOnNetwork = 1 << 2,
};
using RendezvousInformationFlags = BitFlags<RendezvousInformationFlag, uint8_t>;

enum class CommissioningFlow : uint8_t {
    kStandard = 0,
    kUserActionRequired = 1,
    kCustom = 2,
};

constexpr uint32_t kSetupPINCodeMaximumValue = 99999998;
constexpr uint16_t kMaxDiscriminatorValue = 0xFFF;
/** "MT:" and 19 base-38 characters. */
constexpr size_t kQRCodeLength = 22;
constexpr size_t kManualSetupShortCodeCharLength = 11;
constexpr size_t kManualSetupLongCodeCharLength = 21;

struct SetupPayload {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    RendezvousInformationFlags rendezvousInformation;
    uint16_t discriminator = 0;  // 12 bits
    uint32_t setUpPINCode = 0;   // 27 bits

    /** The passcode rules: 1 to 99999998, not one of the trivial values (00000000, 11111111, ...,
     * 12345678, 87654321); discriminator 12 bits; version 0. */
    bool isValidQRCodePayload() const;
    bool isValidManualCode() const;
    static bool IsValidSetupPIN(uint32_t setupPIN);
};

class QRCodeSetupPayloadGenerator {
public:
    explicit QRCodeSetupPayloadGenerator(const SetupPayload& payload) : mPayload(payload) {}
    /** Writes "MT:..." and its terminator into output (0x19 if it does not fit, 0x2F for an invalid
     * payload); output shrinks to the text's length. */
    CHIP_ERROR payloadBase38Representation(MutableCharSpan& output);

private:
    SetupPayload mPayload;
};

class ManualSetupPayloadGenerator {
public:
    explicit ManualSetupPayloadGenerator(const SetupPayload& payload) : mPayload(payload) {}
    /** The 11-digit code (21 with vendor and product for the custom flow) and its terminator. */
    CHIP_ERROR payloadDecimalStringRepresentation(MutableCharSpan& output);

private:
    SetupPayload mPayload;
};

/** Base-38 as the QR payload uses it: 3 bytes to 5 characters, a last 2 to 4, a last 1 to 2. */
CHIP_ERROR base38Encode(ByteSpan in_buf, MutableCharSpan& out_buf);
size_t base38EncodedLength(size_t num_bytes);

/** The Verhoeff check digit of a text of decimal digits ('0' to '9'), as a character. */
char Verhoeff10ComputeCheckChar(const char* digits, size_t length);

}  // namespace chip
