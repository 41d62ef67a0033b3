#!/usr/bin/env bash
# The L2TP/IPsec path's include rule:
# - sdk/ipsec/{base,mbuf,md5} (the bottom tier) include platform/ and sdk/core/ only;
# - sdk/ike and sdk/l2tp_ppp include platform/, sdk/core/, the bottom tier and
#   themselves; sdk/ike never includes sdk/l2tp_ppp and the reverse;
# - nothing of the three includes sdk/gateway, sdk/tunnel or sdk/adapter.
set -euo pipefail
root=${1:-$(dirname "$0")/../../../..}
cd "$root"
status=0
includes() {
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$@" --include='*.h' --include='*.cpp' \
    --include='*.c' 2>/dev/null || true
}
refuse() {
  local why=$1 hits=$2
  if [ -n "$hits" ]; then
    echo "path include rule: $why:"
    echo "$hits"
    status=1
  fi
}
tier=(sdk/ipsec/base sdk/ipsec/mbuf sdk/ipsec/md5)
existing=()
for d in "${tier[@]}"; do [ -d "$d" ] && existing+=("$d"); done
if [ ${#existing[@]} -gt 0 ]; then
  refuse "the bottom tier includes only platform/ and sdk/core/ (and itself)" \
    "$(includes "${existing[@]}" | grep -vE '"(platform/|sdk/core/|sdk/ipsec/(base|mbuf|md5)/)' || true)"
fi
allowed='"(platform/|sdk/core/|sdk/ipsec/(base|mbuf|md5)/'
[ -d sdk/ike ] && refuse "sdk/ike includes only the platform, the core, the bottom tier and itself" \
  "$(includes sdk/ike | grep -vE "${allowed}|sdk/ike/)" || true)"
[ -d sdk/l2tp_ppp ] && refuse "sdk/l2tp_ppp includes only the platform, the core, the bottom tier and itself" \
  "$(includes sdk/l2tp_ppp | grep -vE "${allowed}|sdk/l2tp_ppp/)" || true)"
refuse "the path never includes the SSL VPN modules or the adapter" \
  "$(includes sdk/ipsec sdk/ike sdk/l2tp_ppp | grep -E '"sdk/(gateway|tunnel|adapter)/' || true)"
[ "$status" -eq 0 ] && echo "path include rule: kept"
exit "$status"
