// The TLS connections' whole responses, compiled apart from the rest of
// their loop (request_loop_tls.cpp) so that the pieces build side by side.
#include "collector/http/request_loop_impl.h"

namespace netcheck::collector::loop {

template asio::awaitable<bool> writeWhole(TLSStream&, beast::tcp_stream&, Response&, unsigned, bool,
                                          bool);

}  // namespace netcheck::collector::loop
