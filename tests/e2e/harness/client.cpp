/*
 * Speaks HTTP/1.1 to the service over a bare socket, so that tests control the bytes sent and see
 * the bytes received. Incoming data gathers in the client's buffer_, which Fill() extends;
 * ReadReply() cuts one reply off its front and leaves the rest for the next call, which makes
 * pipelined replies readable one by one. ReadUntilClosed() hands over whatever is left. The free
 * functions at the end build requests and run whole exchanges on top of the class.
 */
#include "tests/e2e/harness/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/e2e/harness/loopback.hpp"

namespace e2e {
namespace {

// `source`: the local address to connect from, or empty for the default; `destination`: the
// address to connect to, or empty for 127.0.0.1.
int ConnectLoopback(int port, const std::string& source, const std::string& destination = "") {
  // Retries for about five seconds (100 times 50 ms), which covers a service that is not listening
  // yet. Each attempt takes a new socket, because one whose connect() failed cannot be reused
  // portably.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      // The local port stays 0, so the system picks it. An unusable source address ends the
      // attempts at once, since waiting would not change it.
      if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
          bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
      }
    }
    sockaddr_in address = Loopback(static_cast<uint16_t>(port));
    if (!destination.empty() && inet_pton(AF_INET, destination.c_str(), &address.sin_addr) != 1) {
      close(fd);
      return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // Bytes leave as the test writes them, even one at a time.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values other than EOF, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> Reply::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string Reply::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::string Reply::WithoutDate() const {
  // A date in any other form does not match and stays in the text, so a comparison with "<date>"
  // then fails. The leading line break ties the match to the start of a line.
  static const std::regex kDate(
      R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT\r\n)");
  return std::regex_replace(raw, kDate, "\r\nDate: <date>\r\n",
                            std::regex_constants::format_first_only);
}

Client::Client(int port) : fd_(ConnectLoopback(port, "")) {}

Client::Client(int port, const std::string& source, const std::string& destination)
    : fd_(ConnectLoopback(port, source, destination)) {}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

void Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. send() may take only part of the bytes, so the loop goes on with
    // the rest; an error ends it silently and the caller notices when reading.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::ShutdownWrite() {
  // Closes only the sending half: the server reads EOF, while its replies can still be received.
  shutdown(fd_, SHUT_WR);
}

// Appends the result of one recv() to buffer_. The limit is a point in time rather than a
// duration, so that the repeated calls for one reply share a single timeout.
bool Client::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll() wait without end. Less than a full millisecond left
  // counts as expired too.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Nothing is removed from buffer_ until the reply is complete, so after nullopt the bytes read so
// far are still there.
std::optional<Reply> Client::ReadReply(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  Reply reply;
  std::string head_text = buffer_.substr(0, header_end);
  size_t line_end = head_text.find("\r\n");
  reply.status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 200" the code takes positions 9 to 11, so 12 characters are the minimum; a
  // shorter line leaves the status 0.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t end = head_text.find("\r\n", pos);
    if (end == std::string::npos) end = head_text.size();
    std::string line = head_text.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // Takes off one space only; further blanks stay in the value as they were sent.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  size_t consumed = header_end + 4;

  // Framing headers are found in any letter case, whereas Reply::Get() and Values() want the exact
  // name.
  auto header = [&](std::string_view name) {
    for (const auto& [key, value] : reply.headers) {
      if (EqualsIgnoreCase(key, name)) return std::optional<std::string>(value);
    }
    return std::optional<std::string>();
  };
  // These replies end with their head even if they carry a Content-Length, as an answer to HEAD
  // may; waiting for a body would run into the timeout.
  bool no_body = head || (reply.status >= 100 && reply.status < 200) || reply.status == 204 ||
                 reply.status == 304;
  if (no_body) {
    // nothing follows the head
  } else if (auto length = header("Content-Length")) {
    // An offset into buffer_: with the blank line found at 40, consumed is 44, and a length of 5
    // gives 49.
    size_t need = consumed + std::stoul(*length);
    while (buffer_.size() < need) {
      if (!Fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(consumed, need - consumed);
    consumed = need;
  } else if (auto coding = header("Transfer-Encoding");
             coding && EqualsIgnoreCase(*coding, "chunked")) {
    for (;;) {
      size_t size_end;
      while ((size_end = buffer_.find("\r\n", consumed)) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      size_t size = std::stoul(buffer_.substr(consumed, size_end - consumed), nullptr, 16);
      // Covers the size line's CR LF, the data and the CR LF after it: "5", CR LF, "hello", CR LF
      // is 1 + 2 + 5 + 2 = 10 bytes. The last chunk has size 0, adds nothing to the body and ends
      // the loop.
      size_t need = size_end + 2 + size + 2;
      while (buffer_.size() < need) {
        if (!Fill(deadline)) return std::nullopt;
      }
      reply.body += buffer_.substr(size_end + 2, size);
      consumed = need;
      if (size == 0) break;
    }
  } else {
    // With neither framing header the body runs until the connection ends; reaching the deadline
    // stops the loop in the same way.
    while (Fill(deadline)) {
    }
    reply.body = buffer_.substr(consumed);
    consumed = buffer_.size();
  }
  reply.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return reply;
}

// Bytes already in buffer_ come first in the result. On timeout they remain there for a later
// read. A connection reset counts as closed, just like EOF.
std::optional<std::string> Client::ReadUntilClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  std::string all = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return all;
}

// Takes unread replies out of the buffer as well, so read those that matter first.
bool Client::ClosedByServer(std::chrono::milliseconds timeout) {
  auto rest = ReadUntilClosed(timeout);
  return rest.has_value();
}

bool AnswersHealth(Client& client) {
  client.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client.ReadReply();
  return reply && reply->status == 200 && reply->body == "ok";
}

std::optional<Reply> Exchange(std::string_view request, bool head) {
  Client client;
  if (!client.connected()) return std::nullopt;
  client.Send(request);
  return client.ReadReply(head);
}

std::string Request(std::string_view method, std::string_view target, std::string_view body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost:8080\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // POST and PUT state a length even for an empty body ("Content-Length: 0"); other methods do so
  // only when there is a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace e2e
