#include "extension/tunnel_flow.h"
