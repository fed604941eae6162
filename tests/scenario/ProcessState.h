// The program's globals as they are when it starts. A rig that runs the
// dialog many times in one process (the scenario runner, the fuzz targets)
// starts each run from them.
#pragma once

namespace scenario {

void ResetProcessState();

}  // namespace scenario
