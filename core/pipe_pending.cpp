// The pipe and the background steps come with the bridge; until then the pipe
// refuses to start and there are no background steps to run.
#include "core/background_steps.h"
#include "core/job_queue.h"
#include "core/named_pipe.h"

std::string pipe_line_handler(const std::string& line) { return submit_job(line, JOB_KIND_COMMAND); }

bool pipe_server_start(PipeLineHandler, std::string& error) {
    error = "the named pipe is not available in this build yet";
    return false;
}

void pipe_server_stop() {}

void start_background_steps() {}
