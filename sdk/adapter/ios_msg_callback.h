// Result mapping: how the records a module reports its results in become the
// contents of the result notifications (oc_result.h).
#pragma once

#include "sdk/adapter/oc_result.h"
#include "sdk/gateway/pref/pref_types.h"

// The first-connect information of a success: the gateway description and the
// best site's row. The texts are views into `info`, each bounded by its field,
// so `info` must outlive the result.
FirstConnResult FirstConnResultOf(const PrefFirstConnInfo &info);
