#pragma once

// The device's pairing codes from its providers (passcode and discriminator
// from the commissionable-data provider, vendor and product from the device
// instance information).

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <setup_payload/SetupPayload.h>

/** The QR code text ("MT:..."), terminated; aQRCode shrinks to its length. */
CHIP_ERROR GetQRCode(chip::MutableCharSpan& aQRCode, chip::RendezvousInformationFlags aRendezvousFlags);
/** The 11-digit manual pairing code, terminated. */
CHIP_ERROR GetManualPairingCode(chip::MutableCharSpan& aManualPairingCode,
                                chip::RendezvousInformationFlags aRendezvousFlags);
/** The payload the two codes encode. */
CHIP_ERROR GetPayloadContents(chip::SetupPayload& aPayload,
                              chip::RendezvousInformationFlags aRendezvousFlags);
