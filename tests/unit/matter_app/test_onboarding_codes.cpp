// The pairing codes against vectors of an independent encoder
// (onboarding_codes.py, whose output is the table below) and the published
// example of the Matter test identity.

#include <gtest/gtest.h>

#include <string.h>

#include <app/server/OnboardingCodesUtil.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInstanceInfoProvider.h>
#include <setup_payload/SetupPayload.h>

#include "matter_app_fixture.h"
#include "matter_test_support.h"

using namespace chip;

namespace {

struct Vector {
    uint16_t vendor, product;
    uint8_t rendezvous;
    uint16_t discriminator;
    uint32_t passcode;
    const char* qr;
    const char* manual;
};

// python3 onboarding_codes.py
const Vector kVectors[] = {
    {0xFFF1, 0x8000, 4, 3840, 20202021, "MT:Y.K90AFN00KA0648G00", "34970112332"},
    // The example code of the Matter test identity (BLE), as commissioners print it.
    {0xFFF1, 0x8000, 2, 3840, 20202021, "MT:Y.K9042C00KA0648G00", "34970112332"},
    {0x0000, 0x0000, 4, 0, 1, "MT:00000CQM00ID0000000", "00000100007"},
    {0xFFFF, 0xFFFF, 7, 4095, 99999998, "MT:ILS18FEN271DQ36B420", "35759861036"},
    {0x131B, 0x0001, 4, 291, 34567890, "MT:S6AA0-O913IDVH7SR00", "03041821096"},
};

TEST(MatterOnboardingCodes, GeneratorsMatchTheIndependentEncoder) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.qr);
        SetupPayload payload;
        payload.vendorID = v.vendor;
        payload.productID = v.product;
        payload.rendezvousInformation = RendezvousInformationFlags(v.rendezvous);
        payload.discriminator = v.discriminator;
        payload.setUpPINCode = v.passcode;
        char qr[kQRCodeLength + 1];
        MutableCharSpan qrSpan(qr);
        ASSERT_EQ(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(qrSpan), CHIP_NO_ERROR);
        EXPECT_STREQ(qr, v.qr);
        EXPECT_EQ(qrSpan.size(), kQRCodeLength);
        char manual[kManualSetupShortCodeCharLength + 1];
        MutableCharSpan manualSpan(manual);
        ASSERT_EQ(ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(manualSpan),
                  CHIP_NO_ERROR);
        EXPECT_STREQ(manual, v.manual);
    }
}

TEST(MatterOnboardingCodes, InvalidPayloadsAndShortBuffersAreRefused) {
    const uint32_t bad_passcodes[] = {0, 11111111, 12345678, 87654321, 99999999, 1u << 27};
    for (uint32_t passcode : bad_passcodes) {
        SCOPED_TRACE(passcode);
        SetupPayload payload;
        payload.setUpPINCode = passcode;
        char out[64];
        MutableCharSpan span(out);
        EXPECT_EQ(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(span),
                  CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(span),
                  CHIP_ERROR_INVALID_ARGUMENT);
    }
    SetupPayload payload;
    payload.setUpPINCode = 20202021;
    payload.discriminator = 0x1000;
    char out[64];
    MutableCharSpan span(out);
    EXPECT_EQ(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(span),
              CHIP_ERROR_INVALID_ARGUMENT);
    payload.discriminator = 3840;
    char small[kQRCodeLength];  // no room for the terminator
    MutableCharSpan smallSpan(small);
    EXPECT_EQ(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(smallSpan),
              CHIP_ERROR_BUFFER_TOO_SMALL);
    char smallManual[kManualSetupShortCodeCharLength];
    MutableCharSpan smallManualSpan(smallManual);
    EXPECT_EQ(ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(smallManualSpan),
              CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(MatterOnboardingCodes, VerhoeffDigitOfKnownNumbers) {
    // 236 -> 3 is the textbook example of the scheme.
    EXPECT_EQ(Verhoeff10ComputeCheckChar("236", 3), '3');
    EXPECT_EQ(Verhoeff10ComputeCheckChar("3497011233", 10), '2');
    EXPECT_EQ(Verhoeff10ComputeCheckChar("12a", 3), 0);
}

TEST(MatterOnboardingCodes, DeviceCodesComeFromTheProviders) {
    matter_test_run([] {
        TestCommissionableData commissionable;
        TestDeviceInstanceInfo instance;
        char qr[256] = {};
        MutableCharSpan qrSpan(qr);
        const RendezvousInformationFlags onNetwork(RendezvousInformationFlag::kOnNetwork);
        EXPECT_EQ(GetQRCode(qrSpan, onNetwork), CHIP_ERROR_INCORRECT_STATE);  // no providers yet
        DeviceLayer::SetCommissionableDataProvider(&commissionable);
        DeviceLayer::SetDeviceInstanceInfoProvider(&instance);
        ASSERT_EQ(GetQRCode(qrSpan, onNetwork), CHIP_NO_ERROR);
        EXPECT_STREQ(qr, "MT:Y.K90AFN00KA0648G00");
        char manual[27] = {};
        MutableCharSpan manualSpan(manual);
        ASSERT_EQ(GetManualPairingCode(manualSpan, onNetwork), CHIP_NO_ERROR);
        EXPECT_STREQ(manual, "34970112332");
        commissionable.fail = 0xA0;
        MutableCharSpan again(manual);
        EXPECT_EQ(GetManualPairingCode(again, onNetwork), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    });
}

}  // namespace
