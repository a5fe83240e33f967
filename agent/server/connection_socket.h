// The descriptors of the HTTPS client. libcurl opens and closes every
// connection's socket through these callbacks, so that each is close-on-exec
// from the moment it is made: a route command started while a connection
// waits in the pool must not hold it. This is the one place that decides how
// a connection's socket is opened.
#pragma once

#include <curl/curl.h>

#include <vector>

namespace netcheck {

// CURLOPT_OPENSOCKETFUNCTION: a socket for `address`, close-on-exec.
curl_socket_t openConnectionSocket(void* user, curlsocktype purpose, curl_sockaddr* address);

// CURLOPT_CLOSESOCKETFUNCTION.
int closeConnectionSocket(void* user, curl_socket_t socket);

// libcurl also makes descriptors that no callback reaches (libcurl 7.88 makes
// the wake-up socket pair of its transfer loop without close-on-exec). The
// descriptors open now, and making close-on-exec every descriptor above 2
// opened since `before`.
std::vector<int> openDescriptors();
void markCloseOnExecSince(const std::vector<int>& before);

}  // namespace netcheck
