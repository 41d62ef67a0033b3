// Minimal socket record for tests: the channel header followed by nothing,
// its channel id the descriptor, received and sent with plain recv and send.
#pragma once

#include "sdk/core/cswm/cswm.h"

struct PlainSocket {
    cswm_channel head;
};

// Installs plain recv/send as the channel manager's socket operations.
void plain_socket_install();
// A zeroed record for descriptor fd (kind socket).
void plain_socket_init(PlainSocket *sock, int fd);
