// The ISAKMP, IKE and IPsec DOI constant maps (RFC 2407, 2408, 2409).
#pragma once

#include "sdk/ike/message/ike_field.h"

namespace ike {

// The extern matters: a const array at namespace scope is otherwise local to its source file, so
// the defining file must include these declarations. The arrays have no size here, so readers must
// stop at the row with the null name.
extern const constant_map isakmp_payload_cst[];
extern const constant_map isakmp_exch_cst[];
extern const constant_map ike_exch_cst[];
extern const constant_map isakmp_flags_cst[];
extern const constant_map isakmp_certenc_cst[];
extern const constant_map isakmp_notify_cst[];
extern const constant_map ipsec_notify_cst[];
extern const constant_map isakmp_doi_cst[];
extern const constant_map ipsec_doi_cst[];
extern const constant_map isakmp_proto_cst[];
extern const constant_map ipsec_proto_cst[];
extern const constant_map ipsec_sit_cst[];
extern const constant_map ike_attr_cst[];
extern const constant_map ike_encrypt_cst[];
extern const constant_map ike_hash_cst[];
extern const constant_map ike_auth_cst[];
extern const constant_map ike_group_desc_cst[];
extern const constant_map ike_group_cst[];
extern const constant_map ike_duration_cst[];
extern const constant_map ipsec_duration_cst[];
extern const constant_map ipsec_attr_cst[];
extern const constant_map ipsec_encap_cst[];
extern const constant_map ipsec_auth_cst[];
extern const constant_map ipsec_id_cst[];
extern const constant_map ike_prf_cst[];
// Look up a step as a sign-extended 64-bit value. -1 converts to the stored number, but a 32-bit
// unsigned 0xFFFFFFFF would match no row.
extern const constant_map exchange_script_cst[];

}  // namespace ike
