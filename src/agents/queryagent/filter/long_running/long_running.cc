#include "agents/queryagent/filter/long_running/long_running.h"

// The filter is defined in its header, so that the sample chain can inline it.
