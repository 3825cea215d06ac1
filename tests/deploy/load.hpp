#pragma once

// A steady load of account requests through the load balancer on 127.0.0.1:8080: client threads
// that each register a new account and log it in, over and over, and keep a record of every
// request and what came back. Clients open a connection per request, or keep theirs open across
// requests (a new one only after the load balancer closed it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/client.hpp"

namespace deploy {

using Clock = std::chrono::steady_clock;

// One request and its outcome.
struct Exchange {
  enum class Kind { Register, Login };
  std::uint64_t id = 0;  // also sent as X-Request-ID, so that HAProxy's log names it
  Kind kind = Kind::Register;
  std::string email;
  std::string password;
  int status = 0;  // 0: no reply at all (the connection ended or timed out)
  std::optional<e2e::Reply> reply;
  std::time_t sent_at = 0;  // wall clock, for the token's expiry
  std::time_t answered_at = 0;
  Clock::time_point sent, answered;  // for durations
};

std::string_view KindName(Exchange::Kind kind);

// The request ids of a test run's exchanges, unique across loads.
std::string RequestId(std::uint64_t id);
// The id of the request sent last by any load; ids only grow.
std::uint64_t LastRequestNumber();

enum class Connections { kOnePerRequest, kKeptAlive };

class Load {
 public:
  // Starts `clients` threads; account emails start with `tag`.
  Load(std::string tag, int clients, Connections connections = Connections::kOnePerRequest);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Lets every client finish the request it is on, then ends the threads.
  void Stop();
  // Runs `action` while no request starts or finishes; the ids of the requests in flight then.
  std::set<std::uint64_t> InFlightDuring(const std::function<void()>& action);
  // Waits until at least `count` more requests have finished (or `timeout` passed).
  bool WaitForMore(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60));
  // The finished exchanges, in order of finishing.
  std::vector<Exchange> Finished();

 private:
  void Run(int client);
  // Sends one request on `client` (a fresh connection when it is empty or closed) and records it;
  // the exchange as finished. The connection is dropped after a request that got no reply.
  Exchange Send(Exchange exchange, std::unique_ptr<e2e::Client>& client);

  std::string tag_;
  Connections connections_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards what follows
  std::set<std::uint64_t> in_flight_;
  std::vector<Exchange> finished_;
  std::vector<std::thread> threads_;
};

// One request of a crowd: its status (0: no reply) and how long its answer took.
struct Timed {
  int status = 0;
  double seconds = 0;
};

// `clients` threads that each send `request` through the load balancer, a connection per request,
// over and over for `duration`, pausing `after_refusal` after a 503; every answer.
std::vector<Timed> Crowd(int clients, std::chrono::seconds duration, const std::string& request,
                         std::chrono::milliseconds after_refusal);

// The q-quantile (0 to 1) of `seconds`, which it sorts; 0 for none.
double Quantile(std::vector<double>& seconds, double q);

}  // namespace deploy
