#include "helper/core/dispatch.h"
#include "helper/core/settings.h"

int main(int argc, char** argv) {
  vesko::initProcessSettings();
  vesko::dispatch(vesko::Arguments(argv + 1, argv + argc));
}
