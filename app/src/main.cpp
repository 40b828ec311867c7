#include <cstdio>

int main() {
  std::printf("torvex_desktop %s\n", TORVEX_VERSION);
  return 0;
}
