// The program's provider: the engine behind the adapter entries and the
// tunnel flow of tunnel_flow.h. Kept apart from the provider so that tests
// that bring their own engine and flow link neither.
#include "extension/packet_tunnel_provider.h"

namespace pelk::ext {

FlowBinding DefaultFlowBinding() {
    FlowBinding binding;
    binding.attach = &TunnelFlowAttach;
    binding.callbacks.settings = &csdkCNEMInfoCallBack;
    binding.callbacks.packets = &processInBuffer;
    binding.callbacks.packets_end = &processInBufferEnd;
    return binding;
}

std::unique_ptr<ios::NEPacketTunnelProvider> MakePacketTunnelProvider() {
    ProviderOptions options;
    options.engine = MakeAdapterEnginePort();
    options.flow = DefaultFlowBinding();
    return std::make_unique<PacketTunnelProvider>(std::move(options));
}

}  // namespace pelk::ext
