// The MCP endpoint: a small HTTP/1.1 server on 127.0.0.1, one connection at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/http_request.h"
#include "platform/net.h"

constexpr uint16_t MCP_PORT = 47800;
constexpr int HTTP_SOCKET_TIMEOUT_MS = 15000;  // also the time the whole request has to arrive

using HttpHandler = std::function<std::string(const std::string& body)>;

bool http_server_start(uint16_t port, HttpHandler handler, std::string& error);
void http_server_stop();
bool http_server_running();
uint16_t http_server_port();

// Reads one request from an accepted connection and answers it; the
// connection ends without a reply when the request is not all there within
// `deadline_ms` of the call.
void http_serve_connection(SocketHandle s, const HttpHandler& handler, int deadline_ms);

// The again protocol around submit_job: the handler init installs.
std::string handle_mcp_request(const std::string& body);

constexpr const char* AGAIN_MARKER = "{\"plivetfl_again\": true}";
