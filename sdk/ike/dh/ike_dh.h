// Diffie-Hellman over the MODP groups of RFC 2409 (groups 1 and 2) and RFC
// 3526 (group 5), on GMP. group_init prepares template rows once; each
// exchange takes its own working copy (group_get) with its own numbers: the
// generator, the prime, and the work values a (public value, later the
// shared secret), b (the peer's value) and c (the private value). Only the
// modular exponentiation is serialised, by the "SMMA" semaphore.
//
// The private exponentiation runs in constant time (mpz_powm_sec), and every
// number the group frees is wiped first: GMP's memory functions are replaced
// by ones that clear a block before returning it.
#pragma once

#include <gmp.h>

#include <cstdint>

namespace ike {

enum group_type : uint64_t {
    GROUP_MODP = 0,
    GROUP_EC2N = 3,  // elliptic-curve rows of the table: not implemented
};

// A MODP group description.
struct oakley_modp {
    uint64_t id;
    uint64_t bits;  // key bits the group provides
    const char *prime;
    const char *gen;
};

// The group's numbers, in this order.
struct modp_group {
    mpz_t gen;
    mpz_t p;
    mpz_t a;
    mpz_t b;
    mpz_t c;
};

struct group {
    uint64_t type;
    uint64_t id;
    uint64_t bits;
    modp_group *d;
    mpz_ptr a;
    mpz_ptr b;
    mpz_ptr c;
    mpz_ptr gen;
    uint32_t (*getlen)(group *g);
    void (*getraw)(group *g, mpz_srcptr v, uint8_t *buf);
    int (*setraw)(group *g, mpz_ptr v, const uint8_t *bytes, uint32_t len);
    int (*setrandom)(group *g, mpz_ptr v);
    int (*operation)(group *g, mpz_ptr result, mpz_srcptr base, mpz_srcptr exponent);
};

inline constexpr uint32_t IKE_GROUP_NUM = 5;

// Creates "SMMA" and prepares the MODP rows: 0, or -1 when the semaphore or
// a row could not be had.
int group_init();
// Frees the template rows; group_destroy deletes the semaphore.
void modp_groups_free();
void group_destroy();

// A working copy of group id for one exchange, or null: ids outside 1..5
// at once, 3 and 4 (elliptic-curve rows) with a log line.
group *group_get(uint32_t id);
// Wipes and frees a record from group_get.
void group_free(group *g);

// Byte length of the group's public values: 96, 128 or 192; 0 for null.
uint32_t dh_getlen(group *g);
// Makes a new private value and writes the public value g^c mod p,
// big-endian in exactly dh_getlen bytes. len must be that length. 0 or -1.
int dh_create_exchange(group *g, uint8_t *buf, uint32_t len);
// Takes the peer's public value (exactly dh_getlen bytes, 1 < value < p - 1)
// and writes the shared secret, big-endian in exactly dh_getlen bytes (a
// secret with leading zero bytes keeps them). 0 or -1.
int dh_create_shared(group *g, uint8_t *secret, uint32_t secret_len, const uint8_t *exchange,
                     uint32_t exchange_len);

// Number glue.
uint32_t mpz_sizeinoctets(mpz_srcptr v);
// len bytes, big-endian; a longer value is cut to its low bytes.
void mpz_getraw(uint8_t *buf, mpz_srcptr v, uint32_t len);
void mpz_setraw(mpz_ptr v, const uint8_t *bytes, uint32_t len);

}  // namespace ike
