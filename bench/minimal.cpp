// The baseline the checker is measured against: reads a token, echoes it,
// throws and catches one int, with the checker's link mode and flags.
#include <cstdio>
#include <cstring>
#include <iostream>

int main() {
  char token[1024];
  std::memset(token, 0, sizeof token);
  std::scanf("%100s", token);
  std::cout << token << std::endl;
  try {
    throw 1;
  } catch (int code) {
    std::cout << code;
  }
  return 0;
}
