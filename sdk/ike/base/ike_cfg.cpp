/*
 * Defines the IKE's configuration objects, all zero at program start.
 */
#include "sdk/ike/base/ike_cfg.h"

namespace ike {

IKE_CFG_S g_stIKECfg{};
IKE_POLICY_S ike_policy_S{};
IKE_PEER_S ike_peer_S{};
IKE_KEEPALIVE_S ike_keepalive_S{};
IKE_USBKEY_CERT_S ike_usbkey_cert_S{};

}  // namespace ike
