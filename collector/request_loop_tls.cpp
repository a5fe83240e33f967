/*
 * Serves requests over TLS by handing the TLS stream and its TCP layer to the shared request loop.
 */
#include "collector/request_loop_impl.h"

namespace netcheck::collector {

asio::awaitable<void> serveRequests(Server& server, TLSStream& stream, const std::string& peer) {
  return loop::serveRequests(server, stream, stream.next_layer(), peer);
}

}  // namespace netcheck::collector
