// The TLS connections' streamed responses, compiled apart from the rest of
// their loop (request_loop_tls.cpp) so that the pieces build side by side.
#include "collector/http/request_loop_impl.h"

namespace netcheck::collector::loop {

template asio::awaitable<bool> writeStreamed(Server&, TLSStream&, beast::tcp_stream&, Response&,
                                             unsigned, bool, bool, Exchange&);

}  // namespace netcheck::collector::loop
