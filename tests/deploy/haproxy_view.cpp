/*
 * Turns two HAProxy outputs into values a test can check: the request log, matched line by line
 * against one regular expression, and the statistics CSV, whose header line names the columns of
 * the rows after it.
 */
#include "tests/deploy/haproxy_view.hpp"

#include <regex>
#include <sstream>

namespace deploy {
namespace {

// Empty fields between commas are kept so that positions match the header, but a trailing comma
// adds none: "a,,b," gives "a", "" and "b".
std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

}  // namespace

std::vector<LoggedRequest> ParseRequestLog(std::string_view output) {
  // client [accept date] frontend backend/server Tq/Tw/Tc/Tr/Ta status bytes cookie cookie
  // termination actconn/feconn/beconn/srv_conn/retries queues {captured headers} "request"
  static const std::regex kLine(
      R"(^\S+ \[[^\]]+\] \S+ ([^/ ]+)/(\S+) \S+ (-?\d+) \S+ \S+ \S+ (\S{4}) )"
      R"(\S+/\S+/\S+/\S+/(\+?)(\d+) \S+ \{([^}]*)\} ".*"$)");
  std::vector<LoggedRequest> requests;
  std::stringstream in{std::string(output)};
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine)) continue;
    // Groups count by place in the pattern, not in the struct: retries logged as "+2" put "+" in
    // group 5 and "2" in group 6.
    requests.push_back({match.str(7), match.str(1), match.str(2), std::stoi(match.str(3)),
                        match.str(4), std::stoi(match.str(6)), match.length(5) > 0});
  }
  return requests;
}

std::map<std::string, std::string> ServerField(std::string_view csv, std::string_view backend,
                                               std::string_view field) {
  std::map<std::string, std::string> states;
  std::stringstream in{std::string(csv)};
  std::vector<std::string> columns;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("# ")) {
      columns = SplitCsvLine(line.substr(2));
      continue;
    }
    std::vector<std::string> fields = SplitCsvLine(line);
    std::map<std::string, std::string> row;
    // Pairs values with the latest header by position; a column left without a value reads as an
    // empty string below.
    for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) row[columns[i]] = fields[i];
    if (row["pxname"] != backend || row["svname"] == "BACKEND") continue;
    states[row["svname"]] = row[std::string(field)];
  }
  return states;
}

}  // namespace deploy
