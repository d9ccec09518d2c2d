#include "rulk/src/singleton.h"

namespace halcor {

std::mutex& SingletonCreationLock() {
  static std::mutex* mu = new std::mutex();  // never destroyed, like the instances
  return *mu;
}

}  // namespace halcor
