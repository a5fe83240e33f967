/*
 * TLS connections' request loop: the shared loop reads and writes through the TLS stream and gets
 * the tcp_stream beneath it, while its two write routines are compiled in other translation units
 * and only declared here.
 */
#include "collector/http/request_loop_impl.h"

namespace netcheck::collector {
namespace loop {

// In request_loop_tls_write.cpp and request_loop_tls_stream.cpp.
extern template asio::awaitable<bool> writeWhole(TLSStream&, beast::tcp_stream&, Response&,
                                                 unsigned, bool, bool);
extern template asio::awaitable<bool> writeStreamed(Server&, TLSStream&, beast::tcp_stream&,
                                                    Response&, unsigned, bool, bool, Exchange&);

}  // namespace loop

asio::awaitable<void> serveRequests(Server& server, TLSStream& stream, const std::string& peer) {
  // next_layer() is the tcp_stream under the TLS session.
  return loop::serveRequests(server, stream, stream.next_layer(), peer);
}

}  // namespace netcheck::collector
