/*
 * Opens a transaction that takes the table lock and keeps it until COMMIT or until the connection
 * closes.
 */
#include "tests/e2e/harness/table_lock.hpp"

namespace e2e {

TableLock::TableLock(const std::string& url, const std::string& mode)
    : connection_(PQconnectdb(url.c_str()), &PQfinish) {
  locked_ = Exec("BEGIN") && Exec("LOCK TABLE users IN " + mode + " MODE");
}

bool TableLock::Release() {
  return locked_ && Exec("COMMIT");
}

bool TableLock::Exec(const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql.c_str()),
                                                       &PQclear);
  // A null result counts as PGRES_FATAL_ERROR, so a failed connection leaves locked_ false.
  return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
}

}  // namespace e2e
