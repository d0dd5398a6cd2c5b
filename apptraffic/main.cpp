#include <cstdio>

#include "apptraffic/build_info.h"

int main() {
  std::printf("%lld\n", static_cast<long long>(velnor::buildInfo().buildVersion));
  return 0;
}
