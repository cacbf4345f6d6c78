// The stack's own pieces above the crypto back end: the DER-to-raw conversion
// of ECDSA signatures and the certificate signing request of an operational
// key pair.

#include <crypto/CHIPCryptoPAL.h>

#include <string.h>

#include <lib/support/CodeUtils.h>

namespace chip {
namespace Crypto {

namespace {

// Converts between the two forms of an ECDSA signature, DER and raw r || s, and builds a signed
// PKCS #10 request for a P-256 key. Parsing is strict and consumes its input span piece by piece.
// Writing goes from the inside out: each DerWriter collects the contents of one element in a stack
// buffer, and its parent adds tag and length when it takes them over. Errors stay recorded in the
// writers, so the request code tests them at a few points instead of after each write.
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagUtf8String = 0x0C;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagAttributes = 0xA0;  // [0] IMPLICIT, constructed

// One DER INTEGER holding a non-negative number below 2^(8 * fe_length), left-padded into out.
CHIP_ERROR ReadUnsignedInteger(ByteSpan& in, size_t fe_length, uint8_t* out) {
    VerifyOrReturnError(in.size() >= 2 && in[0] == kTagInteger, CHIP_ERROR_INVALID_ARGUMENT);
    // Read as a short-form length. A long-form byte is 0x80 or more, which exceeds what can remain
    // of a sequence under 128 bytes, so the next check rejects it.
    const size_t length = in[1];
    VerifyOrReturnError(length >= 1 && length <= in.size() - 2, CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t* value = in.data() + 2;
    // Negative numbers are no part of a signature; a leading zero only where the next byte needs it.
    VerifyOrReturnError((value[0] & 0x80) == 0, CHIP_ERROR_INVALID_ARGUMENT);
    size_t n = length;
    // For r of 32 bytes with its top bit set, DER stores 33 bytes starting with 0x00; dropping
    // that byte gives n = 32. A lone zero byte is the number 0 and is kept.
    if (value[0] == 0 && n > 1) {
        VerifyOrReturnError((value[1] & 0x80) != 0, CHIP_ERROR_INVALID_ARGUMENT);
        ++value;
        --n;
    }
    VerifyOrReturnError(n <= fe_length, CHIP_ERROR_INVALID_ARGUMENT);
    // A 31-byte number in a 32-byte field gets one zero in front, so r and s each end at a fixed
    // offset.
    memset(out, 0, fe_length - n);
    memcpy(out + fe_length - n, value, n);
    in = in.SubSpan(2 + length);
    return CHIP_NO_ERROR;
}

// A small DER writer into a fixed buffer: a failed write marks it failed and later writes do nothing.
class DerWriter {
public:
    DerWriter(uint8_t* buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) {}

    void Header(uint8_t tag, size_t length) {
        Byte(tag);
        // Uses the shortest length form, as DER demands: 66 is 42, 201 is 81 C9, 300 is 82 01 2C.
        // Two length bytes reach up to 0xFFFF.
        if (length < 0x80) {
            Byte(uint8_t(length));
        } else if (length <= 0xFF) {
            Byte(0x81);
            Byte(uint8_t(length));
        } else {
            Byte(0x82);
            Byte(uint8_t(length >> 8));
            Byte(uint8_t(length));
        }
    }
    void Bytes(const uint8_t* data, size_t length) {
        // mLength never exceeds mCapacity, so the subtraction cannot wrap; comparing this way also
        // avoids an overflow of mLength + length.
        if (!mOk || length > mCapacity - mLength) {
            mOk = false;
            return;
        }
        if (length > 0) memcpy(mBuffer + mLength, data, length);
        mLength += length;
    }
    void Element(uint8_t tag, const uint8_t* data, size_t length) {
        Header(tag, length);
        Bytes(data, length);
    }
    void Element(uint8_t tag, const DerWriter& inner) {
        Element(tag, inner.mBuffer, inner.mLength);
        // Passes a failure inside on to the enclosing writer, so testing the outermost one covers
        // the whole nest.
        mOk = mOk && inner.mOk;
    }
    void Byte(uint8_t value) {
        Bytes(&value, 1);
    }
    bool Ok() const {
        return mOk;
    }
    size_t Length() const {
        return mLength;
    }
    const uint8_t* Data() const {
        return mBuffer;
    }

private:
    uint8_t* mBuffer;
    size_t mCapacity;
    size_t mLength = 0;
    bool mOk = true;
};

// A raw big-endian number as a DER INTEGER (no leading zeros but one where the top bit is set).
void WriteUnsignedInteger(DerWriter& out, const uint8_t* value, size_t length) {
    // Expects at least one byte and keeps the last one, so zero is written as 02 01 00. The bytes
    // 00 00 8F shrink to 8F, get a zero in front because of the top bit, and end as 02 02 00 8F.
    while (length > 1 && value[0] == 0) {
        ++value;
        --length;
    }
    const bool pad = (value[0] & 0x80) != 0;
    out.Header(kTagInteger, length + (pad ? 1 : 0));
    if (pad) out.Byte(0);
    out.Bytes(value, length);
}

// Contents only; Element adds the tag and the length.
const uint8_t kOidOrganizationName[] = {0x55, 0x04, 0x0A};                          // 2.5.4.10
const uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};       // 1.2.840.10045.2.1
const uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // 1.2.840.10045.3.1.7
const uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE,
                                       0x3D, 0x04, 0x03, 0x02};  // 1.2.840.10045.4.3.2
const uint8_t kSubjectOrganization[] = {'C', 'S', 'R'};

}  // namespace

CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length, const ByteSpan& asn1_sig, MutableByteSpan& out_raw_sig) {
    VerifyOrReturnError(fe_length > 0 && fe_length < 0x7F, CHIP_ERROR_INVALID_ARGUMENT);
    // Checked before parsing, because r and s are written straight into the caller's buffer. On a
    // later error that buffer may be partly filled, but its size is reduced only on success.
    VerifyOrReturnError(out_raw_sig.size() >= 2 * fe_length, CHIP_ERROR_BUFFER_TOO_SMALL);
    // SEQUENCE { INTEGER r, INTEGER s } with a short-form length that covers exactly the rest.
    VerifyOrReturnError(asn1_sig.size() >= 2 && asn1_sig[0] == kTagSequence && asn1_sig[1] < 0x80 &&
                            asn1_sig[1] == asn1_sig.size() - 2,
                        CHIP_ERROR_INVALID_ARGUMENT);
    ByteSpan rest = asn1_sig.SubSpan(2);
    ReturnErrorOnFailure(ReadUnsignedInteger(rest, fe_length, out_raw_sig.data()));
    ReturnErrorOnFailure(ReadUnsignedInteger(rest, fe_length, out_raw_sig.data() + fe_length));
    // Bytes left after s inside the sequence make the signature invalid.
    VerifyOrReturnError(rest.empty(), CHIP_ERROR_INVALID_ARGUMENT);
    out_raw_sig.reduce_size(2 * fe_length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenerateCertificateSigningRequest(const P256Keypair* keypair, MutableByteSpan& csr_span) {
    VerifyOrReturnError(keypair != nullptr && csr_span.data() != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // Subject: one relative name, O=CSR.
    uint8_t attr_buf[16], rdn_buf[20], name_buf[24];
    DerWriter attr(attr_buf, sizeof attr_buf), rdn(rdn_buf, sizeof rdn_buf), name(name_buf, sizeof name_buf);
    attr.Element(kTagOid, kOidOrganizationName, sizeof kOidOrganizationName);
    attr.Element(kTagUtf8String, kSubjectOrganization, sizeof kSubjectOrganization);
    // rdn wraps attr's 10 bytes into 12, and name makes 14 of them; the outer SEQUENCE of the
    // subject is added only when body takes name over.
    rdn.Element(kTagSequence, attr);
    name.Element(kTagSet, rdn);

    uint8_t alg_buf[24], key_buf[72], spki_buf[100];
    DerWriter alg(alg_buf, sizeof alg_buf), key(key_buf, sizeof key_buf), spki(spki_buf, sizeof spki_buf);
    alg.Element(kTagOid, kOidEcPublicKey, sizeof kOidEcPublicKey);
    alg.Element(kTagOid, kOidPrime256v1, sizeof kOidPrime256v1);
    key.Byte(0);  // no unused bits
    key.Bytes(keypair->Pubkey().ConstBytes(), kP256_PublicKey_Length);
    spki.Element(kTagSequence, alg);
    spki.Element(kTagBitString, key);

    uint8_t body_buf[160], info_buf[170];
    DerWriter body(body_buf, sizeof body_buf), info(info_buf, sizeof info_buf);
    const uint8_t version = 0;
    body.Element(kTagInteger, &version, 1);
    body.Element(kTagSequence, name);
    body.Element(kTagSequence, spki);
    // The attribute set is empty but still has to be present, as A0 00.
    body.Header(kTagAttributes, 0);
    info.Element(kTagSequence, body);
    VerifyOrReturnError(info.Ok(), CHIP_ERROR_INTERNAL);

    P256ECDSASignature signature;
    // The signature covers info with its own SEQUENCE header. The same bytes are copied into all
    // further down; any difference between the two would make the request fail verification.
    ReturnErrorOnFailure(keypair->ECDSA_sign_msg(info.Data(), info.Length(), signature));
    uint8_t sig_buf[kMax_ECDSA_Signature_Length_Der], bits_buf[kMax_ECDSA_Signature_Length_Der + 4];
    DerWriter sig(sig_buf, sizeof sig_buf), bits(bits_buf, sizeof bits_buf);
    uint8_t ints_buf[kMax_ECDSA_Signature_Length_Der];
    DerWriter ints(ints_buf, sizeof ints_buf);
    WriteUnsignedInteger(ints, signature.ConstBytes(), kP256_FE_Length);
    WriteUnsignedInteger(ints, signature.ConstBytes() + kP256_FE_Length, kP256_FE_Length);
    sig.Element(kTagSequence, ints);
    // A BIT STRING starts with its count of unused bits, here none, before the DER signature.
    bits.Byte(0);
    bits.Bytes(sig.Data(), sig.Length());

    uint8_t sigalg_buf[16];
    DerWriter sigalg(sigalg_buf, sizeof sigalg_buf);
    sigalg.Element(kTagOid, kOidEcdsaWithSha256, sizeof kOidEcdsaWithSha256);

    uint8_t all_buf[kMAX_CSR_Length];
    DerWriter all(all_buf, sizeof all_buf);
    all.Bytes(info.Data(), info.Length());
    all.Element(kTagSequence, sigalg);
    all.Element(kTagBitString, bits);
    // sig is tested by itself because its bytes went into bits through Bytes, which does not carry
    // over a failure as Element does.
    VerifyOrReturnError(all.Ok() && sig.Ok() && bits.Ok(), CHIP_ERROR_INTERNAL);

    DerWriter out(csr_span.data(), csr_span.size());
    out.Element(kTagSequence, all);
    // The internal buffers have passed by now, so a failure here can only mean that the caller's
    // span is too short.
    VerifyOrReturnError(out.Ok(), CHIP_ERROR_BUFFER_TOO_SMALL);
    csr_span.reduce_size(out.Length());
    return CHIP_NO_ERROR;
}

}  // namespace Crypto
}  // namespace chip
