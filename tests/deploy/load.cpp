#include "tests/deploy/load.hpp"

#include <algorithm>

namespace deploy {
namespace {

// Requests per client at most, so that a load always ends.
constexpr int kMaxRequestsPerClient = 2000;
// Longer than HAProxy's own server timeout, so that its answer arrives whatever it is.
constexpr auto kReplyTimeout = std::chrono::seconds(45);
// A client pauses this long after a failed request, as clients do: with every replica out,
// HAProxy answers 503 at once, and a client that asked again at once would spend its requests in
// a moment.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(20);
constexpr auto kBodyAfterHead = std::chrono::milliseconds(1);

std::atomic<std::uint64_t> next_id{1};

// The JSON string contents of the plain ASCII texts the load uses.
std::string Body(const Exchange& exchange) {
  if (exchange.kind == Exchange::Kind::Register) {
    return R"({"Name":"Load )" + exchange.email + R"(","Email":")" + exchange.email +
           R"(","Password":")" + exchange.password + R"("})";
  }
  return R"({"Email":")" + exchange.email + R"(","Password":")" + exchange.password + R"("})";
}

}  // namespace

std::string_view KindName(Exchange::Kind kind) {
  return kind == Exchange::Kind::Register ? "register" : "login";
}

std::string RequestId(std::uint64_t id) {
  return "deploy-" + std::to_string(id);
}

std::uint64_t LastRequestNumber() {
  return next_id - 1;
}

Load::Load(std::string tag, int clients, Connections connections)
    : tag_(std::move(tag)), connections_(connections) {
  for (int client = 0; client < clients; ++client)
    threads_.emplace_back([this, client] { Run(client); });
}

Load::~Load() {
  Stop();
}

void Load::Stop() {
  stopping_ = true;
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void Load::Run(int client) {
  std::unique_ptr<e2e::Client> connection;
  for (int n = 0; n < kMaxRequestsPerClient / 2 && !stopping_; ++n) {
    Exchange account;
    account.kind = Exchange::Kind::Register;
    account.email = tag_ + "-" + std::to_string(client) + "-" + std::to_string(n) + "@deploy.test";
    account.password = "secret " + std::to_string(n);
    Exchange registered = Send(account, connection);
    if (registered.status != 200 || stopping_) continue;
    account.kind = Exchange::Kind::Login;
    Send(account, connection);
  }
}

Exchange Load::Send(Exchange exchange, std::unique_ptr<e2e::Client>& client) {
  {
    std::lock_guard lock(mutex_);
    exchange.id = next_id++;
    in_flight_.insert(exchange.id);
  }
  const std::string path =
      exchange.kind == Exchange::Kind::Register ? "/user/register" : "/user/login";
  exchange.sent_at = std::time(nullptr);
  exchange.sent = Clock::now();
  const bool keep_alive = connections_ == Connections::kKeptAlive;
  if (!client || !keep_alive) client = std::make_unique<e2e::Client>();
  if (client->connected()) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"X-Request-ID", RequestId(exchange.id)}};
    if (!keep_alive) headers.emplace_back("Connection", "close");
    // Head and body in two writes a moment apart, as many clients send them: HAProxy must hold
    // the whole request before it picks a replica, or one that dies cannot be retried elsewhere.
    const std::string request = e2e::Request("POST", path, Body(exchange), headers);
    const std::size_t body = request.find("\r\n\r\n") + 4;
    client->Send(std::string_view(request).substr(0, body));
    std::this_thread::sleep_for(kBodyAfterHead);
    client->Send(std::string_view(request).substr(body));
    exchange.reply = client->ReadReply(false, kReplyTimeout);
  }
  // A connection the load balancer closed, or that failed, is not used again.
  if (!exchange.reply || exchange.reply->Get("Connection") == "close" ||
      exchange.reply->Get("connection") == "close") {
    client.reset();
  }
  exchange.answered_at = std::time(nullptr);
  exchange.answered = Clock::now();
  exchange.status = exchange.reply ? exchange.reply->status : 0;
  {
    std::lock_guard lock(mutex_);
    in_flight_.erase(exchange.id);
    finished_.push_back(exchange);
  }
  if (exchange.status != 200) std::this_thread::sleep_for(kPauseAfterFailure);
  return exchange;
}

std::set<std::uint64_t> Load::InFlightDuring(const std::function<void()>& action) {
  std::lock_guard lock(mutex_);
  action();
  return in_flight_;
}

bool Load::WaitForMore(std::size_t count, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t target = 0;
  {
    std::lock_guard lock(mutex_);
    target = finished_.size() + count;
  }
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (finished_.size() >= target) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<Exchange> Load::Finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::vector<Timed> Crowd(int clients, std::chrono::seconds duration, const std::string& request,
                         std::chrono::milliseconds after_refusal) {
  const auto deadline = Clock::now() + duration;
  std::mutex mutex;
  std::vector<Timed> answers;
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&] {
      std::vector<Timed> mine;
      while (Clock::now() < deadline && mine.size() < std::size_t{kMaxRequestsPerClient}) {
        const auto sent = Clock::now();
        e2e::Client connection;
        connection.Send(request);
        auto reply = connection.ReadReply(false, kReplyTimeout);
        mine.push_back({reply ? reply->status : 0,
                        std::chrono::duration<double>(Clock::now() - sent).count()});
        if (mine.back().status == 503) std::this_thread::sleep_for(after_refusal);
      }
      std::lock_guard lock(mutex);
      answers.insert(answers.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  return answers;
}

double Quantile(std::vector<double>& seconds, double q) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(seconds.size() - 1));
  return seconds[index];
}

}  // namespace deploy
