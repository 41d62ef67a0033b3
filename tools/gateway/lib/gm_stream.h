// GM-TLS server sessions for the gateway's listeners.
#pragma once

#include <memory>

#include "sdk/gateway/gmtls/gmtls_context.h"
#include "tools/gateway/lib/stream_transport.h"

namespace pelk::gw {

// Holds one shared GM-TLS context and wraps each descriptor given to wrap in a session created
// from it, so the context lives at least as long as the factory.
class GmTlsStreamFactory : public StreamFactory {
public:
    explicit GmTlsStreamFactory(std::shared_ptr<const gmtls::Context> ctx) : ctx_(std::move(ctx)) {}
    std::unique_ptr<Stream> wrap(int fd, const StreamLimits &limits) override;
    const char *name() const override { return "gmtls"; }

private:
    std::shared_ptr<const gmtls::Context> ctx_;
};

}  // namespace pelk::gw
