#include "runner/bridge.h"

namespace app_traffic {

// The channel, the worker and the close gate are not served yet: the window
// closes without a gate and the UI's calls on the channel go unanswered.
Bridge::Bridge(FlBinaryMessenger*, GtkWindow*) {}

Bridge::~Bridge() = default;

}  // namespace app_traffic
