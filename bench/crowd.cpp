// A crowd of clients on keep-alive connections, each sending logins or registrations one after
// another, with one more client asking for the health route meanwhile. Unlike wrk it times the
// requests answered 200 apart from the refusals, which is what a user who got in waited.
//
//   crowd PORT CONNECTIONS SECONDS login|register PREFIX [ACCOUNTS] [retry-after]
//
// Logins go to "PREFIX<n>@bench.test" for n in 1..ACCOUNTS with the password "correct horse
// battery"; registrations create "PREFIX-<connection>-<n>@bench.test". A reply of 503 is a
// refusal: the client asks again at once, or, with "retry-after", after the seconds the reply
// says. At the end it prints one line:
//   result <served/s> <served p50 ms> <served p99 ms> <replies> <errors> <busy> <served>
//          <health p50 ms> <health p99 ms> <health requests>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::uint16_t port = 8080;
  int connections = 1;
  int seconds = 10;
  bool login = true;
  std::string prefix;
  int accounts = 1;
  bool retry_after = false;
};

struct Counts {
  std::vector<double> served_ms;  // latencies of 200 replies
  std::vector<double> health_ms;
  long replies = 0;
  long errors = 0;
  long busy = 0;
};

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

http::request<http::string_body> AccountRequest(const Options& options, int connection, long n,
                                                std::mt19937& random) {
  http::request<http::string_body> request;
  request.method(http::verb::post);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (options.login) {
    std::uniform_int_distribution<int> pick(1, options.accounts);
    request.target("/user/login");
    request.body() = "{\"Email\":\"" + options.prefix + std::to_string(pick(random)) +
                     "@bench.test\",\"Password\":\"correct horse battery\"}";
  } else {
    request.target("/user/register");
    request.body() = "{\"Name\":\"Crowd\",\"Email\":\"" + options.prefix + "-" +
                     std::to_string(connection) + "-" + std::to_string(n) +
                     "@bench.test\",\"Password\":\"correct horse battery\"}";
  }
  request.prepare_payload();
  return request;
}

// One client: requests one after another until the end, reconnecting after a failure.
asio::awaitable<void> Client(const Options& options, int connection, Clock::time_point end,
                             Counts& counts) {
  auto executor = co_await asio::this_coro::executor;
  std::mt19937 random(static_cast<unsigned>(connection));
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), options.port);
  tcp::socket socket(executor);
  asio::steady_timer pause(executor);
  boost::beast::flat_buffer buffer;
  for (long n = 0; Clock::now() < end; ++n) {
    if (!socket.is_open()) {
      auto [error] = co_await socket.async_connect(server, kTuple);
      if (error) {
        ++counts.errors;
        socket.close();
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
    }
    auto request = AccountRequest(options, connection, n, random);
    const auto sent = Clock::now();
    auto [write_error, written] = co_await http::async_write(socket, request, kTuple);
    http::response<http::string_body> reply;
    boost::system::error_code read_error = write_error;
    if (!write_error)
      std::tie(read_error, std::ignore) = co_await http::async_read(socket, buffer, reply, kTuple);
    const auto answered = Clock::now();
    if (answered >= end) break;  // in flight at the end: not counted
    if (read_error) {
      ++counts.errors;
      socket.close();
      buffer.clear();
      continue;
    }
    ++counts.replies;
    if (reply.result_int() == 200) {
      counts.served_ms.push_back(Milliseconds(answered - sent));
    } else if (reply.result_int() == 503) {
      ++counts.busy;
      if (options.retry_after) {
        int seconds = 1;
        auto value = reply[http::field::retry_after];
        std::from_chars(value.data(), value.data() + value.size(), seconds);
        pause.expires_after(std::chrono::seconds(seconds));
        co_await pause.async_wait(kTuple);
      }
    } else {
      ++counts.errors;
    }
    if (!reply.keep_alive()) socket.close();
  }
}

// Asks for the health route every 20 ms on a connection of its own.
asio::awaitable<void> HealthProbe(const Options& options, Clock::time_point end, Counts& counts) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connect_error] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port), kTuple);
  if (connect_error) co_return;
  asio::steady_timer pause(executor);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request(http::verb::get, "/api/v1/health", 11);
  request.set(http::field::host, "127.0.0.1");
  while (Clock::now() < end) {
    const auto sent = Clock::now();
    auto [write_error, written] = co_await http::async_write(socket, request, kTuple);
    http::response<http::string_body> reply;
    auto [read_error, read] = co_await http::async_read(socket, buffer, reply, kTuple);
    if (write_error || read_error) co_return;
    counts.health_ms.push_back(Milliseconds(Clock::now() - sent));
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(kTuple);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: crowd PORT CONNECTIONS SECONDS login|register PREFIX [ACCOUNTS] "
                 "[retry-after]\n");
    return 2;
  }
  Options options;
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  options.connections = std::atoi(argv[2]);
  options.seconds = std::atoi(argv[3]);
  options.login = std::string(argv[4]) == "login";
  options.prefix = argv[5];
  for (int i = 6; i < argc; ++i) {
    if (std::string(argv[i]) == "retry-after") {
      options.retry_after = true;
    } else {
      options.accounts = std::max(1, std::atoi(argv[i]));
    }
  }

  asio::io_context io(1);
  Counts counts;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  for (int c = 0; c < options.connections; ++c) {
    asio::co_spawn(io, Client(options, c, end, counts), asio::detached);
  }
  asio::co_spawn(io, HealthProbe(options, end, counts), asio::detached);
  // Requests still waiting at the end are abandoned with their connections.
  asio::steady_timer stop(io, end + std::chrono::seconds(1));
  stop.async_wait([&io](const boost::system::error_code&) { io.stop(); });
  io.run();

  const long served = static_cast<long>(counts.served_ms.size());
  std::printf("result %.1f %.1f %.1f %ld %ld %ld %ld %.1f %.1f %zu\n",
              static_cast<double>(served) / options.seconds, Percentile(counts.served_ms, 0.5),
              Percentile(counts.served_ms, 0.99), counts.replies, counts.errors, counts.busy,
              served, Percentile(counts.health_ms, 0.5), Percentile(counts.health_ms, 0.99),
              counts.health_ms.size());
  return 0;
}
