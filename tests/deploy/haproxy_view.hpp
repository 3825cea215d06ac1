#pragma once

// What HAProxy tells about the traffic it carried: its request log (option httplog, raw format on
// standard output) and the server states on its statistics page.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace deploy {

// One request as HAProxy logged it when it ended.
struct LoggedRequest {
  std::string request_id;   // the captured X-Request-ID
  std::string backend;      // the backend that took it; the frontend's name when none did
  std::string server;       // the replica that served it (or failed it last); "<NOSRV>" for none
  int status = 0;           // what HAProxy answered the client; -1 when it answered nothing
  std::string termination;  // the termination state; "----" for a normal end
  int retries = 0;          // connection attempts and retries after the first
  bool redispatched = false;
};

// The request lines of HAProxy's log output, in order; other lines are skipped.
std::vector<LoggedRequest> ParseRequestLog(std::string_view output);

// A field of every server of `backend` ("status": "UP", "DOWN", "UP 1/2", ...; "qmax": the most
// requests queued for it), from the statistics page's CSV form.
std::map<std::string, std::string> ServerField(std::string_view csv, std::string_view backend,
                                               std::string_view field);

}  // namespace deploy
