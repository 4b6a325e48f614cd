// The workflow heartbeat: what the busy state's timer drives every second.

#include "Duskway/DuskwayApp.h"

namespace duskway {

void DuskwayApp::tickWorkflow() { operationMonitor_->tick(); }

}  // namespace duskway
