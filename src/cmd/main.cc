#include <cstring>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  // The log exists before the command line is read; it touches no file yet.
  tovo_mg::logger::Log();

  auto command = tovo_mg::cmd::NewCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The secret key would otherwise stay readable by every local user in the
  // process list; blank it in our own argument memory once it is copied.
  auto hide_secret = [&](const std::string& flag, size_t index, size_t offset) {
    if (flag != "tovo-secret-key") return;
    char* value = argv[index + 1] + offset;
    std::memset(value, 'x', std::strlen(value));
  };
  return command->Execute(args, hide_secret);
}
