#!/usr/bin/env bash
# The L2TP/IPsec path's include rule:
# - sdk/ipsc_base (the bottom tier) includes platform/ and sdk/core/ only;
# - sdk/ike, sdk/ipsec and sdk/l2tp_ppp include platform/, sdk/core/, the
#   bottom tier and themselves: none of them includes another;
# - nothing of the path includes sdk/gateway, sdk/tunnel or sdk/adapter.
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
[ -d sdk/ipsc_base ] && refuse "the bottom tier includes only platform/ and sdk/core/ (and itself)" \
  "$(includes sdk/ipsc_base | grep -vE '"(platform/|sdk/core/|sdk/ipsc_base/)' || true)"
allowed='"(platform/|sdk/core/|sdk/ipsc_base/'
for module in sdk/ike sdk/ipsec sdk/l2tp_ppp; do
  [ -d "$module" ] && refuse "$module includes only the platform, the core, the bottom tier and itself" \
    "$(includes "$module" | grep -vE "${allowed}|${module}/)" || true)"
done
refuse "the path never includes the SSL VPN modules or the adapter" \
  "$(includes sdk/ipsc_base sdk/ipsec sdk/ike sdk/l2tp_ppp sdk/ipsc | grep -E '"sdk/(gateway|tunnel|adapter)/' || true)"
[ "$status" -eq 0 ] && echo "path include rule: kept"
exit "$status"
