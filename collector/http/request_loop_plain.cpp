/*
 * Plain connections' request loop: the tcp_stream is passed twice, as the message stream and as
 * its own TCP layer.
 */
#include "collector/http/request_loop_impl.h"

namespace netcheck::collector {

asio::awaitable<void> serveRequests(Server& server, beast::tcp_stream& stream,
                                    const std::string& peer) {
  return loop::serveRequests(server, stream, stream, peer);
}

}  // namespace netcheck::collector
