#include "tests/deploy/load.hpp"

namespace deploy {
namespace {

// Requests per client at most, so that a load always ends.
constexpr int kMaxRequestsPerClient = 2000;
// Longer than HAProxy's own server timeout, so that its answer arrives whatever it is.
constexpr auto kReplyTimeout = std::chrono::seconds(45);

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
  const bool keep_alive = connections_ == Connections::kKeptAlive;
  if (!client || !keep_alive) client = std::make_unique<e2e::Client>();
  if (client->connected()) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"X-Request-ID", RequestId(exchange.id)}};
    if (!keep_alive) headers.emplace_back("Connection", "close");
    client->Send(e2e::Request("POST", path, Body(exchange), headers));
    exchange.reply = client->ReadReply(false, kReplyTimeout);
  }
  // A connection the load balancer closed, or that failed, is not used again.
  if (!exchange.reply || exchange.reply->Get("Connection") == "close" ||
      exchange.reply->Get("connection") == "close") {
    client.reset();
  }
  exchange.answered_at = std::time(nullptr);
  exchange.status = exchange.reply ? exchange.reply->status : 0;
  std::lock_guard lock(mutex_);
  in_flight_.erase(exchange.id);
  finished_.push_back(exchange);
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

}  // namespace deploy
