// Fuzzes the whole request path of a running server: the first byte picks
// an admitted peer or an outsider, the rest goes over a loopback connection
// whose sending side is then closed. Whatever was sent, the process must not
// crash, the connection must end, and a well-formed request on a new
// connection must still be answered.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "httpserver/buffered_response.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "httpserver/testing/raw_client.h"

namespace {

using tovo_mg::httpserver::testing::RawClient;

// The server must end every exchange well within this.
constexpr std::chrono::seconds kExchangeLimit{20};

int Port() {
  static const int kPort = [] {
    auto* mux = new tovo_mg::httpserver::ServeMux();
    auto ok = [](tovo_mg::httpserver::ResponseWriter& w,
                 const tovo_mg::httpserver::Request& r) {
      if (r.path == "/throw") throw std::runtime_error("thrown by the handler");
      w.Write("ok");
    };
    (void)mux->Handle("/", ok);
    // A handler that answers later, from a timer, as the metrics handler does.
    (void)mux->Handle("/metrics", [](tovo_mg::httpserver::ResponseWriter& w,
                                     const tovo_mg::httpserver::Request&) {
      std::shared_ptr<tovo_mg::httpserver::PendingAnswer> pending = w.Defer();
      if (!pending) return w.Write("now\n"), void();
      pending->After(std::chrono::milliseconds(100), [pending] {
        tovo_mg::httpserver::BufferedResponse late;
        late.Write("late\n");
        pending->Answer(std::move(late));
      });
    });
    auto* server = new tovo_mg::httpserver::Server(
        "127.0.0.1:0",
        [mux](tovo_mg::httpserver::ResponseWriter& w,
              const tovo_mg::httpserver::Request& r) { mux->Serve(w, r); },
        [](std::string_view host) { return host == "127.0.0.1"; });
    if (!server->Listen().ok()) std::abort();
    std::thread([server] { server->Serve(); }).detach();
    return server->port();
  }();
  return kPort;
}

// Reads what `client` is sent up to the server's close; aborts when the
// server never closes.
std::string ReadToEndOrAbort(RawClient& client) {
  std::string out;
  if (!client.ReadToEnd(&out)) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* source = (data[0] & 1) ? "127.0.0.2" : "127.0.0.1";
  {
    RawClient client(Port(), source, kExchangeLimit);
    if (!client.connected()) std::abort();
    client.Send(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    client.ShutdownSend();
    ReadToEndOrAbort(client);
  }

  RawClient probe(Port(), "127.0.0.1", kExchangeLimit);
  if (!probe.connected()) std::abort();
  probe.Send("GET / HTTP/1.0\r\n\r\n");
  if (ReadToEndOrAbort(probe).rfind("HTTP/1.0 200 OK\r\n", 0) != 0) std::abort();

  return 0;
}
