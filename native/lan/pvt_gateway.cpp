#include "lan/pvt_gateway.h"

namespace mv {

PvtGateway::PvtGateway(MorvaneDevice &device) : device_(device) {}

PvtGateway::~PvtGateway()
{
    stop();
}

// Nothing starts the gateway yet, so there is no link, discovery or event queue to serve.
void PvtGateway::tick() {}

// Not running, so there is no link to make again.
bool PvtGateway::reset_link()
{
    return false;
}

void PvtGateway::stop()
{
    running_.store(false);
}

} // namespace mv
