// What FL's main thread does with one queued job.
#pragma once

#include "core/job_queue.h"

// FL's main thread, from pump_jobs: answers the job, natively or through the bridge.
void run_job(Job& job);
