/*
 * Cuts the name to 15 bytes, because pthread_setname_np rejects longer ones.
 */
#include "internals/async/thread_name.hpp"

#include <pthread.h>

namespace async {

void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace async
