// kestrum: serves hooks that run local commands.
#include <cstdlib>

#include "server/startup.h"

int main(int argc, char** argv) {
  // Detached tasks (signals, file watcher, background runs) use the program
  // until the process ends: _Exit ends it without destroying the program
  // or running static destructors under them.
  kestrum::server::Program program;
  std::_Exit(program.Run(argc, argv));
}
