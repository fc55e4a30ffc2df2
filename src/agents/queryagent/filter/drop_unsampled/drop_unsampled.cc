#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"

// The filter is defined in its header, so that the sample chain can inline it.
