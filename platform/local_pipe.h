// A local stream endpoint that only the current user (or the system) can reach:
// a named pipe on Windows, a Unix-domain socket in a private folder on POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using PipeHandle = intptr_t;
constexpr PipeHandle INVALID_PIPE_HANDLE = -1;

struct LocalPipe {
    PipeHandle listener = INVALID_PIPE_HANDLE;
    std::string path;
    uint64_t file_id = 0;  // which file at `path` is ours, so closing never removes a successor's
};

// Where a client finds the endpoint of that name.
std::string local_pipe_path(const std::string& name);

// Fails while another live server holds the name.
bool local_pipe_listen(const std::string& name, LocalPipe& out, std::string& error);

// The next client whose peer is this user or the system; INVALID when the
// listener was closed.
PipeHandle local_pipe_accept(LocalPipe& pipe);

long local_pipe_read(PipeHandle client, char* buffer, size_t size);
long local_pipe_write(PipeHandle client, const char* data, size_t size);

// Makes a blocked read or accept return.
void local_pipe_interrupt(PipeHandle handle);
void local_pipe_close_client(PipeHandle client);
void local_pipe_close(LocalPipe& pipe);

// A client connection, for tools and tests.
PipeHandle local_pipe_connect(const std::string& name);
