// Until the master recorder is built there is nothing to record or stop.
#include "recorder/master_recorder.h"

void recorder_push(const float*, const float*, uint32_t, int32_t) {}

uint64_t recorder_stop(std::string*, double*, uint64_t*) { return 0; }
