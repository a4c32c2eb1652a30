// kestrum: serves hooks that run local commands.
#include <cstdlib>

#include "server/startup.h"

int main(int argc, char** argv) {
  // Detached tasks (signals, file watcher) may still run: end without
  // running static destructors under them.
  std::_Exit(kestrum::server::Run(argc, argv));
}
