#include "internals/log/logger.hpp"

int main() {
  logger::Print("listening on :8080");
}
