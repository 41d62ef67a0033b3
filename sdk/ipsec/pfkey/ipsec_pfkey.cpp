/*
 * Turns key-management requests into changes of the data plane's SA database and of its active
 * inbound and outbound pair. pfkey_dispatch picks the handler by message type. Add, delete, group
 * and fill find their SAs by SPI, destination and protocol, and each handler takes the data-plane
 * lock before it touches an SA, g_stTdbEntry or g_stCryptoMap. The usual order is add, then an
 * optional group, then fill, because group and fill work only on SAs that an add has already
 * stored. The crypto-map request goes the other way and builds a policy reply from the configured
 * proposal.
 */
#include "sdk/ipsec/pfkey/ipsec_pfkey.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/sadb/ipsec_lock.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

namespace {

constexpr uint32_t kSaMid = 0x2010000;
constexpr uint8_t kAfInet = 2;  // the BSD socket address's family byte

// The SPI as the log lines show it: as carried in the extension.
unsigned Spi(const IKE_PFKEY_SA_EXT_S *ext) {
    return ext->uiSpi;
}

// The result starts as zero because import_address may copy fewer than 16 bytes, or none at all.
// Whatever it leaves out is then zero in the lookup key instead of stack garbage.
ipsec_addr AddrOf(const IKE_PFKEY_ADDR_S *a) {
    ipsec_addr out{};
    (void)import_address(&out, a);
    return out;
}

// The caller must hold the data-plane lock, and for as long as it uses the returned pointer, since
// a delete could free the SA otherwise. Old and new variants of ESP map to the same protocol, so
// they share one key space here; the same goes for AH.
tdb *Find(uint8_t satype, const IKE_PFKEY_SA_EXT_S *ext, const IKE_PFKEY_ADDR_S *dst) {
    const ipsec_addr key = AddrOf(dst);
    return gettdb(ext->uiSpi, &key, IPSEC_SaTypeToProto(satype));
}

// The active pair names its SAs by value, not by pointer, so a match needs all three fields. An
// SPI alone is not enough: the same number may be in use for another destination or protocol.
bool HalfIs(const TdbHalf &half, const tdb *sa) {
    return half.ulSpi == sa->uiSpi && half.ucProto == sa->ucProto && half.ulDst == sa->stDst.uiAddr;
}

// Imports the lifetimes and keys of an add into sa and info; false when a
// field is refused.
bool ImportRest(tdb *sa, ipsec_init_info *info, const IKE_PFKEY_LIFETIME_S *hard,
                const IKE_PFKEY_LIFETIME_S *soft, const IKE_PFKEY_KEY_S *auth_key,
                const IKE_PFKEY_KEY_S *enc_key) {
    // Needs the SPI, protocol and destination already set in sa, because import_lifetime copies
    // them into the expiry entry. A null argument means the request has no such part. Requests
    // through pfkey_dispatch always pass non-null pointers, so there an absent lifetime shows as
    // zero values, which switch the byte and add-time limits off.
    if (soft != nullptr && import_lifetime(sa, soft, IPSEC_LIFETIME_SOFT) != 0) {
        return false;
    }
    if (hard != nullptr && import_lifetime(sa, hard, IPSEC_LIFETIME_HARD) != 0) {
        return false;
    }
    // The key bytes follow their headers in the request.
    if (auth_key != nullptr &&
        import_key(info, auth_key, reinterpret_cast<const uint8_t *>(auth_key + 1),
                   IPSEC_PFKEY_AUTH_KEY_MAX, IPSEC_KEY_AUTH) != 0) {
        return false;
    }
    if (enc_key != nullptr &&
        import_key(info, enc_key, reinterpret_cast<const uint8_t *>(enc_key + 1),
                   IPSEC_PFKEY_ENC_KEY_MAX, IPSEC_KEY_ENC) != 0) {
        return false;
    }
    return true;
}

// Maps an SA type; false for the unsupported ones.
bool SaTypeToXform(uint8_t satype, uint8_t *proto, uint16_t *xform) {
    switch (satype) {
        case IPSEC_SATYPE_AH:
            *proto = IPSEC_PROTO_AH;
            *xform = XF_NEW_AH;
            return true;
        case IPSEC_SATYPE_ESP:
            *proto = IPSEC_PROTO_ESP;
            *xform = XF_NEW_ESP;
            return true;
        case IPSEC_SATYPE_AH_OLD:
            *proto = IPSEC_PROTO_AH;
            *xform = XF_OLD_AH;
            return true;
        case IPSEC_SATYPE_ESP_OLD:
            *proto = IPSEC_PROTO_ESP;
            *xform = XF_OLD_ESP;
            return true;
        case IPSEC_SATYPE_IPIP:
            *proto = IPSEC_PROTO_IPIP;
            *xform = XF_IP4;
            return true;
        default:
            return false;
    }
}

// Runs under the caller's lock, so the duplicate check and the final puttdb are one step to other
// threads. The SA is built in private memory and stored only when complete; every earlier exit
// releases it and leaves the database as it was.
uint32_t AddLocked(uint8_t satype, const IKE_PFKEY_SA_EXT_S *ext, const IKE_PFKEY_LIFETIME_S *hard,
                   const IKE_PFKEY_LIFETIME_S *soft, const IKE_PFKEY_ADDR_S *src,
                   const IKE_PFKEY_ADDR_S *dst, const IKE_PFKEY_KEY_S *auth_key,
                   const IKE_PFKEY_KEY_S *enc_key) {
    // A duplicate is refused, not replaced: to change an SA the caller deletes it first and adds
    // it again.
    if (Find(satype, ext, dst) != nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Add tdb failed][reason:SPI %u already exist]", Spi(ext));
        return 1;
    }
    if (ext->ucState != IPSEC_PFKEY_SASTATE_MATURE) {
        DDM_LOG(kIpsec, kError, "[%lu][Add tdb failed][reason:TDB state not mature,SPI is %u]",
                Spi(ext));
        return 1;
    }
    auto *sa = static_cast<tdb *>(VOS_Malloc(kSaMid, sizeof(tdb)));
    if (sa == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Add tdb failed][reason:malloc failed][line:%d]", __LINE__);
        return 1;
    }
    // The zero fill matters beyond tidiness: import_sa and import_lifetime OR bits into ulFlags,
    // import_address may leave bytes untouched, and the bundle links must start as null.
    std::memset(sa, 0, sizeof *sa);
    uint16_t xform = 0;
    if (!SaTypeToXform(satype, &sa->ucProto, &xform)) {
        DDM_LOG(kIpsec, kError, "[%lu][Add tdb failed][reason:satype %u not supported, SPI is %u]",
                static_cast<unsigned>(satype), Spi(ext));
        (void)VOS_Free(sa);
        return 1;
    }
    ipsec_init_info info{};
    (void)import_sa(sa, ext, &info);
    // Only ESP in UDP (RFC 3948) has a way onto the wire here: a plain SA
    // would take traffic and send nothing.
    if ((sa->ulFlags & (TDBF_UDPENCAP_TUNNEL | TDBF_UDPENCAP_TRANSPORT)) == 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Add tdb failed][reason:SA without UDP encapsulation not supported, SPI "
                "is %u]",
                Spi(ext));
        (void)VOS_Free(sa);
        return 1;
    }
    (void)import_address(&sa->stSrc, src);
    (void)import_address(&sa->stDst, dst);
    // Preset to an error so that a refused lifetime or key takes the same clean-up path as a
    // failed tdb_init. From this point a plain VOS_Free no longer suffices, since ImportRest may
    // already have queued expiry entries that refer to this SA.
    int32_t result = IPSEC_EINVAL;
    if (ImportRest(sa, &info, hard, soft, auth_key, enc_key)) {
        result = tdb_init(sa, xform, &info);
    }
    if (result != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Add tdb failed][reason:initial TDB error, SPI is %u]",
                Spi(ext));
        (void)tdb_delete(sa, 0);  // also removes its expiry entries
        return 1;
    }
    // Last on purpose: lookups can find the SA only once its keys and transform are set up.
    puttdb(sa);
    return 0;
}

// The IPsec DOI transform id of a proposal (RFC 2407 section 4.4), or 0.
uint64_t EspCipherId(uint32_t esp, bool with_bit31) {
    static constexpr struct {
        uint32_t bit;
        uint64_t id;
    } kMap[] = {{24, 3}, {25, 7}, {26, 6}, {27, 2}, {28, 13}, {29, 15}, {30, 12}};
    for (const auto &row : kMap) {
        if ((esp >> row.bit) & 1U) {
            return row.id;
        }
    }
    if (with_bit31 && ((esp >> 31) & 1U)) {
        return 249;
    }
    // Bits 16 to 23 are masked out because AuthAlg reads the authentication choice from there. So
    // 0x00020001 is still the null cipher, with AuthAlg giving 2, while 0x00000101 has another bit
    // set and yields 0.
    if ((esp & ~0x00FF0000U) == 1) {
        return 11;  // ESP_NULL
    }
    return 0;
}

// Two neighbouring bits choose the AH transform, with the lower one first: 2 is MD5 and 3 is SHA
// in the IPsec DOI. With low_bit 16, a word of 0x00020000 has only bit 17 set and gives 3.
uint64_t AhId(uint32_t ah, unsigned low_bit) {
    if ((ah >> low_bit) & 1U) {
        return 2;
    }
    if ((ah >> (low_bit + 1)) & 1U) {
        return 3;
    }
    return 0;
}

// Bit 8 takes precedence over bit 9. For bit 9 the IV length decides: 8 bytes give id 1 (DES with
// a 64-bit IV) and 4 bytes give id 9 (32-bit IV). Any other length gives 0, and the proposal is
// refused.
uint64_t DesId(const CryptoMapProposal &p) {
    if ((p.uiEspWord >> 8) & 1U) {
        return 14;
    }
    if ((p.uiEspWord >> 9) & 1U) {
        if (p.usDesIvLen == 8) {
            return 1;
        }
        if (p.usDesIvLen == 4) {
            return 9;
        }
    }
    return 0;
}

// The ordinal matters only for the kinds that combine AH and ESP. Ordinal 1 selects the AH half
// and any other value the ESP half, so kinds 5 and 6, which are filled with ordinal 0, yield their
// ESP transform.
uint64_t TransformId(const CryptoMapProposal &p, uint8_t ordinal) {
    switch (p.usKind) {
        case 0:
            return AhId(p.uiAhWord, 16);
        case 1:
        case 5:
            return ordinal == 1 ? AhId(p.uiAhWord, 16) : EspCipherId(p.uiEspWord, true);
        case 2:
        case 6:
            return ordinal == 1 ? AhId(p.uiAhWord, 24) : DesId(p);
        case 3:
            return AhId(p.uiAhWord, 24);
        case 4:
            return EspCipherId(p.uiEspWord, false);
        case 7:
            return DesId(p);
        default:
            return 0;
    }
}

constexpr uint8_t kNoAuth = 255;

// For the AH kinds the bits tested are the ones TransformId used, so id 2 goes with algorithm 1
// and id 3 with 2. FillProposal has already refused a word with neither bit, so kNoAuth does not
// come out of that branch there. For ESP, 0 means no authentication bit was found.
uint8_t AuthAlg(const CryptoMapProposal &p, uint8_t ordinal) {
    const uint32_t ah = p.uiAhWord;
    const uint32_t esp = p.uiEspWord;
    auto bit = [](uint32_t w, unsigned b) { return ((w >> b) & 1U) != 0; };
    const bool ah_kind = p.usKind == 0 || ((p.usKind == 1 || p.usKind == 5) && ordinal == 1);
    if (ah_kind) {
        return bit(ah, 16) ? 1 : bit(ah, 17) ? 2 : kNoAuth;
    }
    switch (p.usKind) {
        case 1:
        case 5:
            return bit(esp, 16) ? 1 : bit(esp, 17) ? 2 : 0;
        case 4:
            return bit(esp, 16) ? 1 : bit(esp, 17) ? 2 : bit(esp, 19) ? 5 : bit(esp, 21) ? 7 : 0;
        case 7:
            return 0;
        default:
            return kNoAuth;
    }
}

// Only the cipher chosen by bit 30 (id 12, AES) carries a key length, taken from bits 12 to 15.
// For example, 0x40002000 has 2 in that field and gives 256. A 0 stands for no length, either
// because the cipher needs none or because the field holds another value.
uint64_t KeyBits(const CryptoMapProposal &p, uint8_t ordinal) {
    const bool esp_kind = p.usKind == 4 || ((p.usKind == 1 || p.usKind == 5) && ordinal != 1);
    if (!esp_kind || ((p.uiEspWord >> 30) & 1U) == 0) {
        return 0;
    }
    switch ((p.uiEspWord >> 12) & 0xF) {
        case 0:
            return 128;
        case 1:
            return 192;
        case 2:
            return 256;
        default:
            return 0;
    }
}

// Combines one encapsulation bit with one PFS group bit. Encapsulation mode 1 with group 2 gives
// 0x100 | 0x40 = 0x140. Values outside the listed ones add no bit and raise no error.
uint16_t AttributeFlags(const CryptoMapProposal &p, uint8_t pfs) {
    uint16_t flags = p.ucEncapMode == 0 ? 0x4 : p.ucEncapMode == 1 ? 0x100 : 0;
    flags |= pfs == 1 ? 0x1 : pfs == 2 ? 0x40 : pfs == 5 ? 0x800 : 0;
    return flags;
}

// Writes nothing when the transform is unknown. Fields not set here keep the zeros from the
// caller's memset, and usTotalLen is left to the caller, which alone knows how many proposals the
// reply holds.
bool FillProposal(IPSEC_PFKEY_POLICY_S *out, const CryptoMap &map, uint8_t ordinal,
                  uint16_t protocol) {
    const CryptoMapProposal &p = *map.pstProposal;
    const uint64_t id = TransformId(p, ordinal);
    if (id == 0) {
        return false;
    }
    out->stHead.ucProposal = ordinal;
    out->stHead.usProtocol = protocol;
    out->stHead.usTransforms = 1;
    IPSEC_PFKEY_POLICY_XFORM_S &x = out->stXform;
    x.ulTransformId = id;
    x.ucAuth = AuthAlg(p, ordinal);
    x.usFlags = AttributeFlags(p, map.ucPfsGroup);
    x.ulHardKBytes = map.ulLifeKBytes;
    x.ulHardSeconds = map.ulLifeSeconds;
    x.ulKeyBits = KeyBits(p, ordinal);
    return true;
}

}  // namespace

// Has no failure result: an unknown type is looked up as IPIP. An add with such a type is still
// turned away, by SaTypeToXform.
uint8_t IPSEC_SaTypeToProto(uint8_t satype) {
    switch (satype) {
        case IPSEC_SATYPE_AH:
        case IPSEC_SATYPE_AH_OLD:
            return IPSEC_PROTO_AH;
        case IPSEC_SATYPE_ESP:
        case IPSEC_SATYPE_ESP_OLD:
            return IPSEC_PROTO_ESP;
        default:
            return IPSEC_PROTO_IPIP;
    }
}

// Adds flags to those already in sa, so sa must come in zeroed. The encapsulation flags are tested
// in order and only the first match counts: UDP tunnel beats UDP transport, then plain tunnel, and
// transport is the default. The last two set no UDP flag, which is what makes AddLocked refuse the
// SA.
uint32_t import_sa(tdb *sa, const IKE_PFKEY_SA_EXT_S *ext, ipsec_init_info *info) {
    if (sa == nullptr || ext == nullptr || info == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Import sa failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    info->ucEncAlg = ext->ucEncrypt;
    info->ucAuthAlg = ext->ucAuth;
    sa->uiSpi = ext->uiSpi;
    sa->ucReplayWindow = ext->ucReplay;
    if ((ext->ulFlags & IPSEC_PFKEY_FLAG_PFS) != 0) {
        sa->ulFlags |= TDBF_PFS;
    }
    if ((ext->ulFlags & IPSEC_PFKEY_FLAG_UDP_TUNNEL) != 0) {
        sa->ulFlags |= TDBF_UDPENCAP_TUNNEL | TDBF_TUNNELING;
    } else if ((ext->ulFlags & IPSEC_PFKEY_FLAG_UDP_TRANSPORT) != 0) {
        sa->ulFlags |= TDBF_UDPENCAP_TRANSPORT | TDBF_TRANSPORT;
    } else if ((ext->ulFlags & IPSEC_PFKEY_FLAG_TUNNEL) != 0) {
        sa->ulFlags |= TDBF_TUNNELING;
    } else {
        sa->ulFlags |= TDBF_TRANSPORT;
    }
    return 0;
}

uint32_t import_address(ipsec_addr *to, const IKE_PFKEY_ADDR_S *from) {
    if (to == nullptr || from == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Import sa failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // A zero length byte counts as a full 16-byte record if the family is IPv4; with any other
    // family nothing is copied. The length actually used is written back, so the stored address
    // never carries an oversized length byte.
    size_t len = from->ucLen;
    if (len == 0) {
        len = from->ucFamily == kAfInet ? sizeof(ipsec_addr) : 0;
    }
    // The record holds 16 bytes: a longer length byte never reads past it.
    if (len > sizeof(ipsec_addr)) {
        len = sizeof(ipsec_addr);
    }
    std::memcpy(to, from, len);
    to->ucLen = static_cast<uint8_t>(len);
    return 0;
}

// Limits go into sa together with the flag that switches each one on. Byte limits are plain
// counts, while an add time is turned into a moment on the seconds-since-boot clock, which changes
// to the wall clock do not move. The use time is kept as given.
uint32_t import_lifetime(tdb *sa, const IKE_PFKEY_LIFETIME_S *ext, uint32_t kind) {
    if (sa == nullptr || ext == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Import lifetime failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (kind > IPSEC_LIFETIME_CURRENT) {
        DDM_LOG(kIpsec, kError, "[%lu][Import lifetime failed][reason:type %u is invalid]", kind);
        return 1;
    }
    uint32_t seconds = 0;
    uint32_t micro = 0;
    if (IPSC_Tm_BootInSec(&seconds, &micro) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Import lifetime failed][reason:get current time error]");
        return 1;
    }
    const uint64_t now = seconds;
    if (kind == IPSEC_LIFETIME_CURRENT) {
        sa->ulCurBytes = ext->ulBytes;
        sa->ulEstablished = ext->ulAddTime;
        sa->ulFirstUse = ext->ulUseTime;
        return 0;
    }
    const bool hard = kind == IPSEC_LIFETIME_HARD;
    (hard ? sa->ulHardBytes : sa->ulSoftBytes) = ext->ulBytes;
    const uint64_t bytes_flag = hard ? TDBF_BYTES : TDBF_SOFT_BYTES;
    // A zero byte limit clears the flag instead of setting a limit of 0 bytes.
    sa->ulFlags = ext->ulBytes != 0 ? (sa->ulFlags | bytes_flag) : (sa->ulFlags & ~bytes_flag);
    const uint64_t time_flag = hard ? TDBF_TIMER : TDBF_SOFT_TIMER;
    if (ext->ulAddTime != 0) {
        // With the clock at 1000 and an add time of 3600, the limit falls due at 4600.
        const uint64_t when = now + ext->ulAddTime;
        (hard ? sa->ulHardTime : sa->ulSoftTime) = when;
        sa->ulFlags |= time_flag;
        ipsec_expiration *e = get_expiration();
        if (e != nullptr) {
            // The entry holds copies of the SA's destination, SPI and protocol, not a pointer.
            // These fields must therefore be final before the lifetime is imported.
            e->ulSecond = when;
            e->stDst = sa->stDst;
            e->uiSpi = sa->uiSpi;
            e->ucProto = sa->ucProto;
            put_expiration(e);
        }
    } else {
        sa->ulFlags &= ~time_flag;
    }
    (hard ? sa->ulHardFirstUse : sa->ulSoftFirstUse) = ext->ulUseTime;
    if (ext->ulUseTime != 0) {
        sa->ulFlags |= hard ? TDBF_FIRSTUSE : TDBF_SOFT_FIRSTUSE;
    }
    return 0;
}

// The key is not copied: info points into the request, so the request must stay alive and
// unchanged until tdb_init has returned. Bits are rounded down to whole bytes, so 160 bits give
// 20. A length of 0 is accepted here.
uint32_t import_key(ipsec_init_info *info, const IKE_PFKEY_KEY_S *ext, const uint8_t *key,
                    size_t max_len, uint32_t kind) {
    if (info == nullptr || ext == nullptr || key == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Import key failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (kind > IPSEC_KEY_AUTH) {
        DDM_LOG(kIpsec, kError, "[%lu][Import key failed][reason:type %u is invalid]", kind);
        return 1;
    }
    const size_t len = ext->usBits / 8;
    // The key field of the request bounds the key: nothing is read past it.
    if (len > max_len) {
        DDM_LOG(kIpsec, kError, "[%lu][Import key failed][reason:key length %u too long]",
                static_cast<unsigned>(len));
        return 1;
    }
    if (kind == IPSEC_KEY_ENC) {
        info->pucEncKey = key;
        info->usEncKeyLen = static_cast<uint16_t>(len);
    } else {
        info->pucAuthKey = key;
        info->usAuthKeyLen = static_cast<uint16_t>(len);
    }
    return 0;
}

uint32_t pfkey_sadb_add(uint8_t satype, const IKE_PFKEY_SA_EXT_S *sa_ext,
                        const IKE_PFKEY_LIFETIME_S *hard, const IKE_PFKEY_LIFETIME_S *soft,
                        const IKE_PFKEY_ADDR_S *src, const IKE_PFKEY_ADDR_S *dst,
                        const IKE_PFKEY_KEY_S *auth_key, const IKE_PFKEY_KEY_S *enc_key) {
    if (sa_ext == nullptr || src == nullptr || dst == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Add tdb failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][Add tdb][SPI is %u]", Spi(sa_ext));
    // Held until return, so the data path never meets the SA halfway through being added.
    const pelk::ipsec::DataPlaneLock lock;
    return AddLocked(satype, sa_ext, hard, soft, src, dst, auth_key, enc_key);
}

uint32_t pfkey_sadb_delete(uint8_t satype, const IKE_PFKEY_SA_EXT_S *sa_ext,
                           const IKE_PFKEY_ADDR_S * /*src*/, const IKE_PFKEY_ADDR_S *dst) {
    if (sa_ext == nullptr || dst == nullptr) {
        return 1;
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][Delete tdb][SPI is %u]", Spi(sa_ext));
    const pelk::ipsec::DataPlaneLock lock;
    tdb *sa = Find(satype, sa_ext, dst);
    if (sa == nullptr) {
        DDM_LOG(kIpsec, kWarn, "[%lu][Delete tdb][can't find TDB, SPI is %u]", Spi(sa_ext));
        return 1;
    }
    // The halves are compared before tdb_delete, while the SA's fields can still be read. With the
    // outbound half idle, the next packet in IPSec_Output is dropped and starts a new negotiation
    // instead of looking for the deleted SA.
    if (HalfIs(g_stTdbEntry.stOut, sa)) {
        g_stTdbEntry.stOut = TdbHalf{};
        g_stTdbEntry.ucOutState = TDB_ENTRY_IDLE;
    }
    if (HalfIs(g_stTdbEntry.stIn, sa)) {
        g_stTdbEntry.stIn = TdbHalf{};
        g_stTdbEntry.ucInState = TDB_ENTRY_IDLE;
    }
    (void)tdb_delete(sa, (sa_ext->ulFlags & IPSEC_PFKEY_FLAG_DELETE_CHAIN) != 0 ? 1 : 0);
    return 0;
}

uint32_t pfkey_sadb_group_spi(uint8_t satype1, uint8_t satype2, const IKE_PFKEY_SA_EXT_S *sa1,
                              const IKE_PFKEY_SA_EXT_S *sa2, const IKE_PFKEY_ADDR_S *dst1,
                              const IKE_PFKEY_ADDR_S *dst2) {
    if (sa1 == nullptr || sa2 == nullptr || dst1 == nullptr || dst2 == nullptr) {
        return 1;
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][Bind tdb][SPI1 %u,SPI2 %u]", Spi(sa1), Spi(sa2));
    const pelk::ipsec::DataPlaneLock lock;
    tdb *first = Find(satype1, sa1, dst1);
    tdb *second = Find(satype2, sa2, dst2);
    if (first == nullptr || second == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Bind tdb failed][reason:can't find TDB, SPI is %u]",
                first == nullptr ? Spi(sa1) : Spi(sa2));
        return 1;
    }
    // The walk begins at second itself, so grouping an SA with itself is refused, as is a pair
    // where first already follows second on the outbound chain.
    for (const tdb *t = second; t != nullptr; t = t->pstOutNext) {
        if (t == first) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Bind tdb failed][reason:detect TDB-chain cycles, SPI1 %u,SPI2 %u]",
                    Spi(sa1), Spi(sa2));
            return 1;
        }
    }
    // Drops the back links of former partners, so that links stay mutual. If first was grouped
    // with another SA before, that SA would otherwise still lead outbound packets on to first. The
    // check on the back pointer leaves a neighbour alone that has since been linked elsewhere.
    if (first->pstInNext != nullptr && first->pstInNext->pstOutNext == first) {
        first->pstInNext->pstOutNext = nullptr;
    }
    if (second->pstOutNext != nullptr && second->pstOutNext->pstInNext == second) {
        second->pstOutNext->pstInNext = nullptr;
    }
    // The outbound path follows pstOutNext, so second transforms a packet before first does.
    // Second puts on the outer IP header if it is in tunnel mode; clearing the flag on first keeps
    // SendPacketTo from adding another one.
    first->pstInNext = second;
    second->pstOutNext = first;
    first->ulFlags &= ~TDBF_TUNNELING;
    return 0;
}

uint32_t pfkey_sadb_fill_tdbentry(uint8_t satype, const IKE_PFKEY_SA_EXT_S *sa_ext,
                                  const IKE_PFKEY_ADDR_S *dst, uint16_t port1, uint16_t port2) {
    if (sa_ext == nullptr || dst == nullptr) {
        return 1;
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][Fill TdbEntry][SPI is %u]", Spi(sa_ext));
    const pelk::ipsec::DataPlaneLock lock;
    tdb *sa = Find(satype, sa_ext, dst);
    if (sa == nullptr) {
        DDM_LOG(kIpsec, kDebug, "[%lu][Fill TdbEntry failed][reason:can't find TDB, SPI is %u]",
                Spi(sa_ext));
        return 1;
    }
    // The ports go to the direct neighbours as well, since QueueSend reads them from whichever SA
    // the outbound walk starts with. It converts them with ntohs, so they are stored in network
    // byte order as the request gives them. If neither is 4500 or 500, QueueSend drops the packet.
    for (tdb *t : {sa, sa->pstInNext, sa->pstOutNext}) {
        if (t != nullptr) {
            t->ausEncapPort[0] = port1;
            t->ausEncapPort[1] = port2;
        }
    }
    if ((sa_ext->ulFlags & IPSEC_PFKEY_FLAG_INBOUND) != 0) {
        IPSEC_SetTdbEntryInTdb(&g_stTdbEntry, sa);
    } else {
        IPSEC_SetTdbEntryOutTdb(&g_stTdbEntry, sa);
    }
    // The call-back is reported only when both halves are valid, so the first of two fills stays
    // silent. A later fill while both are valid reports again. The pointer is read under the lock,
    // and the call is deferred so that it runs at the lock's release, not inside it.
    IPSEC_COMPLETE_FN complete = g_Interface.pfComplete;
    if (g_stTdbEntry.ucInState == TDB_ENTRY_VALID && g_stTdbEntry.ucOutState == TDB_ENTRY_VALID &&
        complete != nullptr) {
        IPSEC_Defer([complete] { (void)complete(IPSEC_COMPLETE_CODE); });
    }
    return 0;
}

// The reply is allocated here and belongs to the caller. The same pointer is returned and stored
// in *policy, so it must be freed only once. It is null when no proposal is configured, memory
// runs out or a transform is unknown.
IPSEC_PFKEY_POLICY_S *pfkey_sadb_get_cryptomap(IPSEC_PFKEY_POLICY_S **policy) {
    IPSEC_PFKEY_POLICY_S *reply = nullptr;
    {
        const pelk::ipsec::DataPlaneLock lock;  // the map changes at open and close
        // This copies only the outer record: pstProposal still points at shared data, so the lock
        // has to be held until the proposals are filled.
        const CryptoMap map = g_stCryptoMap;
        if (map.pstProposal == nullptr) {
            DDM_LOG(kIpsec, kError, "[%lu][Buid policy failed][reason:invalid parameter][line:%d]",
                    __LINE__);
        } else {
            const uint16_t kind = map.pstProposal->usKind;
            const bool two_room = kind == 1 || kind == 2 || kind == 5 || kind == 6;
            const size_t room = (two_room ? 2 : 1) * sizeof(IPSEC_PFKEY_POLICY_S);
            reply = static_cast<IPSEC_PFKEY_POLICY_S *>(VOS_Malloc(kSaMid, room));
            if (reply == nullptr) {
                DDM_LOG(kIpsec, kError, "[%lu][Buid policy failed][reason:malloc failed][line:%d]",
                        __LINE__);
            } else {
                std::memset(reply, 0, room);
                bool ok = false;
                size_t filled = 0;
                // Kinds 1 and 2 offer AH (protocol 2) as proposal 1 and ESP (protocol 3) as
                // proposal 2, and both must succeed. Kinds 5 and 6 get room for two but fill only
                // the first, as ESP.
                if (kind == 1 || kind == 2) {
                    ok = FillProposal(&reply[0], map, 1, 2) && FillProposal(&reply[1], map, 2, 3);
                    filled = 2;
                } else {
                    ok = FillProposal(&reply[0], map, 0, (kind == 0 || kind == 3) ? 2 : 3);
                    filled = 1;
                }
                if (!ok) {
                    (void)VOS_Free(reply);
                    reply = nullptr;
                } else {
                    // The reader walks what the first head announces: only the
                    // proposals that were filled.
                    reply[0].stHead.usTotalLen =
                        static_cast<uint16_t>(filled * sizeof(IPSEC_PFKEY_POLICY_S) / 8);
                    if (filled == 2) {
                        reply[1].stHead.usTotalLen = reply[0].stHead.usTotalLen;
                    }
                }
            }
        }
    }
    if (policy != nullptr) {
        *policy = reply;
    }
    return reply;
}

// The add, delete, group and fill results are passed on as they are. A crypto-map request returns
// 0 even when no policy could be built, so its caller must test pstPolicy for null. Message types
// not listed, and a random request without a buffer, also return 0 and do nothing.
uint32_t pfkey_dispatch(IKE_PFKEY_MSG_S *req) {
    if (req == nullptr) {
        return 1;
    }
    switch (req->ucMsgType) {
        case IPSEC_PFKEY_ADD:
            return pfkey_sadb_add(req->ucSaType, &req->stSa, &req->stHard, &req->stSoft,
                                  &req->stSrc, &req->stDst, &req->stAuthKey, &req->stEncKey);
        case IPSEC_PFKEY_DELETE:
            return pfkey_sadb_delete(req->ucSaType, &req->stSa, &req->stSrc, &req->stDst);
        case IPSEC_PFKEY_GROUP:
            return pfkey_sadb_group_spi(req->ucSaType, req->ucSaType2, &req->stSa, &req->stSa2,
                                        &req->stDst, &req->stDst2);
        case IPSEC_PFKEY_FILL:
            return pfkey_sadb_fill_tdbentry(req->ucSaType, &req->stSa, &req->stDst, req->usPort1,
                                            req->usPort2);
        case IPSEC_PFKEY_CRYPTOMAP:
            (void)pfkey_sadb_get_cryptomap(&req->pstPolicy);
            return 0;
        case IPSEC_PFKEY_RANDOM:
            // The count is taken as 32 bits, as the random pool counts.
            if (req->pucRandBuf != nullptr) {
                (void)IPSec_GetRandomBytes(req->pucRandBuf,
                                           static_cast<uint32_t>(req->ulRandCount));
            }
            return 0;
        default:
            return 0;
    }
}
