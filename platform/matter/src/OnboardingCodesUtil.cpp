// The device's pairing codes from its providers.

#include <app/server/OnboardingCodesUtil.h>

#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInstanceInfoProvider.h>

using namespace chip;

// Builds the pairing codes a user needs to commission the device. GetPayloadContents gathers
// passcode, discriminator, vendor id and product id from the two device providers, and the QR and
// manual code functions each feed that payload to their own generator. Both providers must be set
// beforehand. Nothing is cached, so each call asks the providers again.
CHIP_ERROR GetPayloadContents(SetupPayload& aPayload, RendezvousInformationFlags aRendezvousFlags) {
    DeviceLayer::CommissionableDataProvider* commissionable = DeviceLayer::GetCommissionableDataProvider();
    DeviceLayer::DeviceInstanceInfoProvider* instance = DeviceLayer::GetDeviceInstanceInfoProvider();
    VerifyOrReturnError(commissionable != nullptr && instance != nullptr, CHIP_ERROR_INCORRECT_STATE);

    // Starts from defaults, so nothing from the caller's earlier use of the payload survives. The
    // fields are then filled one by one and the first failure returns, leaving the payload partly
    // filled: use it only after CHIP_NO_ERROR.
    aPayload = SetupPayload();
    aPayload.version = 0;
    aPayload.rendezvousInformation = aRendezvousFlags;
    aPayload.commissioningFlow = CommissioningFlow::kStandard;
    CHIP_ERROR err = commissionable->GetSetupPasscode(aPayload.setUpPINCode);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Setup passcode not available: %" CHIP_ERROR_FORMAT, err.Format());
        return err;
    }
    err = commissionable->GetSetupDiscriminator(aPayload.discriminator);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Setup discriminator not available: %" CHIP_ERROR_FORMAT, err.Format());
        return err;
    }
    err = instance->GetVendorId(aPayload.vendorID);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Vendor id not available: %" CHIP_ERROR_FORMAT, err.Format());
        return err;
    }
    err = instance->GetProductId(aPayload.productID);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Product id not available: %" CHIP_ERROR_FORMAT, err.Format());
        return err;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags aRendezvousFlags) {
    SetupPayload payload;
    // If the payload is incomplete, this returns before the generator runs and aQRCode is not
    // touched.
    ReturnErrorOnFailure(GetPayloadContents(payload, aRendezvousFlags));
    CHIP_ERROR err = QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(aQRCode);
    if (err != CHIP_NO_ERROR) ChipLogError(AppServer, "QR code not made: %" CHIP_ERROR_FORMAT, err.Format());
    return err;
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode,
                                RendezvousInformationFlags aRendezvousFlags) {
    SetupPayload payload;
    // The failing field has been logged by GetPayloadContents, so its error is passed on without
    // another message.
    ReturnErrorOnFailure(GetPayloadContents(payload, aRendezvousFlags));
    CHIP_ERROR err =
        ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(aManualPairingCode);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Manual pairing code not made: %" CHIP_ERROR_FORMAT, err.Format());
    }
    return err;
}
