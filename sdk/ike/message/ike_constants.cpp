/*
 * Tables that pair the numbers of ISAKMP, IKE and IPsec negotiation with names, for lookup in
 * either direction. constant_lookup and constant_value scan a table from the top to the row whose
 * name is null and take the first match, so row order decides between duplicates. A value of 0
 * does not end a table: several begin with a real row for 0. Range bounds such as RESERVED_MIN are
 * ordinary rows, so a number between two bounds has no name.
 */
#include "sdk/ike/message/ike_constants.h"

namespace ike {

// Two rows share the value 14, so a lookup by number gives ATTRIBUTE, while the name SEQNO still
// resolves to 14. NAT_D and NAT_OA each have two numbers: 20 and 130 both print as NAT_D, but the
// name NAT_D resolves to 20, the earlier row.
const constant_map isakmp_payload_cst[] = {
    {0, "NONE", nullptr},          {1, "SA", nullptr},       {2, "PROPOSAL", nullptr},
    {3, "TRANSFORM", nullptr},     {4, "KEY_EXCH", nullptr}, {5, "ID", nullptr},
    {6, "CERT", nullptr},          {7, "CERT_REQ", nullptr}, {8, "HASH", nullptr},
    {9, "SIG", nullptr},           {10, "NONCE", nullptr},   {11, "NOTIFY", nullptr},
    {12, "DELETE", nullptr},       {13, "VENDOR", nullptr},  {14, "ATTRIBUTE", nullptr},
    {14, "SEQNO", nullptr},        {15, "SPILIST", nullptr}, {16, "RESERVED_MIN", nullptr},
    {20, "NAT_D", nullptr},        {21, "NAT_OA", nullptr},  {127, "RESERVED_MAX", nullptr},
    {128, "PRIVATE_MIN", nullptr}, {130, "NAT_D", nullptr},  {131, "NAT_OA", nullptr},
    {255, "PRIVATE_MAX", nullptr}, {0, nullptr, nullptr},
};

// The value 32 is DOI_MIN here and QUICK_MODE in ike_exch_cst. In a list given to
// constant_name_maps, the map that comes first decides which name is shown.
const constant_map isakmp_exch_cst[] = {
    {0, "NONE", nullptr},      {1, "BASE", nullptr},       {2, "ID_PROT", nullptr},
    {3, "AUTH_ONLY", nullptr}, {4, "AGGRESSIVE", nullptr}, {5, "INFO", nullptr},
    {6, "ATTRIBUTE", nullptr}, {7, "FUTURE_MIN", nullptr}, {31, "FUTURE_MAX", nullptr},
    {32, "DOI_MIN", nullptr},  {255, "DOI_MAX", nullptr},  {0, nullptr, nullptr},
};

const constant_map ike_exch_cst[] = {
    {32, "QUICK_MODE", nullptr},
    {33, "NEW_GROUP_MODE", nullptr},
    {251, "HEARTBEAT_MODE", nullptr},
    {0, nullptr, nullptr},
};

// Each value is a single bit, as the FIELD_MASK rendering looks up one bit at a time. A flags byte
// of 5 renders as "[ ENC AUTH_ONLY ]"; a row for a combined value would not be found that way.
const constant_map isakmp_flags_cst[] = {
    {1, "ENC", nullptr},
    {2, "COMMIT", nullptr},
    {4, "AUTH_ONLY", nullptr},
    {0, nullptr, nullptr},
};

const constant_map isakmp_certenc_cst[] = {
    {0, "NONE", nullptr},
    {1, "PKCS", nullptr},
    {2, "PGP", nullptr},
    {3, "DNS", nullptr},
    {4, "X509_SIG", nullptr},
    {5, "X509_KE", nullptr},
    {6, "KERBEROS", nullptr},
    {7, "CRL", nullptr},
    {8, "ARL", nullptr},
    {9, "SPKI", nullptr},
    {10, "X509_ATTR", nullptr},
    {11, "RESERVED_MIN", nullptr},
    {255, "RESERVED_MAX", nullptr},
    {0, nullptr, nullptr},
};

// Values below 16384 are errors and those from 16384 up are status messages. Only exact numbers
// match: 8191 gives RESERVED_MAX, but 100 has no row and is shown as "<Unknown 100>".
const constant_map isakmp_notify_cst[] = {
    {1, "INVALID_PAYLOAD_TYPE", nullptr},
    {2, "DOI_NOT_SUPPORTED", nullptr},
    {3, "SITUATION_NOT_SUPPORTED", nullptr},
    {4, "INVALID_COOKIE", nullptr},
    {5, "INVALID_MAJOR_VERSION", nullptr},
    {6, "INVALID_MINOR_VERSION", nullptr},
    {7, "INVALID_EXCHANGE_TYPE", nullptr},
    {8, "INVALID_FLAGS", nullptr},
    {9, "INVALID_MESSAGE_ID", nullptr},
    {10, "INVALID_PROTOCOL_ID", nullptr},
    {11, "INVALID_SPI", nullptr},
    {12, "INVALID_TRANSFORM_ID", nullptr},
    {13, "ATTRIBUTES_NOT_SUPPORTED", nullptr},
    {14, "NO_PROPOSAL_CHOSEN", nullptr},
    {15, "BAD_PROPOSAL_SYNTAX", nullptr},
    {16, "PAYLOAD_MALFORMED", nullptr},
    {17, "INVALID_KEY_INFORMATION", nullptr},
    {18, "INVALID_ID_INFORMATION", nullptr},
    {19, "INVALID_CERT_ENCODING", nullptr},
    {20, "INVALID_CERTIFICATE", nullptr},
    {21, "CERT_TYPE_UNSUPPORTED", nullptr},
    {22, "INVALID_CERT_AUTHORITY", nullptr},
    {23, "INVALID_HASH_INFORMATION", nullptr},
    {24, "AUTHENTICATION_FAILED", nullptr},
    {25, "INVALID_SIGNATURE", nullptr},
    {26, "ADDRESS_NOTIFICATION", nullptr},
    {27, "NOTIFY_SA_LIFETIME", nullptr},
    {28, "CERTIFICATE_UNAVAILABLE", nullptr},
    {29, "UNSUPPORTED_EXCHANGE_TYPE", nullptr},
    {30, "UNEQUAL_PAYLOAD_LENGTHS", nullptr},
    {31, "RESERVED_MIN", nullptr},
    {8191, "RESERVED_MAX", nullptr},
    {8192, "PRIVATE_MIN", nullptr},
    {16383, "PRIVATE_MAX", nullptr},
    {16384, "STATUS_CONNECTED", nullptr},
    {16385, "STATUS_RESERVED1_MIN", nullptr},
    {24575, "STATUS_RESERVED1_MAX", nullptr},
    {24576, "STATUS_DOI_MIN", nullptr},
    {32767, "STATUS_DOI_MAX", nullptr},
    {32768, "STATUS_PRIVATE_MIN", nullptr},
    {40959, "STATUS_PRIVATE_MAX", nullptr},
    {40960, "STATUS_RESERVED2_MIN", nullptr},
    {65535, "STATUS_RESERVED2_MAX", nullptr},
    {0, nullptr, nullptr},
};

// These numbers fall inside status ranges of isakmp_notify_cst, and 24576 is in both tables:
// RESPONDER_LIFETIME here, STATUS_DOI_MIN there. To show the IPsec name, this table has to be
// searched first.
const constant_map ipsec_notify_cst[] = {
    {24576, "RESPONDER_LIFETIME", nullptr},
    {24577, "REPLAY_STATUS", nullptr},
    {24578, "INITIAL_CONTACT", nullptr},
    {34793, "STILL_CONNECTED", nullptr},
    {0, nullptr, nullptr},
};

// ISAKMP really has the value 0, which is also what constant_value returns for an unknown name, so
// the two results look the same to a caller.
const constant_map isakmp_doi_cst[] = {{0, "ISAKMP", nullptr}, {0, nullptr, nullptr}};
const constant_map ipsec_doi_cst[] = {{1, "IPSEC", nullptr}, {0, nullptr, nullptr}};

// Covers ISAKMP itself as well as the IPsec protocols. ipsec_proto_cst has the same rows without
// value 1, so a lookup of 1 there returns null.
const constant_map isakmp_proto_cst[] = {
    {1, "ISAKMP", nullptr}, {2, "IPSEC_AH", nullptr}, {3, "IPSEC_ESP", nullptr},
    {4, "IPCOMP", nullptr}, {0, nullptr, nullptr},
};

const constant_map ipsec_proto_cst[] = {
    {2, "IPSEC_AH", nullptr},
    {3, "IPSEC_ESP", nullptr},
    {4, "IPCOMP", nullptr},
    {0, nullptr, nullptr},
};

// Situation values are bits that can be combined, so a whole value such as 3 matches no row and
// has to be split into 1 and 2 first.
const constant_map ipsec_sit_cst[] = {
    {1, "IDENTITY_ONLY", nullptr},
    {2, "SECRECY", nullptr},
    {4, "INTEGRITY", nullptr},
    {0, nullptr, nullptr},
};

// These are the cipher numbers of the IKE encryption attribute, reached through row 1 of
// ike_attr_cst. They are not contiguous, so the table must be searched by value and not indexed.
const constant_map ike_encrypt_cst[] = {
    {1, "DES_CBC", nullptr},         {2, "IDEA_CBC", nullptr},  {3, "BLOWFISH_CBC", nullptr},
    {4, "RC5_R16_B64_CBC", nullptr}, {5, "3DES_CBC", nullptr},  {6, "CAST_CBC", nullptr},
    {7, "AES_CBC", nullptr},         {128, "ZVC_CBC", nullptr}, {0, nullptr, nullptr},
};

// There is no row for 5. The numbers also differ from ipsec_auth_cst: SHA256 is 4 here, while
// HMAC_SHA2_256 is 5 there, so a value must not be carried from one table to the other.
const constant_map ike_hash_cst[] = {
    {1, "MD5", nullptr},    {2, "SHA", nullptr},    {3, "TIGER", nullptr},
    {4, "SHA256", nullptr}, {6, "SHA512", nullptr}, {0, nullptr, nullptr},
};

const constant_map ike_auth_cst[] = {
    {1, "PRE_SHARED", nullptr}, {2, "DSS", nullptr},         {3, "RSA_SIG", nullptr},
    {4, "RSA_ENC", nullptr},    {5, "RSA_ENC_REV", nullptr}, {0, nullptr, nullptr},
};

// Names stop at group 5; a higher group number is rendered as unknown.
const constant_map ike_group_desc_cst[] = {
    {1, "MODP_768", nullptr}, {2, "MODP_1024", nullptr}, {3, "EC2N_155", nullptr},
    {4, "EC2N_185", nullptr}, {5, "MODP_1536", nullptr}, {0, nullptr, nullptr},
};

const constant_map ike_group_cst[] = {
    {1, "MODP", nullptr},
    {2, "ECP", nullptr},
    {3, "EC2N", nullptr},
    {0, nullptr, nullptr},
};

// Same rows as ipsec_duration_cst, but this is the table that ike_attr_cst links to for LIFE_TYPE.
const constant_map ike_duration_cst[] = {
    {1, "SECONDS", nullptr}, {2, "KILOBYTES", nullptr}, {0, nullptr, nullptr}};
const constant_map ipsec_duration_cst[] = {
    {1, "SECONDS", nullptr}, {2, "KILOBYTES", nullptr}, {0, nullptr, nullptr}};

// Holds just the end row, so every lookup finds nothing, yet the PRF row of ike_attr_cst still has
// a valid map to link to.
const constant_map ike_prf_cst[] = {{0, nullptr, nullptr}};

// The third column links an attribute to the map that names its values: attribute 1 with value 5
// leads to ike_encrypt_cst and 3DES_CBC. A null link means the value has no names, as with
// LIFE_DURATION. The lookup functions do not follow the link; code that wants it must read the row
// itself.
const constant_map ike_attr_cst[] = {
    {1, "ENCRYPTION_ALGORITHM", ike_encrypt_cst},
    {2, "HASH_ALGORITHM", ike_hash_cst},
    {3, "AUTHENTICATION_METHOD", ike_auth_cst},
    {4, "GROUP_DESCRIPTION", ike_group_desc_cst},
    {5, "GROUP_TYPE", ike_group_cst},
    {6, "GROUP_PRIME", nullptr},
    {7, "GROUP_GENERATOR_1", nullptr},
    {8, "GROUP_GENERATOR_2", nullptr},
    {9, "GROUP_CURVE_A", nullptr},
    {10, "GROUP_CURVE_B", nullptr},
    {11, "LIFE_TYPE", ike_duration_cst},
    {12, "LIFE_DURATION", nullptr},
    {13, "PRF", ike_prf_cst},
    {14, "KEY_LENGTH", nullptr},
    {15, "FIELD_SIZE", nullptr},
    {16, "GROUP_ORDER", nullptr},
    {0, nullptr, nullptr},
};

// Numbered independently of ike_attr_cst: KEY_LENGTH is 6 here and 14 there. No row has a link, so
// value maps such as ipsec_encap_cst and ipsec_auth_cst cannot be reached from this table.
const constant_map ipsec_attr_cst[] = {
    {1, "SA_LIFE_TYPE", nullptr},
    {2, "SA_LIFE_DURATION", nullptr},
    {3, "GROUP_DESCRIPTION", nullptr},
    {4, "ENCAPSULATION_MODE", nullptr},
    {5, "AUTHENTICATION_ALGORITHM", nullptr},
    {6, "KEY_LENGTH", nullptr},
    {7, "KEY_ROUNDS", nullptr},
    {8, "COMPRESS_DICTIONARY_SIZE", nullptr},
    {9, "COMPRESS_PRIVATE_ALGORITHM", nullptr},
    {0, nullptr, nullptr},
};

// The UDP modes appear twice, under 3 and 4 and under 61443 and 61444 (0xF003 and 0xF004, in the
// private-use range). Both numbers print the same name, but a lookup by name yields 3 or 4, so the
// high values must be given as numbers.
const constant_map ipsec_encap_cst[] = {
    {1, "TUNNEL", nullptr},
    {2, "TRANSPORT", nullptr},
    {3, "UDP_TUNNEL_ENCASULATE", nullptr},
    {4, "UDP_TRANSPORT_ENCASULATE", nullptr},
    {61443, "UDP_TUNNEL_ENCASULATE", nullptr},
    {61444, "UDP_TRANSPORT_ENCASULATE", nullptr},
    {0, nullptr, nullptr},
};

// Value 6 has no row, so it is shown as unknown between the two SHA2 entries.
const constant_map ipsec_auth_cst[] = {
    {1, "HMAC_MD5", nullptr}, {2, "HMAC_SHA", nullptr},      {3, "DES_MAC", nullptr},
    {4, "KPDK", nullptr},     {5, "HMAC_SHA2_256", nullptr}, {7, "HMAC_SHA2_512", nullptr},
    {0, nullptr, nullptr},
};

const constant_map ipsec_id_cst[] = {
    {1, "IPV4_ADDR", nullptr},        {2, "FQDN", nullptr},       {3, "USER_FQDN", nullptr},
    {4, "IPV4_ADDR_SUBNET", nullptr}, {5, "IPV6_ADDR", nullptr},  {6, "IPV6_ADDR_SUBNET", nullptr},
    {7, "IPV4_RANGE", nullptr},       {8, "IPV6_RANGE", nullptr}, {9, "DER_ASN1_DN", nullptr},
    {10, "DER_ASN1_GN", nullptr},     {11, "KEY_ID", nullptr},    {0, nullptr, nullptr},
};

// Script steps are negative; stored as their 64-bit two's complement.
const constant_map exchange_script_cst[] = {
    {static_cast<uint64_t>(-1), "AUTH", nullptr},
    {static_cast<uint64_t>(-2), "INFO", nullptr},
    {static_cast<uint64_t>(-3), "SWITCH", nullptr},
    {static_cast<uint64_t>(-4), "END", nullptr},
    {0, nullptr, nullptr},
};

}  // namespace ike
