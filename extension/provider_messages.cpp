#include "extension/provider_messages.h"
