// The TLS crypto service on the simulated board in stepped time: a scripted host on the link asks for
// certificates and signatures, the key store is filled by the test in the network processor's common flash,
// and the signatures are checked with mbed TLS against the stored key's public key.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_host_link.h"
#include "hal_board.h"
#include "intercom_i.h"
#include "kernel.h"
#include "log.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/sha256.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_crypto.h"
#include "netproc/netproc_flash.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "tls_crypto_i.h"
#include "vorn_hal_crypto_storage.h"
#include "vorn_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kCrashStatus = 3;

template <typename Predicate>
bool wait_until(Predicate predicate, uint32_t limit_ms) {
    for (uint32_t t = 0; t < limit_ms && !predicate(); ++t) vorn_delay_ms(1);
    return predicate();
}

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 7);
    return out;
}

void store(VornHalCryptoKeyType type, uint32_t id, const Bytes& data) {
    VornHalCryptoKey* key = nullptr;
    ASSERT_EQ(vorn_hal_crypto_key_init_raw(&key, type, data.data(), data.size()), VornHalCryptoStatusOk);
    ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, id, nullptr),
              VornHalCryptoStatusOk);
    vorn_hal_crypto_key_free(key);
}

// A fresh private key stored under id (wrapped or in the clear); its public key (0x04 || X || Y) and its
// raw scalar come back for checks outside the run.
struct StoredKey {
    Bytes public_key;
    Bytes scalar;
};
StoredKey store_private_key(uint32_t id, bool wrapped) {
    VornHalCryptoKey* priv = nullptr;
    EXPECT_EQ(vorn_hal_crypto_gen_random_key(&priv, VornHalCryptoKeyTypeEcdsaPriv256), VornHalCryptoStatusOk);
    VornHalCryptoKey* pub = nullptr;
    EXPECT_EQ(vorn_hal_crypto_gen_asymmetric_pub_key(priv, &pub), VornHalCryptoStatusOk);
    StoredKey out{Bytes(pub->data, pub->data + pub->length), Bytes(priv->data, priv->data + priv->length)};
    VornHalCryptoKey* kept = priv;
    if (wrapped) {
        EXPECT_EQ(vorn_hal_crypto_wrap_key(priv, &kept), VornHalCryptoStatusOk);
    }
    EXPECT_EQ(vorn_hal_crypto_storage_write_ex(kept, VornHalCryptoPartitionMain, id, nullptr),
              VornHalCryptoStatusOk);
    if (kept != priv) vorn_hal_crypto_key_free(kept);
    vorn_hal_crypto_key_free(pub);
    vorn_hal_crypto_key_free(priv);
    return out;
}

// The link up with the host announcing TlsCrypto, the network processor started, fill() run on the store,
// then the service started as the service table starts it.
void boot(const std::function<void()>& fill) {
    vorn_record_init();
    vorn_log_set_level(VornLogLevelTrace);
    hal_board_reset();
    ASSERT_EQ(fake_host_link_wait(fake_host_link_start()), IntercomStatusOk);
    fake_host_link_announce(IntercomChannelIdTlsCrypto);
    netproc_start();
    fill();
    vorn_thread_start(vorn_thread_alloc_service("TlsCryptoSrv", 1024, tls_crypto_srv, nullptr));
    vorn_delay_ms(50);
}

// A scenario on a fresh board and an erased flash; the processor's generator is seeded, so runs repeat.
void run(const std::function<void()>& body) {
    netproc_calls_reset();
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
    netproc_crypto_seed_trng(23);
    vorn_test_run(body);
}

TlsCryptoRequest get_certificate(uint16_t id, uint8_t key_id) {
    TlsCryptoRequest r = {};
    r.type = TlsCryptoRequestTypeGetCertificate;
    r.id = id;
    r.key_id = key_id;
    return r;
}

TlsCryptoRequest sign_message(uint16_t id, uint8_t key_id, const Bytes& message, uint32_t length) {
    TlsCryptoRequest r = {};
    r.type = TlsCryptoRequestTypeSignMessage;
    r.id = id;
    r.key_id = key_id;
    memcpy(r.sign_message.message.bytes, message.data(),
           std::min(message.size(), sizeof r.sign_message.message.bytes));
    r.sign_message.message.length = length;
    return r;
}

void send(const void* data, size_t size) {
    fake_host_send_frame(IntercomChannelIdTlsCrypto, data, size);
}
void send(const TlsCryptoRequest& request) {
    send(&request, sizeof request);
}

// Every TlsCrypto frame the host got; each is checked to be one whole response.
std::vector<TlsCryptoResponse> responses() {
    std::vector<TlsCryptoResponse> out;
    for (size_t i = 0; i < fake_host_frame_count(); ++i) {
        const IntercomFrame& f = fake_host_frame(i);
        if (f.channel_id != IntercomChannelIdTlsCrypto) continue;
        EXPECT_EQ(uint16_t(f.data_size), sizeof(TlsCryptoResponse));
        TlsCryptoResponse r;
        memcpy(&r, f.data, sizeof r);
        out.push_back(r);
    }
    return out;
}

// The answer to the request just sent, waited for in simulated time.
TlsCryptoResponse ask(const TlsCryptoRequest& request) {
    const size_t before = responses().size();
    send(request);
    EXPECT_TRUE(wait_until([&] { return responses().size() > before; }, 2000)) << "no answer";
    std::vector<TlsCryptoResponse> all = responses();
    return all.empty() ? TlsCryptoResponse{} : all.back();
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

std::string hex(const Bytes& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(toupper((unsigned char)c));
    return s;
}

// mbed TLS's verdict on a DER signature over SHA-256(message) with the public key (0x04 || X || Y).
bool verifies(const Bytes& public_key, const Bytes& message, const Bytes& signature) {
    mbedtls_ecdsa_context ctx;
    mbedtls_ecdsa_init(&ctx);
    uint8_t hash[32];
    bool ok = mbedtls_ecp_group_load(&ctx.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_ecp_point_read_binary(&ctx.grp, &ctx.Q, public_key.data(), public_key.size()) == 0 &&
              mbedtls_sha256_ret(message.data(), message.size(), hash, 0) == 0 &&
              mbedtls_ecdsa_read_signature(&ctx, hash, sizeof hash, signature.data(), signature.size()) == 0;
    mbedtls_ecdsa_free(&ctx);
    return ok;
}

// No private-key byte may reach the log, in either case of hex or as raw bytes.
void expect_no_key_in_log(const std::string& log, const Bytes& scalar) {
    EXPECT_EQ(log.find(hex(scalar)), std::string::npos);
    EXPECT_EQ(log.find(upper(hex(scalar))), std::string::npos);
    EXPECT_EQ(log.find(std::string(scalar.begin(), scalar.end())), std::string::npos);
}

const Bytes kIntermediate = pattern(612, 0x30);
const Bytes kDevice = pattern(800, 0x91);  // exactly the field's size

// Certificates and signatures from a filled store, the refused key ids, the message lengths at the bounds:
// each answer's status, id and body, and for each signature mbed TLS's check.
TEST(TlsCryptoService, RequestsTable) {
    struct Case {
        const char* what;
        TlsCryptoRequest request;
        TlsCryptoStatus status;
        const Bytes* certificate;  // GetCertificate Ok: the bytes
        Bytes signed_message;      // SignMessage Ok: what the signature covers
        const char* log_line;      // a line the case must log
    };
    const Bytes full = pattern(800, 3);
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    const std::vector<Case> cases = {
        {"intermediate certificate",
         get_certificate(0x1234, 0),
         TlsCryptoStatusOk,
         &kIntermediate,
         {},
         "GetCertificate OK"},
        {"device certificate",
         get_certificate(0xFFFF, 1),
         TlsCryptoStatusOk,
         &kDevice,
         {},
         "GetCertificate OK"},
        // Key-store id 18 holds a certificate and a key: neither is the host's to use.
        {"certificate of key id 2",
         get_certificate(3, 2),
         TlsCryptoStatusErrorInternal,
         nullptr,
         {},
         "Refused request with unknown key id 2"},
        {"certificate of key id 255",
         get_certificate(4, 255),
         TlsCryptoStatusErrorInternal,
         nullptr,
         {},
         "GetCertificate (4) failed with error: 2"},
        {"sign with key id 2",
         sign_message(5, 2, hello, 5),
         TlsCryptoStatusErrorInternal,
         nullptr,
         {},
         "SignMessage (5) failed with error: 2"},
        {"sign five bytes", sign_message(6, 1, hello, 5), TlsCryptoStatusOk, nullptr, hello,
         "SignMessage OK"},
        {"sign an empty message", sign_message(7, 1, hello, 0), TlsCryptoStatusOk, nullptr, Bytes(),
         "SignMessage OK"},
        {"sign the whole field", sign_message(8, 1, full, 800), TlsCryptoStatusOk, nullptr, full,
         "SignMessage OK"},
        {"intermediate key signs", sign_message(9, 0, hello, 5), TlsCryptoStatusOk, nullptr, hello,
         "SignMessage OK"},
        {"message of 801 bytes",
         sign_message(10, 1, full, 801),
         TlsCryptoStatusErrorInternal,
         nullptr,
         {},
         "SignMessage (10) failed with error: 2"},
        {"message length 0xFFFFFFFF",
         sign_message(11, 1, full, 0xFFFFFFFFu),
         TlsCryptoStatusErrorInternal,
         nullptr,
         {},
         "SignMessage (11) failed with error: 2"},
    };
    std::vector<TlsCryptoResponse> got;
    StoredKey intermediate, device;
    std::string log;
    run([&] {
        boot([&] {
            store(VornHalCryptoKeyTypeCrtDerEcdsa256, 16, kIntermediate);
            store(VornHalCryptoKeyTypeCrtDerEcdsa256, 17, kDevice);
            store(VornHalCryptoKeyTypeCrtDerEcdsa256, 18, pattern(300, 5));
            intermediate = store_private_key(16, true);
            device = store_private_key(17, true);
            (void)store_private_key(18, true);
        });
        for (const Case& c : cases) got.push_back(ask(c.request));
        log = vorn_test_log();
    });
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const TlsCryptoResponse& r = got[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.type, c.request.type);
        EXPECT_EQ(r.id, c.request.id);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(log.find(c.log_line), std::string::npos) << c.log_line;
        if (c.status != TlsCryptoStatusOk) {
            // A failure carries nothing of earlier answers.
            EXPECT_TRUE(all_zero((const uint8_t*)&r + 4, sizeof r - 4));
        } else if (c.certificate != nullptr) {
            ASSERT_EQ(r.get_cert.certificate.length, c.certificate->size());
            EXPECT_EQ(
                Bytes(r.get_cert.certificate.bytes, r.get_cert.certificate.bytes + c.certificate->size()),
                *c.certificate);
            EXPECT_TRUE(all_zero(r.get_cert.certificate.bytes + c.certificate->size(),
                                 TLS_CRYPTO_CERTIFICATE_MAX - c.certificate->size()));
        } else {
            const uint32_t n = r.sign_message.signature.length;
            ASSERT_GT(n, 8u);
            ASSERT_LE(n, 72u);
            const Bytes signature(r.sign_message.signature.bytes, r.sign_message.signature.bytes + n);
            const Bytes& key = c.request.key_id == 0 ? intermediate.public_key : device.public_key;
            EXPECT_TRUE(verifies(key, c.signed_message, signature));
            EXPECT_FALSE(verifies(key, Bytes{'x'}, signature)) << "the signature covers the message only";
            // The rest of the record is blank: no bytes of the certificates sent before.
            EXPECT_TRUE(all_zero(r.sign_message.signature.bytes + n, TLS_CRYPTO_SIGNATURE_CAPACITY - n));
            const uint8_t* after_length = (const uint8_t*)&r.sign_message.signature.length + 4;
            EXPECT_TRUE(all_zero(after_length, size_t((const uint8_t*)&r + sizeof r - after_length)));
        }
    }
    EXPECT_EQ(log.find("Using unwrapped private key"), std::string::npos) << "every key here is wrapped";
    expect_no_key_in_log(log, intermediate.scalar);
    expect_no_key_in_log(log, device.scalar);
}

// What the store lacks or cannot give: no device key or certificate, a certificate too long for the
// field, a damaged slot in front of the device's, an accelerator that fails.
TEST(TlsCryptoService, StoreAndAcceleratorFailuresAnswerErrorInternal) {
    struct Case {
        const char* what;
        std::function<void()> fill;
        std::function<void()> faults;
        TlsCryptoRequest request;
        const char* log_line;
    };
    const Bytes hello = {'h', 'i'};
    const std::vector<Case> cases = {
        {"no device key", [] {}, [] {}, sign_message(7, 1, hello, 2), "SignMessage (7) failed with error: 2"},
        {"no device certificate", [] {}, [] {}, get_certificate(8, 1),
         "GetCertificate (8) failed with error: 2"},
        {"certificate over 800 bytes", [] { store(VornHalCryptoKeyTypeCrtDerEcdsa256, 17, pattern(801, 1)); },
         [] {}, get_certificate(9, 1), "GetCertificate (9) failed with error: 2"},
        {"accelerator fails", [] { (void)store_private_key(17, true); },
         [] {
             NetprocFault f = {};
             f.kind = NetprocFaultFail;
             snprintf(f.call, sizeof f.call, "%s", "sl_si91x_ecdsa");
             f.count = 1;
             f.status = 0x21;
             netproc_fault_add(&f);
         },
         sign_message(10, 1, hello, 2), "SignMessage (10) failed with error: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsCryptoResponse r = {};
        run([&] {
            boot(c.fill);
            c.faults();
            r = ask(c.request);
        });
        EXPECT_EQ(r.status, TlsCryptoStatusErrorInternal);
        EXPECT_EQ(r.id, c.request.id);
        EXPECT_EQ(r.type, c.request.type);
        EXPECT_TRUE(all_zero((const uint8_t*)&r + 4, sizeof r - 4));
        EXPECT_NE(vorn_test_log().find(c.log_line), std::string::npos) << vorn_test_log();
    }
}

// Messages that break the format are dropped with their line and no answer; the service goes on and
// answers the next request.
TEST(TlsCryptoService, RefusedMessagesGetNoAnswer) {
    struct Case {
        const char* what;
        Bytes payload;
        const char* log_line;
    };
    auto typed = [](uint8_t type) {
        TlsCryptoRequest r = get_certificate(1, 1);
        r.type = type;
        return Bytes((const uint8_t*)&r, (const uint8_t*)&r + sizeof r);
    };
    const std::vector<Case> cases = {
        {"811 bytes", Bytes(811, 0), "Dropped request of 811 bytes"},
        {"813 bytes", Bytes(813, 0), "Dropped request of 813 bytes"},
        {"1 byte", Bytes(1, 0), "Dropped request of 1 bytes"},
        {"type 2", typed(2), "Dropped request with unknown type 2"},
        {"type 255", typed(255), "Dropped request with unknown type 255"},
    };
    run([&] {
        boot([] { store(VornHalCryptoKeyTypeCrtDerEcdsa256, 17, kDevice); });
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const size_t before = responses().size();
            send(c.payload.data(), c.payload.size());
            vorn_delay_ms(100);
            EXPECT_EQ(responses().size(), before);
            EXPECT_NE(vorn_test_log().find(c.log_line), std::string::npos) << c.log_line;
        }
        const TlsCryptoResponse r = ask(get_certificate(77, 1));
        EXPECT_EQ(r.status, TlsCryptoStatusOk);
        EXPECT_EQ(r.id, 77);
        EXPECT_EQ(responses().size(), 1u);
    });
}

// Two requests sent back to back: the second waits for the first and each is answered with its own id,
// in order; an unwrapped key signs with the Warn line, a wrapped one without.
TEST(TlsCryptoService, BackToBackRequestsAndTheUnwrappedKey) {
    std::vector<TlsCryptoResponse> got;
    StoredKey device;
    std::string log;
    const Bytes message = pattern(100, 9);
    run([&] {
        boot([&] {
            store(VornHalCryptoKeyTypeCrtDerEcdsa256, 17, kDevice);
            device = store_private_key(17, false);
        });
        send(sign_message(41, 1, message, 100));
        send(get_certificate(42, 1));
        EXPECT_TRUE(wait_until([] { return responses().size() == 2; }, 3000));
        got = responses();
        log = vorn_test_log();
    });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 41);
    EXPECT_EQ(got[0].type, TlsCryptoRequestTypeSignMessage);
    EXPECT_EQ(got[0].status, TlsCryptoStatusOk);
    EXPECT_TRUE(verifies(device.public_key, message,
                         Bytes(got[0].sign_message.signature.bytes,
                               got[0].sign_message.signature.bytes + got[0].sign_message.signature.length)));
    EXPECT_EQ(got[1].id, 42);
    EXPECT_EQ(got[1].status, TlsCryptoStatusOk);
    EXPECT_EQ(Bytes(got[1].get_cert.certificate.bytes, got[1].get_cert.certificate.bytes + 800), kDevice);
    EXPECT_NE(log.find("Using unwrapped private key"), std::string::npos);
    expect_no_key_in_log(log, device.scalar);
}

// The firmware's own misuse of the receive callback stops the system.
TEST(TlsCryptoService, NullDataOrContextStops) {
    static TlsCrypto dummy;
    static uint8_t data[812];
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        const VornTestDeath death = vorn_test_run_death([&] {
            tls_crypto_intercom_rx_callback(which == 0 ? nullptr : data, 812, which == 0 ? &dummy : nullptr);
        });
        EXPECT_EQ(death.status, kCrashStatus);
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
    }
}

}  // namespace
