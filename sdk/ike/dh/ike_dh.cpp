/*
 * Runs Diffie-Hellman over prime-modulus groups with GMP numbers. group_init must come first: it
 * installs the wiping allocator, makes the semaphore and parses the primes into a static table.
 * group_get then hands out a private clone of a table row; dh_create_exchange puts a private value
 * in c and writes the public value, and dh_create_shared combines the same c with the peer's
 * value. group_free ends the clone, while modp_groups_free and group_destroy undo group_init.
 * Exponentiations run one at a time under the semaphore.
 */
#include "sdk/ike/dh/ike_dh.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/compat/vos_kzq.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/crypto/ike_random.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {
namespace {

// RFC 2409 section 6.1 and 6.2, RFC 3526 section 2.
const oakley_modp oakley_modp_desc[] = {
    {1, 72,
     "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
     "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFF"
     "FFFFFFFFFF",
     "0x02"},
    {2, 82,
     "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
     "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5C"
     "B6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
     "0x02"},
    {5, 102,
     "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
     "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5C"
     "B6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69"
     "163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA2373"
     "27FFFFFFFFFFFFFFFF",
     "0x02"},
};

// The semaphore's flag word: wait without limit.
constexpr uint32_t kSmmaWait = VOS_KZQ_FLAG_WAIT;
vos_sm_id g_smma = 0;
// Tells whether g_smma holds a live semaphore; modp_operation refuses to run without one.
bool g_smma_made = false;

uint32_t modp_getlen(group *g);
void modp_getraw(group *g, mpz_srcptr v, uint8_t *buf);
int modp_setraw(group *g, mpz_ptr v, const uint8_t *bytes, uint32_t len);
int modp_setrandom(group *g, mpz_ptr v);
int modp_operation(group *g, mpz_ptr result, mpz_srcptr base, mpz_srcptr exponent);

// Indexed by id - 1, so the order of the rows matters. The null d marks a row that group_init has
// not prepared. The GROUP_EC2N rows have no functions and keep the later ids in place.
group groups[IKE_GROUP_NUM] = {
    {GROUP_MODP, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, modp_getlen, modp_getraw,
     modp_setraw, modp_setrandom, modp_operation},
    {GROUP_MODP, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr, modp_getlen, modp_getraw,
     modp_setraw, modp_setrandom, modp_operation},
    {GROUP_EC2N, 3, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {GROUP_EC2N, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {GROUP_MODP, 5, 0, nullptr, nullptr, nullptr, nullptr, nullptr, modp_getlen, modp_getraw,
     modp_setraw, modp_setrandom, modp_operation},
};
// The rows group_init has prepared, for modp_groups_free to release.
group *gp_groups[IKE_GROUP_NUM] = {};

// GMP's memory, cleared before it goes back: limbs of private values and
// shared secrets never linger in freed heap.
void *WipingRealloc(void *old, size_t old_size, size_t new_size) {
    // A new block is taken instead of calling realloc, which may move the data and free the old
    // block without clearing it.
    void *fresh = std::malloc(new_size);
    if (fresh == nullptr) {
        std::abort();  // GMP cannot take a failed allocation
    }
    if (old != nullptr) {
        // Copies the smaller size: growing from 32 to 64 bytes copies 32, and so does shrinking
        // from 64 to 32.
        std::memcpy(fresh, old, old_size < new_size ? old_size : new_size);
        OPENSSL_cleanse(old, old_size);
        std::free(old);
    }
    return fresh;
}

void WipingFree(void *block, size_t size) {
    if (block != nullptr) {
        OPENSSL_cleanse(block, size);
        std::free(block);
    }
}

void *PlainAlloc(size_t size) {
    void *block = std::malloc(size);
    if (block == nullptr) {
        std::abort();
    }
    return block;
}

void InstallWipingAllocator() {
    static std::once_flag once;
    // GMP's memory functions are process-wide. They must be in place before the first number is
    // made, since a block from one allocator must not be freed by another.
    std::call_once(once, [] { mp_set_memory_functions(PlainAlloc, WipingRealloc, WipingFree); });
}

// The group's number pointers alias the mpz_t members inside d, so they must be set again whenever
// d changes.
void PointAtNumbers(group *g) {
    g->gen = g->d->gen;
    g->a = g->d->a;
    g->b = g->d->b;
    g->c = g->d->c;
}

void ClearPointers(group *g) {
    g->d = nullptr;
    g->a = g->b = g->c = g->gen = nullptr;
}

int modp_init(group *row, const oakley_modp &desc) {
    if (row == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Init modp failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    auto *d = static_cast<modp_group *>(VOS_Malloc(IKE_MEM_MID, sizeof(modp_group)));
    if (d == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Init modp failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    std::memset(d, 0, sizeof *d);
    row->bits = desc.bits;
    // Base 0: the "0x" prefix selects hexadecimal.
    (void)mpz_init_set_str(d->p, desc.prime, 0);
    (void)mpz_init_set_str(d->gen, desc.gen, 0);
    // a, b and c start at zero in the table row, which serves as a template; exchanges work on
    // clones.
    mpz_init(d->a);
    mpz_init(d->b);
    mpz_init(d->c);
    row->d = d;
    PointAtNumbers(row);
    return 0;
}

int modp_free(group *g) {
    if (g == nullptr || g->d == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Free modp failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    modp_group *d = g->d;
    // Clearing the numbers first sends their limbs through WipingFree; the cleanse after it covers
    // the structure itself.
    mpz_clears(d->gen, d->p, d->a, d->b, d->c, nullptr);
    OPENSSL_cleanse(d, sizeof *d);
    (void)VOS_Free(d);
    // With d null, a second modp_free on this group is refused instead of freeing twice.
    ClearPointers(g);
    return 0;
}

group *modp_clone(group *fresh, const group *row) {
    *fresh = *row;
    // The struct copy above has left fresh->d pointing at the row's own numbers. It must be
    // replaced before fresh may go to modp_free, which would otherwise destroy the table's prime.
    auto *d = static_cast<modp_group *>(VOS_Malloc(IKE_MEM_MID, sizeof(modp_group)));
    if (d == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Clone modp failed][reason:malloc failed][line:%d]", __LINE__);
        (void)VOS_Free(fresh);
        return nullptr;
    }
    std::memset(d, 0, sizeof *d);
    // The generator and prime are copied, while a, b and c start at zero, so no private value
    // passes from one group to another.
    mpz_init_set(d->gen, row->d->gen);
    mpz_init_set(d->p, row->d->p);
    mpz_init(d->a);
    mpz_init(d->b);
    mpz_init(d->c);
    fresh->d = d;
    PointAtNumbers(fresh);
    return fresh;
}

uint32_t modp_getlen(group *g) {
    if (g == nullptr || g->d == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get modp length failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    // Public values and secrets have the length of the prime: a 1024-bit prime gives (1024 + 7) /
    // 8 = 128 bytes.
    return mpz_sizeinoctets(g->d->p);
}

void modp_getraw(group *g, mpz_srcptr v, uint8_t *buf) {
    if (g == nullptr || g->d == nullptr || v == nullptr || buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get modp raw failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // buf must have room for modp_getlen bytes; shorter values get leading zeros.
    mpz_getraw(buf, v, modp_getlen(g));
}

int modp_setraw(group *g, mpz_ptr v, const uint8_t *bytes, uint32_t len) {
    if (g == nullptr || v == nullptr || (bytes == nullptr && len != 0)) {
        DDM_LOG(kIke, kError, "[%lu][Set modp raw failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    // The value is not compared with the prime here; dh_create_shared does that for the peer's
    // value.
    mpz_setraw(v, bytes, len);
    return 0;
}

// getlen bytes from the random source, four per 32-bit value, low byte first.
int modp_setrandom(group *g, mpz_ptr v) {
    if (g == nullptr || g->d == nullptr || v == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Set modp random failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    const uint32_t n = modp_getlen(g);
    mpz_set_ui(v, 0);
    uint32_t word = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 4 == 0) {
            word = sysdep_random();
        }
        // Each byte is appended at the low end, so a first word of 0x04030201 makes the number
        // begin 01 02 03 04. The result is not reduced and may exceed the prime, which an exponent
        // may do.
        mpz_mul_2exp(v, v, 8);
        mpz_add_ui(v, v, word & 0xFF);
        word >>= 8;
    }
    return 0;
}

int modp_operation(group *g, mpz_ptr result, mpz_srcptr base, mpz_srcptr exponent) {
    if (g == nullptr || g->d == nullptr || result == nullptr || base == nullptr ||
        exponent == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Operation modp failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    // The constant-time exponentiation needs a positive exponent; a private
    // value of 0 also means the random source gave nothing.
    if (mpz_sgn(exponent) <= 0) {
        DDM_LOG(kIke, kError, "[%lu][Operation modp failed][reason:invalid exponent]");
        return -1;
    }
    // Without the semaphore from group_init this fails at once; otherwise it waits its turn.
    // Nothing between here and the release may return early, or later callers would wait without
    // end.
    if (!g_smma_made || VOS_Sm_P(g_smma, kSmmaWait, 0) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Operation modp failed][reason:take SMMA failed]");
        return -1;
    }
    mpz_powm_sec(result, base, exponent, g->d->p);
    (void)VOS_Sm_V(g_smma);
    return 0;
}

// The DH calls use the function pointers and d without further checks, so they test them here
// first.
bool Usable(group *g) {
    return g != nullptr && g->d != nullptr && g->getlen != nullptr && g->getraw != nullptr &&
           g->setraw != nullptr && g->setrandom != nullptr && g->operation != nullptr;
}

}  // namespace

uint32_t mpz_sizeinoctets(mpz_srcptr v) {
    // Rounds up to whole bytes, so 9 bits need 2. GMP reports one digit for zero, which therefore
    // counts as 1 byte.
    return static_cast<uint32_t>((mpz_sizeinbase(v, 2) + 7) / 8);
}

void mpz_getraw(uint8_t *buf, mpz_srcptr v, uint32_t len) {
    // mpz_export writes no leading zeros and as many bytes as the value needs, whatever len is, so
    // it goes to a buffer sized for the value first.
    const size_t need = (mpz_sizeinbase(v, 2) + 7) / 8;
    auto *tmp = static_cast<uint8_t *>(std::malloc(need + 1));
    if (tmp == nullptr) {
        std::memset(buf, 0, len);
        return;
    }
    size_t count = 0;
    (void)mpz_export(tmp, &count, 1, 1, 1, 0, v);  // nothing written for 0
    std::memset(buf, 0, len);
    // The value is right-aligned: 3 bytes into a len of 5 get two zeros in front. A value that is
    // too long keeps its low end, so of 6 bytes into 4 the first two are dropped.
    if (count <= len) {
        std::memcpy(buf + (len - count), tmp, count);
    } else {
        std::memcpy(buf, tmp + (count - len), len);
    }
    // The temporary may have held a shared secret.
    OPENSSL_cleanse(tmp, need + 1);
    std::free(tmp);
}

void mpz_setraw(mpz_ptr v, const uint8_t *bytes, uint32_t len) {
    // Handled apart so that bytes may be null when len is 0; otherwise the bytes are read most
    // significant first.
    if (len == 0) {
        mpz_set_ui(v, 0);
        return;
    }
    mpz_import(v, len, 1, 1, 1, 0, bytes);
}

int group_init() {
    // Has to precede modp_init below, which makes the first numbers here.
    InstallWipingAllocator();
    if (!g_smma_made) {
        if (VOS_Sm_Create("SMMA", 1, 2, &g_smma) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Init group failed][reason:create SMMA failed]");
            return -1;
        }
        g_smma_made = true;
    }
    int rc = 0;
    // A row that fails sets rc and the loop goes on, so the other groups stay usable even when -1
    // is returned.
    for (int i = static_cast<int>(IKE_GROUP_NUM) - 1; i >= 0; --i) {
        group &row = groups[i];
        if (row.type == GROUP_EC2N) {
            continue;
        }
        if (row.type != GROUP_MODP) {
            DDM_LOG(kIke, kError,
                    "[%lu][Init group failed][reason:unknown group type %d at index %d]",
                    static_cast<int>(row.type), i);
            continue;
        }
        if (row.d != nullptr) {
            continue;  // prepared by an earlier start
        }
        const oakley_modp *desc = nullptr;
        // Matched by id, as the two tables have different positions: group 5 is groups[4] but
        // oakley_modp_desc[2].
        for (const oakley_modp &m : oakley_modp_desc) {
            if (m.id == row.id) {
                desc = &m;
            }
        }
        if (desc == nullptr || modp_init(&row, *desc) != 0) {
            rc = -1;
            continue;
        }
        gp_groups[i] = &row;
    }
    return rc;
}

// Leaves the rows with a null d, so group_get fails until group_init prepares them again. Clones
// already handed out own their numbers and are not affected.
void modp_groups_free() {
    for (group *&row : gp_groups) {
        if (row != nullptr && row->d != nullptr) {
            (void)modp_free(row);
        }
        row = nullptr;
    }
}

// Removes the semaphore alone; after it modp_operation fails until the next group_init.
void group_destroy() {
    if (g_smma_made) {
        (void)VOS_Sm_Delete(g_smma);
        g_smma_made = false;
    }
}

group *group_get(uint32_t id) {
    // An id out of range returns null without a log line, while ids 3 and 4 are in range but are
    // logged and refused below.
    if (id < 1 || id > IKE_GROUP_NUM) {
        return nullptr;
    }
    const group &row = groups[id - 1];
    if (row.type != GROUP_MODP) {
        DDM_LOG(kIke, kError, "[%lu][Get group failed][reason:unknown group type %d]",
                static_cast<int>(row.type));
        return nullptr;
    }
    auto *fresh = static_cast<group *>(VOS_Malloc(IKE_MEM_MID, sizeof(group)));
    if (fresh == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get group failed][reason:malloc failed][line:%d]", __LINE__);
        return nullptr;
    }
    // Tested before the clone, which reads the row's numbers through d.
    if (row.d == nullptr) {  // group_init has not prepared it
        (void)VOS_Free(fresh);
        DDM_LOG(kIke, kError, "[%lu][Get group failed][reason:modp clone failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    // On failure modp_clone has already freed fresh, so freeing it here would be a second free.
    if (modp_clone(fresh, &row) == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get group failed][reason:modp clone failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Get group][returning %p of group %d]", static_cast<void *>(fresh),
            static_cast<int>(id));
    // The caller owns the clone and ends it with group_free.
    return fresh;
}

void group_free(group *g) {
    if (g == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Free group failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    if (g->type == GROUP_MODP) {
        (void)modp_free(g);
    } else {
        DDM_LOG(kIke, kError, "[%lu][Free group failed][reason:unknown group type %d]",
                static_cast<int>(g->type));
    }
    // Runs for an unknown type as well, so g is gone after this call whatever its type.
    OPENSSL_cleanse(g, sizeof *g);
    (void)VOS_Free(g);
}

uint32_t dh_getlen(group *g) {
    if (g == nullptr || g->getlen == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Get DH length failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    // Gives the exact length that dh_create_exchange and dh_create_shared demand of their buffers.
    return g->getlen(g);
}

int dh_create_exchange(group *g, uint8_t *buf, uint32_t len) {
    if (!Usable(g) || buf == nullptr || len != g->getlen(g)) {
        DDM_LOG(kIke, kError, "[%lu][Create DH group failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    // c becomes the private value and a = gen^c mod p the public one. c stays in the group, so the
    // same group must be passed to dh_create_shared.
    if (g->setrandom(g, g->c) != 0 || g->operation(g, g->a, g->gen, g->c) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Create DH group failed][reason:no private value]");
        // With c back at zero, a later dh_create_shared is refused by the exponent check in
        // modp_operation.
        mpz_set_ui(g->c, 0);
        return -1;
    }
    g->getraw(g, g->a, buf);
    return 0;
}

int dh_create_shared(group *g, uint8_t *secret, uint32_t secret_len, const uint8_t *exchange,
                     uint32_t exchange_len) {
    if (!Usable(g) || secret == nullptr || exchange == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Create DH shared failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    const uint32_t len = g->getlen(g);
    // Both lengths must match exactly, so a peer must send its leading zero bytes too.
    if (exchange_len != len || secret_len != len) {
        DDM_LOG(kIke, kError,
                "[%lu][Create DH shared failed][reason:peer value of %u bytes, %u expected]",
                exchange_len, len);
        return -1;
    }
    if (g->setraw(g, g->b, exchange, len) != 0) {
        return -1;
    }
    // 0, 1 and p - 1 (and anything not below p) would give a secret an
    // attacker knows in advance (RFC 2631 2.1.5, RFC 6989 2.1).
    mpz_t limit;
    mpz_init(limit);
    // With p = 23 the limit is 22, so peer values 2 to 21 pass. The test must come before the
    // exponentiation, which uses b as its base.
    mpz_sub_ui(limit, g->d->p, 1);
    const bool weak = mpz_cmp_ui(g->b, 1) <= 0 || mpz_cmp(g->b, limit) >= 0;
    mpz_clear(limit);
    if (weak) {
        DDM_LOG(kIke, kError, "[%lu][Create DH shared failed][reason:invalid peer value]");
        return -1;
    }
    // Computes b^c mod p into a, replacing our public value, which dh_create_exchange has already
    // written out. If that call never ran, c is zero and this fails.
    if (g->operation(g, g->a, g->b, g->c) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Create DH shared failed][reason:operation error]");
        return -1;
    }
    g->getraw(g, g->a, secret);
    return 0;
}

}  // namespace ike
