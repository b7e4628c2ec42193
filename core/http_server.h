// The MCP endpoint: a small HTTP/1.1 server on 127.0.0.1, one connection at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr uint16_t MCP_PORT = 47800;
constexpr size_t HTTP_HEADER_LIMIT = 1048576;
constexpr uint32_t HTTP_BODY_LIMIT = 8388608;
constexpr int HTTP_SOCKET_TIMEOUT_MS = 15000;

using HttpHandler = std::function<std::string(const std::string& body)>;

bool http_server_start(uint16_t port, HttpHandler handler, std::string& error);
void http_server_stop();
bool http_server_running();
uint16_t http_server_port();

std::string http_header_value(const std::string& head, const std::string& name);

// The again protocol around submit_job: the handler init installs.
std::string handle_mcp_request(const std::string& body);

constexpr const char* AGAIN_MARKER = "{\"plivetfl_again\": true}";
