// The onboarding payload's two texts (Matter Core 1.3, section
// 5.1.3 QR code, 5.1.4 manual pairing code, 5.1.3.1 base-38).

#include <setup_payload/SetupPayload.h>

#include <stdio.h>
#include <string.h>

#include <lib/support/CodeUtils.h>

namespace chip {

namespace {

// Turns a device's onboarding fields into the text behind a QR code and into the digits of a
// manual pairing code. Both generators first run the matching validity check on the payload, then
// test the room in the caller's span, write into it and shrink it to the length of the text, with
// a terminating NUL just past the end. The QR path packs the fields into 11 bytes and passes them
// through base-38. The manual path cuts discriminator and passcode into decimal groups and closes
// with a Verhoeff check digit.
constexpr char kQRCodePrefix[] = "MT:";
constexpr char kBase38Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
constexpr size_t kRadix = 38;
// Packed payload fields, least significant bits first.
constexpr size_t kVersionBits = 3, kVendorIdBits = 16, kProductIdBits = 16, kFlowBits = 2,
                 kRendezvousBits = 8, kDiscriminatorBits = 12, kPasscodeBits = 27, kPaddingBits = 4;
constexpr size_t kPayloadBytes = (kVersionBits + kVendorIdBits + kProductIdBits + kFlowBits +
                                  kRendezvousBits + kDiscriminatorBits + kPasscodeBits + kPaddingBits) /
                                 8;
static_assert(kPayloadBytes == 11, "the QR payload is 88 bits");

// Copies the low bits of value to bit position offset and moves offset on, so the order of the
// calls is the layout. Bits are only ORed in: out must start zeroed and be large enough. After the
// 3-bit version, for instance, bit 0 of the vendor ID lands in bit 3 of byte 0.
void PackBits(uint8_t* out, size_t& offset, uint64_t value, size_t bits) {
    for (size_t i = 0; i < bits; i++, offset++) {
        if ((value >> i) & 1) out[offset / 8] = static_cast<uint8_t>(out[offset / 8] | (1u << (offset % 8)));
    }
}

// Verhoeff's dihedral group D5: multiplication, permutation and inverse tables.
constexpr uint8_t kMultiply[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                       {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                       {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                       {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                       {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
constexpr uint8_t kPermute[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                                     {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                                     {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                                     {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
constexpr uint8_t kInverse[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// Appends value with leading zeros in exactly the given number of digits, without a NUL. To
// snprintf the width is only a minimum, so the length test catches a value that is too large:
// 123456 in 5 digits fails instead of shifting the groups behind it. offset moves only on success.
CHIP_ERROR PutDecimal(char* out, size_t& offset, size_t room, uint32_t value, unsigned digits) {
    char text[12];
    snprintf(text, sizeof text, "%0*lu", static_cast<int>(digits), static_cast<unsigned long>(value));
    VerifyOrReturnError(strlen(text) == digits, CHIP_ERROR_INVALID_INTEGER_VALUE);
    VerifyOrReturnError(offset + digits <= room, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(out + offset, text, digits);
    offset += digits;
    return CHIP_NO_ERROR;
}

}  // namespace

bool SetupPayload::IsValidSetupPIN(uint32_t setupPIN) {
    // Trivial passcodes are refused (section 5.1.7.1).
    if (setupPIN == 0 || setupPIN > kSetupPINCodeMaximumValue || setupPIN == 11111111 ||
        setupPIN == 22222222 || setupPIN == 33333333 || setupPIN == 44444444 || setupPIN == 55555555 ||
        setupPIN == 66666666 || setupPIN == 77777777 || setupPIN == 88888888 || setupPIN == 12345678 ||
        setupPIN == 87654321) {
        return false;
    }
    return true;
}

// PackBits drops high bits without an error, so fields out of range have to be caught here. Unlike
// the manual code, the QR text carries the rendezvous byte, hence the extra test for unknown
// flags.
bool SetupPayload::isValidQRCodePayload() const {
    const uint8_t known = static_cast<uint8_t>(RendezvousInformationFlag::kSoftAP) |
                          static_cast<uint8_t>(RendezvousInformationFlag::kBLE) |
                          static_cast<uint8_t>(RendezvousInformationFlag::kOnNetwork);
    return version == 0 && commissioningFlow <= CommissioningFlow::kCustom &&
           (rendezvousInformation.Raw() & ~known) == 0 && discriminator <= kMaxDiscriminatorValue &&
           IsValidSetupPIN(setUpPINCode);
}

bool SetupPayload::isValidManualCode() const {
    return version == 0 && commissioningFlow <= CommissioningFlow::kCustom &&
           discriminator <= kMaxDiscriminatorValue && IsValidSetupPIN(setUpPINCode);
}

// Three bytes take 5 characters because 38^4 = 2085136 falls short of 2^24; two bytes take 4 and
// one takes 2. The NUL is not counted. The 11 payload bytes give 3 * 5 + 4 = 19.
size_t base38EncodedLength(size_t num_bytes) {
    return (num_bytes / 3) * 5 + (num_bytes % 3 == 2 ? 4 : num_bytes % 3 == 1 ? 2 : 0);
}

CHIP_ERROR base38Encode(ByteSpan in_buf, MutableCharSpan& out_buf) {
    const size_t needed = base38EncodedLength(in_buf.size());
    // Strictly greater, which leaves a byte for the NUL.
    VerifyOrReturnError(out_buf.size() > needed, CHIP_ERROR_BUFFER_TOO_SMALL);
    char* out = out_buf.data();
    size_t written = 0;
    for (size_t i = 0; i < in_buf.size(); i += 3) {
        const size_t chunk = in_buf.size() - i < 3 ? in_buf.size() - i : 3;
        uint32_t value = 0;
        // The chunk is read little-endian and its characters leave least significant first: a lone
        // byte 100 is 2 * 38 + 24 and becomes "O2".
        for (size_t j = 0; j < chunk; j++) value |= static_cast<uint32_t>(in_buf[i + j]) << (8 * j);
        // The count depends on the chunk's size and not on its value, so small values are filled
        // up with '0' and the length matches base38EncodedLength.
        const size_t characters = chunk == 3 ? 5 : chunk == 2 ? 4 : 2;
        for (size_t c = 0; c < characters; c++) {
            out[written++] = kBase38Alphabet[value % kRadix];
            value /= kRadix;
        }
    }
    out[written] = '\0';
    out_buf.reduce_size(written);
    return CHIP_NO_ERROR;
}

// Works from the last digit to the first, picking the permutation row by position modulo 8. For
// "236" c runs through 3, 1 and 2, and the inverse of 2 gives '3'. A character that is no digit
// yields the NUL character, not '0'.
char Verhoeff10ComputeCheckChar(const char* digits, size_t length) {
    unsigned c = 0;
    // The check digit takes position 0, so the text's last digit is position 1.
    for (size_t i = 0; i < length; i++) {
        const char ch = digits[length - 1 - i];
        if (ch < '0' || ch > '9') return 0;
        c = kMultiply[c][kPermute[(i + 1) % 8][ch - '0']];
    }
    return static_cast<char>('0' + kInverse[c]);
}

CHIP_ERROR QRCodeSetupPayloadGenerator::payloadBase38Representation(MutableCharSpan& output) {
    VerifyOrReturnError(mPayload.isValidQRCodePayload(), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t packed[kPayloadBytes] = {};
    size_t offset = 0;
    PackBits(packed, offset, mPayload.version, kVersionBits);
    PackBits(packed, offset, mPayload.vendorID, kVendorIdBits);
    PackBits(packed, offset, mPayload.productID, kProductIdBits);
    PackBits(packed, offset, static_cast<uint8_t>(mPayload.commissioningFlow), kFlowBits);
    PackBits(packed, offset, mPayload.rendezvousInformation.Raw(), kRendezvousBits);
    PackBits(packed, offset, mPayload.discriminator, kDiscriminatorBits);
    PackBits(packed, offset, mPayload.setUpPINCode, kPasscodeBits);
    PackBits(packed, offset, 0, kPaddingBits);

    const size_t prefix = strlen(kQRCodePrefix);
    // Prefix and base-38 text make 3 + 19 = 22 characters, so the caller needs at least 23 bytes.
    VerifyOrReturnError(output.size() > prefix + base38EncodedLength(kPayloadBytes),
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(output.data(), kQRCodePrefix, prefix);
    // rest views the same memory behind the prefix; base38Encode shrinks it, and its new size
    // gives the total length.
    MutableCharSpan rest = output.SubSpan(prefix);
    ReturnErrorOnFailure(base38Encode(ByteSpan(packed), rest));
    output.reduce_size(prefix + rest.size());
    return CHIP_NO_ERROR;
}

CHIP_ERROR ManualSetupPayloadGenerator::payloadDecimalStringRepresentation(MutableCharSpan& output) {
    VerifyOrReturnError(mPayload.isValidManualCode(), CHIP_ERROR_INVALID_ARGUMENT);
    const bool withVendorAndProduct = mPayload.commissioningFlow == CommissioningFlow::kCustom;
    const size_t length =
        withVendorAndProduct ? kManualSetupLongCodeCharLength : kManualSetupShortCodeCharLength;
    VerifyOrReturnError(output.size() > length, CHIP_ERROR_BUFFER_TOO_SMALL);

    // The short discriminator is the top 4 of the 12 bits.
    const uint32_t shortDiscriminator = static_cast<uint32_t>(mPayload.discriminator >> 8) & 0xF;
    const uint32_t passcode = mPayload.setUpPINCode;
    // Discriminator 3840 has the short form 15. With passcode 20202021 and no vendor and product
    // IDs, chunk1 is 3, chunk2 is 3 * 16384 + 549 = 49701 and chunk3 is 1233; the check digit 2
    // completes 34970112332.
    const uint32_t chunk1 = (static_cast<uint32_t>(withVendorAndProduct) << 2) | (shortDiscriminator >> 2);
    const uint32_t chunk2 = ((shortDiscriminator & 0x3) << 14) | (passcode & 0x3FFF);
    const uint32_t chunk3 = passcode >> 14;

    char* out = output.data();
    size_t offset = 0;
    ReturnErrorOnFailure(PutDecimal(out, offset, length, chunk1, 1));
    ReturnErrorOnFailure(PutDecimal(out, offset, length, chunk2, 5));
    ReturnErrorOnFailure(PutDecimal(out, offset, length, chunk3, 4));
    if (withVendorAndProduct) {
        ReturnErrorOnFailure(PutDecimal(out, offset, length, mPayload.vendorID, 5));
        ReturnErrorOnFailure(PutDecimal(out, offset, length, mPayload.productID, 5));
    }
    // Computed last, since it covers all the digits written before it, the vendor and product IDs
    // included.
    out[offset] = Verhoeff10ComputeCheckChar(out, offset);
    offset++;
    out[offset] = '\0';
    output.reduce_size(offset);
    return CHIP_NO_ERROR;
}

}  // namespace chip
