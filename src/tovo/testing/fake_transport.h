#pragma once

// For tests only: a manager answered in-process. The API client sends its
// requests to a FakeTransport instead of HTTP; a function of the test's
// answers each one, as a manager would, or fails it as the way to one
// would. No sockets, no clocks: a fault is a row of a test's table.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tovo/transport.h"

namespace tovo_mg::tovo::testing {

// One request as the manager sees it: the command and every parameter sent,
// decoded (the signature, apiKey and response among them).
struct FakeRequest {
  std::string command;
  std::map<std::string, std::string> params;
  // Requests of its batch in flight once it was sent, itself included.
  size_t in_flight = 0;

  // The value of `name`; "" when it was not sent.
  std::string Param(std::string_view name) const;
  // The page asked for: 1 when "page" was not sent.
  int page() const;
};

// How one request is answered.
struct FakeAnswer {
  int status = 200;
  std::string body;
  // The body reaches the client in pieces of this many bytes, each handed to
  // the body listener as it arrives, as libcurl hands over what it receives;
  // 0: in one piece.
  size_t piece_bytes = 0;
  // When not empty, no answer comes: the request fails with this cause (a
  // refused connection, a time limit passed), after "GET <url>: ".
  std::string failure;
  // The answer never comes: the request stays in flight until its batch is
  // stopped.
  bool held = false;
  // Requests in flight are done in the order of this rank, and of their
  // start among equal ranks: a page of a lower rank arrives first.
  int arrival = 0;
  // Thrown inside the body listener's call for the piece that ends past
  // this many bytes, as an allocation there would throw; 0: never.
  size_t out_of_memory_at = 0;
};

// Answers one request; called from the thread that drives the batch.
using FakeManager = std::function<FakeAnswer(const FakeRequest&)>;

// Handed to the ApiClient (ApiClient::Over), which owns it; the test keeps a
// pointer to it for as long as the client lives, to see what was asked.
// Thread-safe: several lists may run at once.
class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(FakeManager manager);
  ~FakeTransport() override;

  std::unique_ptr<Transport::Batch> NewBatch(std::stop_token stop,
                                             CollectionBudget* budget) override;

  // Every request sent so far, in the order sent.
  std::vector<FakeRequest> requests() const;
  // The indexes into requests() of those answered (or failed), in the order
  // their answers came.
  std::vector<size_t> answered() const;
  // Waits until `n` requests are held at once (FakeAnswer::held), for at
  // most a minute: false when they never were.
  bool AwaitHeld(size_t n) const;

 private:
  class FakeBatch;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The answer body of a list command as a manager writes it: `entries` (JSON
// objects) under `member`, with `count`.
std::string ListBody(std::string_view command, std::string_view member,
                     const std::vector<std::string>& entries, size_t count);

// A stock manager's answer to `request` for a list of `entries`: the page
// asked for ("page", "pagesize"; page 1 of `page_size` entries when they
// are not sent), with the count of all entries.
FakeAnswer ListPage(const FakeRequest& request, std::string_view member,
                    const std::vector<std::string>& entries, size_t page_size = 500);

}  // namespace tovo_mg::tovo::testing
