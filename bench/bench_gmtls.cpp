// GM-TLS record throughput: protecting and opening application records
// (explicit IV, SM4-CBC, HMAC-SM3, constant-time checks) against the same
// work done straight on OpenSSL with reused contexts, which is the limit.
// Both run in one program so that their ratio can be read from one run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_record.h"

namespace {

using namespace pelk::gmtls;

constexpr std::array<uint8_t, kMacLen> kMacKey = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, kKeyLen> kEncKey = {9, 8, 7, 6, 5, 4, 3, 2};

CipherState make_state() {
    CipherState s;
    s.mac_key.assign(kMacKey);
    s.enc_key.assign(kEncKey);
    return s;
}

void BM_GmtlsRecordSealOpen(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0));
    CipherState writer = make_state();
    CipherState reader = make_state();
    std::vector<uint8_t> plain(len, 0xab);
    std::vector<uint8_t> record;
    std::vector<uint8_t> back;
    const RandomFn random = system_random;
    for (auto _ : state) {
        record.clear();
        if (!seal_record(writer, kApplicationData, plain, random, record) ||
            open_record(reader, kApplicationData,
                        std::span<const uint8_t>(record).subspan(kRecordHeaderLen), back) != 0) {
            state.SkipWithError("record failed");
            break;
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The same bytes through OpenSSL alone: MAC, pad, encrypt with a fresh IV,
// then decrypt and MAC again, reusing every context.
void BM_RawSm4CbcHmacSm3(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0));
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *mac_base = EVP_MAC_CTX_new(mac);
    char digest[] = "SM3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac_base, kMacKey.data(), kMacKey.size(), params);
    EVP_CipherInit_ex(enc, EVP_sm4_cbc(), nullptr, kEncKey.data(), nullptr, 1);
    EVP_CipherInit_ex(dec, EVP_sm4_cbc(), nullptr, kEncKey.data(), nullptr, 0);
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_CIPHER_CTX_set_padding(dec, 0);

    const size_t body = (len + kMacLen + 1 + kBlockLen - 1) / kBlockLen * kBlockLen;
    std::vector<uint8_t> buf(body, 0xab);
    std::vector<uint8_t> out(body);
    std::array<uint8_t, kBlockLen> iv{};
    std::array<uint8_t, kMacLen> tag{};
    size_t n = 0;
    int outl = 0;
    for (auto _ : state) {
        EVP_MAC_CTX *m = EVP_MAC_CTX_dup(mac_base);
        EVP_MAC_update(m, buf.data(), len);
        EVP_MAC_final(m, buf.data() + len, &n, kMacLen);
        EVP_MAC_CTX_free(m);
        std::memset(buf.data() + len + kMacLen, static_cast<int>(body - len - kMacLen - 1),
                    body - len - kMacLen);
        RAND_bytes(iv.data(), static_cast<int>(iv.size()));
        EVP_CipherInit_ex(enc, nullptr, nullptr, nullptr, iv.data(), 1);
        EVP_CipherUpdate(enc, out.data(), &outl, buf.data(), static_cast<int>(body));
        EVP_CipherInit_ex(dec, nullptr, nullptr, nullptr, iv.data(), 0);
        EVP_CipherUpdate(dec, buf.data(), &outl, out.data(), static_cast<int>(body));
        m = EVP_MAC_CTX_dup(mac_base);
        EVP_MAC_update(m, buf.data(), len);
        EVP_MAC_final(m, tag.data(), &n, kMacLen);
        EVP_MAC_CTX_free(m);
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    EVP_MAC_CTX_free(mac_base);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
}

BENCHMARK(BM_GmtlsRecordSealOpen)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_RawSm4CbcHmacSm3)->Arg(64)->Arg(1400)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
