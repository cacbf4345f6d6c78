// The providers over a key-store image made by the provisioning kit (a chain
// made by openssl at test time, the Matter test setup, device information),
// as a restore over CryptoBackup leaves it on the common flash: every value
// read back as provisioned, the certification declaration missing, the
// attestation signature verified by `openssl dgst -verify` with the DAC's
// key, and a second restored identity read at once, nothing kept from the
// first. The image comes from tests/blackbox/test_matter_providers.py, the
// black-box test that restores it through the host tool.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "vorn_test.h"

#include <credentials/DeviceAttestationCredsProvider.h>
#include <platform/hlx/CommissionableDataProviderImpl.h>
#include <platform/hlx/DeviceInstanceInfoProviderImpl.h>
#include <platform/hlx/HLXDACProvider.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOk = 0;
constexpr uint32_t kNoDeclaration = 0x53;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

// Exit status of a shell command line.
int run(const std::string& command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder with a fresh chain and its identity image (identity.bin), made by the kit.
class KitIdentity {
public:
    KitIdentity() {
        char path[] = "/tmp/kelu-kit-XXXXXX";
        if (mkdtemp(path) == nullptr) abort();
        folder_ = path;
        const std::string source = KELU_SOURCE_DIR;
        ok_ = run("cd '" + source + "' && PYTHONPATH='" + source + ":" + source +
                  "/tools' " KELU_PYTHON " -m tests.blackbox.test_matter_providers '" + folder_ + "'") == 0;
    }
    ~KitIdentity() {
        (void)run("rm -rf '" + folder_ + "'");
    }
    bool ok() const {
        return ok_;
    }
    std::string path(const char* name) const {
        return folder_ + "/" + name;
    }
    Bytes file(const char* name) const {
        return read_file(path(name));
    }

private:
    std::string folder_;
    bool ok_ = false;
};

// A positive big-endian integer as DER.
Bytes der_integer(const uint8_t* be, size_t size) {
    size_t skip = 0;
    while (skip + 1 < size && be[skip] == 0) ++skip;
    Bytes out = {0x02};
    const bool pad = (be[skip] & 0x80) != 0;
    out.push_back(uint8_t(size - skip + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), be + skip, be + size);
    return out;
}

// r || s as the DER signature openssl takes (X9.62 ECDSA-Sig-Value).
Bytes der_signature(const uint8_t raw[64]) {
    Bytes body = der_integer(raw, 32);
    const Bytes s = der_integer(raw + 32, 32);
    body.insert(body.end(), s.begin(), s.end());
    Bytes out = {0x30, uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes span_bytes(const chip::MutableByteSpan& span) {
    return Bytes(span.data(), span.data() + span.size());
}

void restore(const Bytes& image) {
    ASSERT_EQ(image.size(), 0x5000u);
    ASSERT_EQ(netproc_flash_erase(0, uint32_t(image.size())), 0u);
    ASSERT_EQ(netproc_flash_write(0, image.data(), uint32_t(image.size())), 0u);
}

TEST(MatterProvisionedImage, ProvidersReadTheKitsIdentity) {
    // scripts/setup installs openssl: a run without it has not checked the kit's identity.
    ASSERT_TRUE(vorn_test_host_program("openssl")) << "no openssl on PATH: the provisioning kit needs it";
    KitIdentity first, second;
    ASSERT_TRUE(first.ok() && second.ok()) << "the provisioning kit failed (python3, openssl)";
    const Bytes challenge = {'a', 't', 't', 'e', 's', 't', ' ', 'm', 'e'};
    static uint8_t raw[64];
    crypto_run([&] {
        restore(first.file("identity.bin"));

        HLX::CommissionableDataProviderImpl& setup = HLX::GetCommissionableDataProvider();
        uint16_t discriminator = 0;
        uint32_t passcode = 0, iterations = 0;
        EXPECT_EQ(setup.GetSetupDiscriminator(discriminator).AsInteger(), kOk);
        EXPECT_EQ(discriminator, 3840u);
        EXPECT_EQ(setup.GetSetupPasscode(passcode).AsInteger(), kOk);
        EXPECT_EQ(passcode, 20202021u);
        EXPECT_EQ(setup.GetSpake2pIterationCount(iterations).AsInteger(), kOk);
        EXPECT_EQ(iterations, 1000u);
        uint8_t buffer[1024];
        chip::MutableByteSpan salt(buffer, 32);
        EXPECT_EQ(setup.GetSpake2pSalt(salt).AsInteger(), kOk);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(salt.data()), salt.size()), "SPAKE2P Key Salt");
        chip::MutableByteSpan verifier(buffer, 97);
        size_t verifier_len = 0;
        EXPECT_EQ(setup.GetSpake2pVerifier(verifier, verifier_len).AsInteger(), kOk);
        EXPECT_EQ(verifier_len, 97u);
        // The verifier of passcode 20202021 over that salt and count: w0 then L (65 bytes from 0x04).
        EXPECT_EQ(tohex(buffer, 4), "b96170aa");
        EXPECT_EQ(buffer[32], 0x04);

        HLX::DeviceInstanceInfoProviderImpl& info = HLX::GetDeviceInstanceInfoProvider();
        uint16_t vendor = 0, product = 0, year = 0;
        uint8_t month = 0, day = 0;
        EXPECT_EQ(info.GetVendorId(vendor).AsInteger(), kOk);
        EXPECT_EQ(vendor, 0xFFF1u);
        EXPECT_EQ(info.GetProductId(product).AsInteger(), kOk);
        EXPECT_EQ(product, 0x8001u);
        char text[64];
        EXPECT_EQ(info.GetVendorName(text, sizeof text).AsInteger(), kOk);
        EXPECT_STREQ(text, "KELU");
        EXPECT_EQ(info.GetProductName(text, sizeof text).AsInteger(), kOk);
        EXPECT_STREQ(text, "KELU Pane");
        EXPECT_EQ(info.GetSerialNumber(text, sizeof text).AsInteger(), kOk);
        EXPECT_STREQ(text, "KP-000123");
        EXPECT_EQ(info.GetManufacturingDate(year, month, day).AsInteger(), kOk);
        EXPECT_EQ(year, 2026u);
        EXPECT_EQ(month, 12u);
        EXPECT_EQ(day, 16u);

        HLX::HLXDACProvider& attestation = HLX::GetDeviceAttestationCredentialsProvider();
        chip::MutableByteSpan dac(buffer);
        EXPECT_EQ(attestation.GetDeviceAttestationCert(dac).AsInteger(), kOk);
        EXPECT_EQ(span_bytes(dac), first.file("device.der"));
        chip::MutableByteSpan pai(buffer);
        EXPECT_EQ(attestation.GetProductAttestationIntermediateCert(pai).AsInteger(), kOk);
        EXPECT_EQ(span_bytes(pai), first.file("intermediate.der"));
        chip::MutableByteSpan cd(buffer);
        EXPECT_EQ(attestation.GetCertificationDeclaration(cd).AsInteger(), kNoDeclaration);
        chip::MutableByteSpan signature(raw);
        EXPECT_EQ(
            attestation
                .SignWithDeviceAttestationKey(chip::ByteSpan(challenge.data(), challenge.size()), signature)
                .AsInteger(),
            kOk);
        EXPECT_EQ(signature.size(), 64u);

        // Another identity restored over the first: read at once, nothing of the first kept.
        restore(second.file("identity.bin"));
        chip::MutableByteSpan dac2(buffer);
        EXPECT_EQ(attestation.GetDeviceAttestationCert(dac2).AsInteger(), kOk);
        EXPECT_EQ(span_bytes(dac2), second.file("device.der"));
        EXPECT_NE(span_bytes(dac2), first.file("device.der"));
    });

    write_file(first.path("challenge.bin"), challenge);
    write_file(first.path("signature.der"), der_signature(raw));
    const std::string cd = "cd '" + first.path("") + "' && ";
    ASSERT_EQ(run(cd + "openssl x509 -inform DER -in device.der -pubkey -noout -out device.pub"), 0);
    EXPECT_EQ(
        run(cd + "openssl dgst -sha256 -verify device.pub -signature signature.der challenge.bin >/dev/null"),
        0);
    // The check is real: a signature over another message fails it.
    write_file(first.path("other.bin"), Bytes{'o', 't', 'h', 'e', 'r'});
    EXPECT_NE(
        run(cd +
            "openssl dgst -sha256 -verify device.pub -signature signature.der other.bin >/dev/null 2>&1"),
        0);
}

}  // namespace
