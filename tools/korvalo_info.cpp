// Prints what this build of Korvalo contains.
#include <cstdio>

int main() {
  std::puts("Korvalo engine library built.");
  std::puts("The inventory program is not there yet: this build holds the database engine only.");
  return 0;
}
