#include "agents/queryagent/filter/eligible/eligible.h"

// The filter is defined in its header, so that the sample chain can inline it.
