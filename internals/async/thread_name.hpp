#pragma once

#include <string>

namespace async {

// Names the calling thread as `top -H`, `ps -L`, gdb and /proc/<pid>/task/<tid>/comm show it. The
// system keeps 15 characters; failing to set it is harmless.
void NameThisThread(const std::string& name);

}  // namespace async
