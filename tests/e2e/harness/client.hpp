#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// One reply as it came off the wire, and its parts.
struct Reply {
  std::string raw;          // every byte of the reply
  std::string status_line;  // without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;                                          // decoded when chunked

  // The values of a header (exact name), in order.
  std::vector<std::string> Values(std::string_view name) const;
  std::string Get(std::string_view name) const;  // first value or ""
  // The raw bytes with the Date value replaced by "<date>" (after checking its form).
  std::string WithoutDate() const;
};

// A plain TCP connection to the service on 127.0.0.1:8080 that speaks raw bytes.
class Client {
 public:
  explicit Client(int port = 8080);
  // Connects from `source` (empty: as the system chooses) to `destination` (empty: 127.0.0.1).
  Client(int port, const std::string& source, const std::string& destination = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  void ShutdownWrite();
  // Reads one reply; `head` says it answers a HEAD request (no body follows). Informational (1xx)
  // replies are returned like others. nullopt when the connection ended first or on timeout.
  std::optional<Reply> ReadReply(bool head = false, std::chrono::milliseconds timeout = 10s);
  // Reads until the server closes the connection; what was read (nullopt on timeout).
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds timeout = 10s);
  // True when the server has closed the connection (reads EOF) within the timeout.
  bool ClosedByServer(std::chrono::milliseconds timeout = 5s);

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);  // false on EOF or timeout
  int fd_ = -1;
  std::string buffer_;
};

// Sends a health request on `client` and reads the reply; true when it is 200 "ok".
bool AnswersHealth(Client& client);

// Sends one request on a new connection and reads its reply.
std::optional<Reply> Exchange(std::string_view request, bool head = false);

// A request with the usual framing: method, target, headers, then the body with its length.
std::string Request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace e2e
