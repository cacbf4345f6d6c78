// The commissionable-data, attestation and instance-info providers on
// records written into the key store as provisioning writes them (the Matter
// default test identity), through the key store's own write call.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "log.h"
#include "vorn_hal_crypto.h"
#include "vorn_hal_crypto_storage.h"

#include <crypto/CHIPCryptoPAL.h>
#include <platform/hlx/CommissionableDataProviderImpl.h>
#include <platform/hlx/DeviceInstanceInfoProviderImpl.h>
#include <platform/hlx/HLXCryptoStorage.h>
#include <platform/hlx/HLXDACProvider.h>

namespace {

// Writes provisioning records into the key store and checks what the HLX providers make of them.
// provision() stores one record under a type and an id, provision_test_identity() lays down a
// common set of them, and the getters read the same records back. The tests share the provider
// objects behind the HLX::Get accessors, and each one that needs the store works inside
// crypto_run, writing a record before the getter that should find it. Results are compared as
// integers with the constants below.
constexpr uint32_t kOk = 0;
constexpr uint32_t kIncorrectState = 0x03;
constexpr uint32_t kIntegrity = 0x13;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kNotImplemented = 0x2D;
constexpr uint32_t kNoDeclaration = 0x53;
constexpr uint32_t kNotFound = 0xA0;

using Bytes = std::vector<uint8_t>;

// Stores data as one record in the main partition. With wrap set, the bytes are first wrapped as a
// P-256 private key and the result is put into a key of the requested type, so the record keeps
// its type and id but holds wrapped material. A failed ASSERT leaves only this helper; the calling
// test goes on.
void provision(VornHalCryptoKeyType type, uint32_t id, const Bytes& data, bool wrap = false) {
    VornHalCryptoKey* key = nullptr;
    ASSERT_EQ(vorn_hal_crypto_key_init_raw(&key, type, data.data(), data.size()), VornHalCryptoStatusOk);
    if (wrap) {
        VornHalCryptoKey* raw = nullptr;
        ASSERT_EQ(
            vorn_hal_crypto_key_init_raw(&raw, VornHalCryptoKeyTypeEcdsaPriv256, data.data(), data.size()),
            VornHalCryptoStatusOk);
        VornHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(vorn_hal_crypto_wrap_key(raw, &wrapped), VornHalCryptoStatusOk);
        // Data, length and flags have to move together: the flags go with the wrapped form, and
        // the length may differ from that of the raw key. The bytes are copied, so both helper
        // keys can be freed right after.
        memcpy(key->data, wrapped->data, wrapped->length);
        key->length = wrapped->length;
        key->flags = wrapped->flags;
        vorn_hal_crypto_key_free(raw);
        vorn_hal_crypto_key_free(wrapped);
    }
    ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, id, nullptr),
              VornHalCryptoStatusOk);
    vorn_hal_crypto_key_free(key);
}

Bytes text(const char* s) {
    // The length comes from strlen, so the terminator is not part of the record.
    return Bytes(s, s + strlen(s));
}

const char kVerifier[] =
    "b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb350457f8ab79ee253ab6a8e46bb09e543ae422736d"
    "e501e3"
    "db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1b8573a149fcd1fa466cf";
// RFC 6979 appendix A.2.5's P-256 key as the attestation key.
const char kPrivate[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Uncompressed point: 0x04, then 32 bytes each of X and Y, 65 in all.
const char kPublic[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b2"
    "0c2d7e"
    "9f5177a3c294d4462299";

// Lays down the records the getters look up by type and id. Integers are stored low byte first.
// The attestation key, id 0 of its type, is left out so that the test that signs can choose its
// raw or wrapped form.
void provision_test_identity() {
    provision(VornHalCryptoKeyTypeMatterSetup, 0, text("SPAKE2P Key Salt"));
    provision(VornHalCryptoKeyTypeMatterSetup, 1, unhex(kVerifier));
    // 0x03E8 = 1000 iterations.
    provision(VornHalCryptoKeyTypeMatterSetup, 2, {0xe8, 0x03, 0x00, 0x00});
    // 0x0F00 = 3840.
    provision(VornHalCryptoKeyTypeMatterSetup, 3, {0x00, 0x0f});
    // 0x01344225 = 20202021.
    provision(VornHalCryptoKeyTypeMatterSetup, 4, {0x25, 0x42, 0x34, 0x01});
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 0, {0xf1, 0xff});
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 1, {0x01, 0x80});
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 2, text("KELU"));
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 3, text("KELU Pane"));
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 7, text("SN-0001\0"));  // with its own terminator
    // Year in two bytes, low byte first (0x07EA = 2026), then month and day in one byte each.
    provision(VornHalCryptoKeyTypeMatterDeviceInfo, 8, {0xea, 0x07, 12, 16});
    // Filler in place of a certificate: the getter is only expected to hand back the 300 bytes.
    provision(VornHalCryptoKeyTypeMatterAttestation, 1, Bytes(300, 0x30));
}

TEST(MatterProviders, CommissionableDataIsTheProvisionedSetup) {
    crypto_run([] {
        provision_test_identity();
        HLX::CommissionableDataProviderImpl& p = HLX::GetCommissionableDataProvider();
        uint16_t discriminator = 0;
        uint32_t iterations = 0, passcode = 0;
        EXPECT_EQ(p.GetSetupDiscriminator(discriminator).AsInteger(), kOk);
        EXPECT_EQ(discriminator, 3840);
        EXPECT_EQ(p.GetSpake2pIterationCount(iterations).AsInteger(), kOk);
        EXPECT_EQ(iterations, 1000u);
        EXPECT_EQ(p.GetSetupPasscode(passcode).AsInteger(), kOk);
        EXPECT_EQ(passcode, 20202021u);
        uint8_t salt[32];
        chip::MutableByteSpan salt_span(salt);
        EXPECT_EQ(p.GetSpake2pSalt(salt_span).AsInteger(), kOk);
        // The getter shrinks the span to the 16 bytes of the salt, so the size is taken from the
        // span, not from the array.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(salt), salt_span.size()), "SPAKE2P Key Salt");
        uint8_t verifier[97];
        chip::MutableByteSpan verifier_span(verifier);
        size_t length = 0;
        EXPECT_EQ(p.GetSpake2pVerifier(verifier_span, length).AsInteger(), kOk);
        EXPECT_EQ(length, 97u);
        EXPECT_EQ(tohex(verifier, 97), kVerifier);
        // One byte less than the verifier's 97, the nearest size that must be refused.
        uint8_t small[96];
        chip::MutableByteSpan small_span(small);
        EXPECT_EQ(p.GetSpake2pVerifier(small_span, length).AsInteger(), kBufferTooSmall);
        // The setup data can only be read through the provider; changing it means writing new
        // records.
        EXPECT_EQ(p.SetSetupDiscriminator(1).AsInteger(), kNotImplemented);
        EXPECT_EQ(p.SetSetupPasscode(1).AsInteger(), kNotImplemented);
    });
}

TEST(MatterProviders, MissingShortLongAndDamagedRecords) {
    crypto_run([] {
        HLX::CommissionableDataProviderImpl& p = HLX::GetCommissionableDataProvider();
        uint16_t discriminator = 7;
        // Relies on crypto_run starting without the records other tests have written.
        EXPECT_EQ(p.GetSetupDiscriminator(discriminator).AsInteger(), kNotFound);
        // An integer record of another length is no value: longer 0x19, shorter (half a value) 0x13.
        provision(VornHalCryptoKeyTypeMatterSetup, 3, {1, 2, 3});
        // Two bytes where the passcode takes four.
        provision(VornHalCryptoKeyTypeMatterSetup, 4, {1, 2});
        uint32_t passcode = 7;
        EXPECT_EQ(p.GetSetupDiscriminator(discriminator).AsInteger(), kBufferTooSmall);
        EXPECT_EQ(p.GetSetupPasscode(passcode).AsInteger(), kIntegrity);
        // A failed read must leave the caller's variable as it was, not half filled.
        EXPECT_EQ(passcode, 7u);
        // A slot whose CRC fails: the record reads as damaged. (Its last byte is not 0xFF: a slot that fails
        // its CRC and ends in an erased byte is an append that never finished, which reads as absent.)
        provision(VornHalCryptoKeyTypeMatterDeviceInfo, 0, {0xf1, 0x7f});
        uint16_t vendor = 0;
        // Proves the record good before it is damaged, so the later error can only come from the
        // flip.
        ASSERT_EQ(HLX::GetDeviceInstanceInfoProvider().GetVendorId(vendor).AsInteger(), kOk);
        Bytes flash(0x5000);
        ASSERT_EQ(netproc_flash_read(0, flash.data(), uint32_t(flash.size())), 0u);
        // The vendor id's two bytes are the last record's data: flip one of them.
        size_t at = 0;
        // Keeps the last match, so an earlier chance occurrence of the same two bytes does not
        // win. Offset 0 stands for not found.
        for (size_t i = 0; i + 1 < flash.size(); ++i)
            if (flash[i] == 0xf1 && flash[i + 1] == 0x7f) at = i;
        ASSERT_NE(at, 0u);
        // Aims at the 0xF1 and leaves the closing 0x7F alone, which keeps the slot a damaged one
        // and not an unfinished append.
        ASSERT_TRUE(netproc_flash_flip(uint32_t(at), 0x01));
        // The same getter succeeded a moment ago, so this also shows that the value is read from
        // flash again and not remembered.
        EXPECT_EQ(HLX::GetDeviceInstanceInfoProvider().GetVendorId(vendor).AsInteger(), kIntegrity);
    });
}

TEST(MatterProviders, TranslationOfEveryStoreStatus) {
    const struct {
        VornHalCryptoStatus status;
        uint32_t error;
    } cases[] = {{VornHalCryptoStatusOk, 0},
                 {VornHalCryptoStatusFail, 0x9F},
                 {VornHalCryptoStatusFailWrite, 0xAF},
                 {VornHalCryptoStatusStorageFull, 0x0B},
                 {VornHalCryptoStatusDuplicate, 0x1A},
                 {VornHalCryptoStatusNotFound, 0xA0},
                 {VornHalCryptoStatusErrorCrc, 0x13},
                 {VornHalCryptoStatusUnavailable, 0x9F},
                 {VornHalCryptoStatusInvalidParameter, 0x2F},
                 {VornHalCryptoStatusDriverError, 0xAC}};
    for (const auto& c : cases) EXPECT_EQ(HLX::TranslateVornHalCryptoStatus(c.status).AsInteger(), c.error);
}

TEST(MatterProviders, InstanceInfoTextsAreAlwaysTerminated) {
    crypto_run([] {
        provision_test_identity();
        HLX::DeviceInstanceInfoProviderImpl& p = HLX::GetDeviceInstanceInfoProvider();
        uint16_t vendor = 0, product = 0;
        EXPECT_EQ(p.GetVendorId(vendor).AsInteger(), kOk);
        EXPECT_EQ(vendor, 0xFFF1);
        EXPECT_EQ(p.GetProductId(product).AsInteger(), kOk);
        EXPECT_EQ(product, 0x8001);
        char buf[32];
        // Filled with a visible character so that a missing terminator would show: the comparison
        // would run on into the x's.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(p.GetProductName(buf, sizeof buf).AsInteger(), kOk);
        EXPECT_STREQ(buf, "KELU Pane");
        // Exactly as long as the buffer: no room for the terminator, refused rather than left open.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(p.GetVendorName(buf, 4).AsInteger(), kBufferTooSmall);
        // A refused read leaves an empty string behind, so a caller that ignores the error does
        // not print old contents.
        EXPECT_EQ(buf[0], '\0');
        // Four characters and the terminator: the smallest buffer that works.
        EXPECT_EQ(p.GetVendorName(buf, 5).AsInteger(), kOk);
        EXPECT_STREQ(buf, "KELU");
        // A record with its own terminator fits a buffer of its size.
        EXPECT_EQ(p.GetSerialNumber(buf, 8).AsInteger(), kOk);
        EXPECT_STREQ(buf, "SN-0001");
        EXPECT_EQ(p.GetPartNumber(buf, sizeof buf).AsInteger(), kNotFound);
        uint16_t year = 0;
        uint8_t month = 0, day = 0;
        EXPECT_EQ(p.GetManufacturingDate(year, month, day).AsInteger(), kOk);
        EXPECT_EQ(year, 2026);
        EXPECT_EQ(month, 12);
        EXPECT_EQ(day, 16);

        uint16_t hw = 0;
        // The hardware version does not come from the key store but from SetHardwareVersion(), so
        // both getters report a wrong state until it has been called on this provider.
        EXPECT_EQ(p.GetHardwareVersion(hw).AsInteger(), kIncorrectState);
        EXPECT_EQ(p.GetHardwareVersionString(buf, sizeof buf).AsInteger(), kIncorrectState);
        p.SetHardwareVersion(3, "rev C of the KELU Pane board");  // 28 characters: the first 19 kept
        EXPECT_EQ(p.GetHardwareVersion(hw).AsInteger(), kOk);
        EXPECT_EQ(hw, 3);
        EXPECT_EQ(p.GetHardwareVersionString(buf, sizeof buf).AsInteger(), kOk);
        EXPECT_STREQ(buf, "rev C of the KELU P");
        // Unlike the vendor name, this text is cut to fit and still succeeds: five characters and
        // the terminator in six bytes.
        EXPECT_EQ(p.GetHardwareVersionString(buf, 6).AsInteger(), kOk);
        EXPECT_STREQ(buf, "rev C");
        uint8_t id[16];
        chip::MutableByteSpan id_span(id);
        EXPECT_EQ(p.GetRotatingDeviceIdUniqueId(id_span).AsInteger(), kOk);
        // Having no unique id is reported as success with an empty span, so callers must look at
        // the size.
        EXPECT_EQ(id_span.size(), 0u);
    });
}

TEST(MatterProviders, AttestationCertificatesDeclarationAndSignature) {
    // Both forms of the key go through the same checks and must give a signature that verifies
    // with the same public key; only the warning in the log may differ.
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped key" : "raw key");
        crypto_run([wrapped] {
            // Has to come before the signing, or the warning looked for at the end would not be
            // logged.
            vorn_log_set_level(VornLogLevelDebug);  // the warning is a detail line
            provision_test_identity();
            provision(VornHalCryptoKeyTypeMatterAttestation, 0, unhex(kPrivate), wrapped);
            HLX::HLXDACProvider provider;
            uint8_t buffer[600];
            chip::MutableByteSpan dac(buffer);
            EXPECT_EQ(provider.GetDeviceAttestationCert(dac).AsInteger(), kOk);
            EXPECT_EQ(dac.size(), 300u);
            // A fresh span for each read: success shrinks a span to the length of the data, so the
            // one used for the 300-byte certificate no longer offers the whole buffer.
            chip::MutableByteSpan pai(buffer);
            // No intermediate certificate was provisioned, and its absence is an error, while
            // missing firmware information below is success with an empty span.
            EXPECT_EQ(provider.GetProductAttestationIntermediateCert(pai).AsInteger(), kNotFound);
            chip::MutableByteSpan firmware(buffer);
            EXPECT_EQ(provider.GetFirmwareInformation(firmware).AsInteger(), kOk);
            EXPECT_EQ(firmware.size(), 0u);

            chip::MutableByteSpan cd(buffer);
            // The declaration is not looked for in the key store; it has to be handed to the
            // provider at run time.
            EXPECT_EQ(provider.GetCertificationDeclaration(cd).AsInteger(), kNoDeclaration);
            const Bytes declaration(300, 0x5C);
            provider.SetCertificationDeclaration(declaration.data(), 0);  // nothing kept
            EXPECT_FALSE(provider.IsCertificationDeclarationSet());
            provider.SetCertificationDeclaration(declaration.data(), declaration.size());
            EXPECT_TRUE(provider.IsCertificationDeclarationSet());
            // 200 bytes offered for a declaration of 300.
            chip::MutableByteSpan short_cd(buffer, 200);
            EXPECT_EQ(provider.GetCertificationDeclaration(short_cd).AsInteger(), kBufferTooSmall);
            // Uses the span from the first, refused call again, so that failure must not have
            // shrunk it below 300 bytes.
            EXPECT_EQ(provider.GetCertificationDeclaration(cd).AsInteger(), kOk);
            EXPECT_EQ(Bytes(cd.data(), cd.data() + cd.size()), declaration);

            // The signature verifies with the certificate's key; the warning only for a key in the clear.
            const char challenge[] = "attestation challenge";
            // The signature is the plain pair r and s, 32 bytes each, with no DER around it.
            uint8_t raw[64];
            chip::MutableByteSpan signature(raw);
            ASSERT_EQ(
                provider
                    .SignWithDeviceAttestationKey(
                        chip::ByteSpan(reinterpret_cast<const uint8_t*>(challenge), sizeof challenge - 1),
                        signature)
                    .AsInteger(),
                kOk);
            EXPECT_EQ(signature.size(), 64u);
            uint8_t pub[65];
            // The stored certificate is filler, so the public half comes from kPublic, which
            // belongs to kPrivate.
            memcpy(pub, unhex(kPublic).data(), sizeof pub);
            chip::Crypto::P256ECDSASignature sig;
            // Bytes() only gives access to the storage; the length has to be set as well before
            // the signature can be verified.
            memcpy(sig.Bytes(), raw, 64);
            (void)sig.SetLength(64);
            EXPECT_EQ(chip::Crypto::P256PublicKey(pub)
                          .ECDSA_validate_msg_signature(reinterpret_cast<const uint8_t*>(challenge),
                                                        sizeof challenge - 1, sig)
                          .AsInteger(),
                      kOk);
            // Checked both ways: the raw key must bring the warning and the wrapped key must not.
            // The log is printed on failure.
            EXPECT_EQ(vorn_test_log().find("WARNING: Using unwrapped private key") != std::string::npos,
                      !wrapped)
                << vorn_test_log();
            // Even at debug level the private key must not appear in the log as hex.
            EXPECT_EQ(vorn_test_log().find(kPrivate), std::string::npos);
        });
    }
}

}  // namespace
